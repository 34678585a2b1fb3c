# Installation as a system service and the Debian package (POSIX only), included from the top
# CMakeLists.txt after the install rules of the programs.
#
# For the package, configure with -DCMAKE_INSTALL_PREFIX=/usr: the unit then goes to
# /lib/systemd/system and the example configuration to /etc/kestovar, and the unit names the
# paths the package installs. `cmake --install` with another prefix installs under that prefix
# and a unit that names those paths.
if(WIN32)
  return()
endif()

if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(KESTOVAR_UNIT_DIR_DEFAULT /lib/systemd/system)
else()
  set(KESTOVAR_UNIT_DIR_DEFAULT lib/systemd/system)
endif()
set(KESTOVAR_SYSTEMD_UNIT_DIR "${KESTOVAR_UNIT_DIR_DEFAULT}" CACHE STRING
    "Folder the systemd unit is installed to (relative: under the prefix)")
# GNUInstallDirs gives /etc for the prefix /usr.
set(KESTOVAR_CONFIG_DIR "${CMAKE_INSTALL_FULL_SYSCONFDIR}/kestovar")

# The unit names the installed program and configuration.
set(KESTOVAR_UNIT_BIN "${CMAKE_INSTALL_FULL_BINDIR}/kestovar")
set(KESTOVAR_UNIT_CONFIG "${KESTOVAR_CONFIG_DIR}/Kestovar.ini")
configure_file(${CMAKE_CURRENT_LIST_DIR}/kestovar.service.in
               ${CMAKE_CURRENT_BINARY_DIR}/packaging/kestovar.service @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/kestovar.service
        DESTINATION ${KESTOVAR_SYSTEMD_UNIT_DIR})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/Kestovar.ini DESTINATION ${KESTOVAR_CONFIG_DIR})
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs
        FILES_MATCHING PATTERN "*.md")

# Man pages, compressed as Debian wants them when gzip is there, each into the folder of its
# section (the driver is a daemon: 8; its configuration file: 5; the simulator: 1).
find_program(KESTOVAR_GZIP gzip)
set(KESTOVAR_MAN_PAGES "")
foreach(page kestovar.8 kestovar.ini.5 kestovar-sim.1)
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${page})
  if(KESTOVAR_GZIP)
    set(out ${CMAKE_CURRENT_BINARY_DIR}/packaging/${page}.gz)
    add_custom_command(OUTPUT ${out}
      COMMAND ${KESTOVAR_GZIP} -9 -n -c ${CMAKE_CURRENT_LIST_DIR}/${page} > ${out}
      DEPENDS ${CMAKE_CURRENT_LIST_DIR}/${page}
      COMMENT "Compressing the man page ${page}")
  else()
    set(out ${CMAKE_CURRENT_LIST_DIR}/${page})
  endif()
  list(APPEND KESTOVAR_MAN_PAGES ${out})
  install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
add_custom_target(kestovar_man_pages ALL DEPENDS ${KESTOVAR_MAN_PAGES})

# Bash completion of the options, where bash-completion looks for it.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/kestovar.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME kestovar)

# The package's changelog and copyright, where Debian looks for them (a native package: the
# changelog is changelog.gz). The changelog's first entry names the version being built.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/debian/changelog KESTOVAR_CHANGELOG_HEAD LIMIT_COUNT 1)
if(NOT KESTOVAR_CHANGELOG_HEAD MATCHES "^kestovar \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/debian/changelog does not begin with version ${PROJECT_VERSION}")
endif()
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
if(KESTOVAR_GZIP)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${KESTOVAR_GZIP} -9 -n -c ${CMAKE_CURRENT_LIST_DIR}/debian/changelog > ${out}
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/debian/changelog
    COMMENT "Compressing the changelog")
  add_custom_target(kestovar_changelog ALL DEPENDS ${out})
  install(FILES ${out} DESTINATION ${CMAKE_INSTALL_DOCDIR})
else()
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/changelog DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

# The Debian package: `cpack -G DEB` in the build folder.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/packaging/conffiles "${KESTOVAR_CONFIG_DIR}/Kestovar.ini\n")
set(KESTOVAR_PACKAGE_MAINTAINER "Kestovar maintainers <kestovar@example.org>" CACHE STRING
    "Maintainer field of the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestovar)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${KESTOVAR_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "unattended driver that puts receipts onto fiscal cash registers")
# The summary heads the description; CPack indents these lines.
set(CPACK_PACKAGE_DESCRIPTION
  "A sales application writes one text file per receipt into a folder; kestovar
makes the register print and record it over a serial line and deletes the
file once the register's own sum agrees. Up to ten registers are served.
Runs as the systemd service kestovar.service; kestovar-sim is a simulated
register on a pseudo-terminal for trying it out.")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES TRUE)
# postinst creates the user with adduser; the libraries come from dpkg-shlibdeps when it is
# there (dpkg-dev and file), else they are named here.
find_program(KESTOVAR_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(KESTOVAR_FILE file)
if(KESTOVAR_DPKG_SHLIBDEPS AND KESTOVAR_FILE)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, libc6, libstdc++6, libgcc-s1")
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
  ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
  ${CMAKE_CURRENT_LIST_DIR}/debian/postrm
  ${CMAKE_CURRENT_BINARY_DIR}/packaging/conffiles)
# Scripts 0755, conffiles 0644, whatever the checkout's modes.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
