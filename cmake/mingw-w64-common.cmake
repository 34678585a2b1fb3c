# The part of the mingw-w64 toolchains both builds share; the including file sets
# CMAKE_SYSTEM_PROCESSOR and KESTOVAR_MINGW_TRIPLE first. The -posix compilers are the ones whose
# libstdc++ has std::thread and std::mutex; the default win32-thread ones lack them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${KESTOVAR_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KESTOVAR_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KESTOVAR_MINGW_TRIPLE}-windres)
# The message compiler, for the Event Log's message table.
set(KESTOVAR_MC_COMPILER ${KESTOVAR_MINGW_TRIPLE}-windmc)

set(CMAKE_FIND_ROOT_PATH /usr/${KESTOVAR_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest runs the test executable under wine unless the configuration names another runner.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR wine)
endif()
