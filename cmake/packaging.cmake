# What gets installed, and the packages that cpack makes of it: a .deb and a
# .tar.gz on Linux, a .zip on Windows.
#
# Components keep apart what only one kind of package holds. A plain
# `cmake --install` and the archives get the program, the manual page as it
# is, README.md and LICENSE; the Debian package gets the program, README.md
# and the `debian` component instead: the page gzip-compressed, the
# copyright file in Debian's machine-readable format (made from LICENSE) and
# a Debian changelog. packaging/per_generator.cmake picks them per package.

set(VOKE_PACKAGE_MAINTAINER "The voke developers <voke@example.org>" CACHE STRING
    "Name and e-mail address of whoever ships the Debian package (its Maintainer field)")

set(voke_packaging ${PROJECT_SOURCE_DIR}/packaging)
set(voke_make_file -P ${voke_packaging}/make_file.cmake)

if(WIN32)
  # A Windows install is one folder: the program beside its documents.
  install(TARGETS voke RUNTIME DESTINATION . COMPONENT runtime)
  install(FILES README.md DESTINATION . COMPONENT docs)
  install(FILES LICENSE DESTINATION . RENAME LICENSE.txt COMPONENT license)
  # Windows has no man: the page goes along as text, rendered by the build
  # machine's groff (a cross build runs on Linux); without groff, as its source.
  find_program(VOKE_GROFF groff)
  if(VOKE_GROFF)
    add_custom_command(OUTPUT voke.txt
      COMMAND ${CMAKE_COMMAND} -DACTION=text -DGROFF=${VOKE_GROFF}
              -DIN=${PROJECT_SOURCE_DIR}/voke.1 -DOUT=voke.txt ${voke_make_file}
      DEPENDS voke.1 ${voke_packaging}/make_file.cmake VERBATIM)
    add_custom_target(voke_manual_text ALL DEPENDS voke.txt)
    install(FILES ${PROJECT_BINARY_DIR}/voke.txt DESTINATION . COMPONENT manual)
  else()
    install(FILES voke.1 DESTINATION . COMPONENT manual)
  endif()
else()
  install(TARGETS voke RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  install(FILES voke.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT manual)
  install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT docs)
  install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT license)

  # The copyright file: LICENSE's permission text under its copyright line.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${PROJECT_SOURCE_DIR}/LICENSE ${voke_packaging}/copyright.in
               ${voke_packaging}/changelog.in)
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
  string(REPLACE "\r" "" license "${license}")  # a checkout with CR LF line ends
  if(NOT license MATCHES "Copyright \\(c\\) ([^\n]+)\n\n(.+)")
    message(FATAL_ERROR "LICENSE has no line 'Copyright (c) YEAR HOLDER' followed by its text")
  endif()
  set(VOKE_COPYRIGHT "${CMAKE_MATCH_1}")
  string(STRIP "${CMAKE_MATCH_2}" license)
  # Each line of the text indented by one space, an empty line as " .".
  string(REPLACE "\n" "\n " license " ${license}")
  string(REPLACE "\n \n" "\n .\n" VOKE_LICENSE_TEXT "${license}")
  configure_file(${voke_packaging}/copyright.in debian/copyright @ONLY)
  configure_file(${voke_packaging}/changelog.in debian/changelog @ONLY)

  add_custom_command(OUTPUT debian/voke.1.gz
    COMMAND ${CMAKE_COMMAND} -DACTION=gzip -DIN=${PROJECT_SOURCE_DIR}/voke.1
            -DOUT=debian/voke.1.gz ${voke_make_file}
    DEPENDS voke.1 ${voke_packaging}/make_file.cmake VERBATIM)
  add_custom_command(OUTPUT debian/changelog.gz
    COMMAND ${CMAKE_COMMAND} -DACTION=gzip -DIN=debian/changelog -DOUT=debian/changelog.gz
            ${voke_make_file}
    DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog ${voke_packaging}/make_file.cmake VERBATIM)
  add_custom_target(voke_debian_files ALL DEPENDS debian/voke.1.gz debian/changelog.gz)
  install(FILES ${PROJECT_BINARY_DIR}/debian/voke.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT debian EXCLUDE_FROM_ALL)
  install(FILES ${PROJECT_BINARY_DIR}/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT debian EXCLUDE_FROM_ALL)
endif()

# The values below reach cpack as they are written, without a second round of
# escaping.
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_PACKAGE_NAME voke)
set(CPACK_PACKAGE_VENDOR "The voke developers")
set(CPACK_PACKAGE_CONTACT "${VOKE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "voke rewrites dBASE III PLUS program files (.PRG) in place so that every
command word is in one letter case and every function name in the other.
Comments and quoted text pass through untouched. The old text is kept as
NAME.BAK, and the original survives every failure byte for byte.

For scripts and editors, --check lists the files that would change, --diff
shows the change as a unified diff and --stdout works as a filter.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_PROJECT_CONFIG_FILE ${voke_packaging}/per_generator.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${voke_packaging}/pre_build.cmake)
# One package of the chosen components, not one per component.
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)

string(TOLOWER "${CMAKE_SYSTEM_NAME}" voke_system)
if(CMAKE_SYSTEM_PROCESSOR)
  string(TOLOWER "${voke_system}-${CMAKE_SYSTEM_PROCESSOR}" voke_system)
endif()
set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${voke_system})

# `cpack --config CPackSourceConfig.cmake` packs the source tree alone.
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION})
set(CPACK_SOURCE_IGNORE_FILES "/\\.git$" "/\\.git/" "/build/" "/Testing/" "\\.swp$")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR TGZ)
  # The .deb needs dpkg-shlibdeps (from dpkg-dev) for its dependencies.
  find_program(VOKE_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(VOKE_DPKG_SHLIBDEPS)
    list(PREPEND CPACK_GENERATOR DEB)
  else()
    message(STATUS "dpkg-shlibdeps not found (package dpkg-dev): cpack makes no .deb")
  endif()
endif()
include(CPack)
