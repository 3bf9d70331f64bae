# Installation and packaging: the programs, their manual pages and the Debian
# package. Included at the end of the top-level CMakeLists.txt, once every
# target exists. The version comes from project() and nowhere else.
#
#   cmake --install build --prefix /usr/local
#   cd build && cpack -G DEB        # chexflash_<version>_<arch>.deb

include(GNUInstallDirs)

install(TARGETS chexflash chexflash-gang RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The simulated board and the chex fixture tool exist on POSIX builds only.
if(TARGET boardsim)
  install(TARGETS boardsim chexgen RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# ---- manual pages -----------------------------------------------------------
# The roff sources carry @PROJECT_VERSION@; the pages are gzipped (gzip -n, so
# the same sources give the same bytes) where gzip exists, as Debian wants.
if(UNIX)
  set(CHEXFLASH_MAN_DIR ${CMAKE_BINARY_DIR}/man)
  set(chexflash_man_pages chexflash chexflash-gang)
  if(TARGET boardsim)
    list(APPEND chexflash_man_pages boardsim)
  endif()

  find_program(CHEXFLASH_GZIP gzip)
  mark_as_advanced(CHEXFLASH_GZIP)
  set(chexflash_man_files)
  foreach(page IN LISTS chexflash_man_pages)
    set(roff ${CHEXFLASH_MAN_DIR}/${page}.1)
    configure_file(${PROJECT_SOURCE_DIR}/man/${page}.1.in ${roff} @ONLY)
    if(CHEXFLASH_GZIP)
      add_custom_command(
        OUTPUT ${roff}.gz
        COMMAND ${CHEXFLASH_GZIP} -9 -n -c ${roff} > ${roff}.gz
        DEPENDS ${roff}
        COMMENT "Compressing the ${page}(1) manual page")
      list(APPEND chexflash_man_files ${roff}.gz)
    else()
      list(APPEND chexflash_man_files ${roff})
    endif()
  endforeach()
  add_custom_target(man_pages ALL DEPENDS ${chexflash_man_files})

  # boardsim(1) documents chexgen as well; chexgen(1) leads to it.
  if(TARGET boardsim)
    set(suffix "")
    if(CHEXFLASH_GZIP)
      set(suffix ".gz")
    endif()
    file(CREATE_LINK boardsim.1${suffix} ${CHEXFLASH_MAN_DIR}/chexgen.1${suffix} SYMBOLIC)
    list(APPEND chexflash_man_files ${CHEXFLASH_MAN_DIR}/chexgen.1${suffix})
  endif()

  install(FILES ${chexflash_man_files} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# ---- bash completion ----------------------------------------------------------
# Where bash-completion looks for a command's completion on first use: one
# file for both programs, under each one's name.
if(UNIX)
  install(FILES ${PROJECT_SOURCE_DIR}/completion/chexflash.bash
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          RENAME chexflash)
  install(FILES ${PROJECT_SOURCE_DIR}/completion/chexflash.bash
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          RENAME chexflash-gang)
endif()

# ---- package ----------------------------------------------------------------
set(CHEXFLASH_MAINTAINER "chexflash developers <chexflash@example.org>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_PACKAGE_NAME chexflash)
set(CPACK_PACKAGE_VENDOR "chexflash developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${CHEXFLASH_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware loader for the ORVA Plinthex v3 board")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "chexflash writes and verifies the firmware of an ORVA Plinthex v3 board over\n"
  "a serial line. It reads an image in the chex text format, recognises the\n"
  "firmware the board runs, moves the board into its bootloader and writes or\n"
  "verifies the flash page by page, with exact output and honest exit statuses.\n"
  "chexflash-gang flashes many boards at once, one chexflash per port, and\n"
  "with --watch each board as it is plugged in.")
if(TARGET boardsim)
  string(APPEND CPACK_PACKAGE_DESCRIPTION "\n\n"
    "The package also holds boardsim, a simulated board on a pseudo-terminal, and\n"
    "chexgen, which turns binary files into chex images.")
endif()
set(CPACK_STRIP_FILES ON)

if(NOT DEFINED CPACK_GENERATOR AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(CPACK_GENERATOR DEB)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CHEXFLASH_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies from the linked libraries (dpkg-shlibdeps, from dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

include(CPack)
