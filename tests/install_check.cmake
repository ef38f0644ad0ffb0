# Installs the build into a scratch prefix and checks what lands there: a
# voke that runs and shows its help screen, and the manual page.
# Run as: cmake -DBUILD_DIR=... -DPREFIX=... -DBINDIR=... -DMANDIR=...
#         -DPAGE=<source voke.1> [-DEMULATOR=<how a cross build runs>]
#         -P install_check.cmake
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (status ${status}):\n${out}${err}")
endif()

set(binary "${PREFIX}/${BINDIR}/voke")
set(page "${PREFIX}/${MANDIR}/man1/voke.1")
if(NOT EXISTS "${binary}")
  message(FATAL_ERROR "not installed: ${binary}")
endif()
if(NOT EXISTS "${page}")
  message(FATAL_ERROR "not installed: ${page} (reconfigure if voke.1 is new)")
endif()
file(SHA256 "${page}" installed_hash)
file(SHA256 "${PAGE}" source_hash)
if(NOT installed_hash STREQUAL source_hash)
  message(FATAL_ERROR "${page} differs from ${PAGE}")
endif()

# The installed binary runs on its own and shows the help screen, leaving
# the directory it runs in as it was.
set(work "${PREFIX}/work")
set(screen "${PREFIX}/screen")
file(MAKE_DIRECTORY "${work}")
execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C ${EMULATOR} "${binary}"
                WORKING_DIRECTORY "${work}" OUTPUT_FILE "${screen}"
                RESULT_VARIABLE status ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT err STREQUAL "")
  message(FATAL_ERROR "installed voke: status ${status}, standard error:\n${err}")
endif()
# Compared as bytes: captured text would lose its CRs.
string(HEX "\r\nVOKE.EXE  HELP:          version 1.5\r\n" want)
string(LENGTH "${want}" want_length)
math(EXPR want_length "${want_length} / 2")
file(READ "${screen}" got LIMIT ${want_length} HEX)
if(NOT got STREQUAL want)
  message(FATAL_ERROR "installed voke did not show the help screen; it began with ${got}")
endif()
file(GLOB left "${work}/*")
if(left)
  message(FATAL_ERROR "the help screen left files behind: ${left}")
endif()

# With the prefix's bin on PATH, man finds the page as `man voke`.
find_program(MAN man)
if(MAN)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=MANPATH
                          "PATH=${PREFIX}/${BINDIR}:$ENV{PATH}" ${MAN} -w voke
                  RESULT_VARIABLE status OUTPUT_VARIABLE found ERROR_VARIABLE err)
  string(STRIP "${found}" found)
  if(NOT status EQUAL 0 OR NOT found STREQUAL page)
    message(FATAL_ERROR "man -w voke gave '${found}' (status ${status}), not ${page}\n${err}")
  endif()
endif()
file(REMOVE_RECURSE "${PREFIX}")
