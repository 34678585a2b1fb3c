# Cross-builds the 32-bit Windows executable (for 32-bit tills) with mingw-w64.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(KESTOVAR_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
