# Installs the build into a scratch prefix and checks what lands there: a
# voke that runs and shows its help screen, the manual page, README.md and
# LICENSE; then installs it again with --strip and checks that the binary has
# lost its symbols and debug information.
# Run as: cmake -DBUILD_DIR=... -DPREFIX=... -DBINDIR=... -DMANDIR=... -DDOCDIR=...
#         -DPAGE=<source voke.1> [-DREADELF=<readelf>] [-DEMULATOR=<how a cross
#         build runs>] -P install_check.cmake
function(install_into prefix)
  file(REMOVE_RECURSE "${prefix}")
  execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}" ${ARGN}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cmake --install ${ARGN} failed (status ${status}):\n${out}${err}")
  endif()
endfunction()
install_into("${PREFIX}")

set(binary "${PREFIX}/${BINDIR}/voke")
set(page "${PREFIX}/${MANDIR}/man1/voke.1")
foreach(file IN ITEMS "${binary}" "${page}" "${PREFIX}/${DOCDIR}/README.md"
                      "${PREFIX}/${DOCDIR}/LICENSE")
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "not installed: ${file} (reconfigure if it is new)")
  endif()
endforeach()
# A plain install leaves out what only the Debian package holds.
file(GLOB_RECURSE extra "${PREFIX}/*.gz" "${PREFIX}/*/copyright")
if(extra)
  message(FATAL_ERROR "a plain install put in the Debian package's files: ${extra}")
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

# --strip takes the symbol table and the debug information out of the binary.
if(READELF)
  set(stripped "${PREFIX}-strip")
  install_into("${stripped}" --strip)
  function(symbol_sections file out_var)
    execute_process(COMMAND ${READELF} -S -W "${file}" RESULT_VARIABLE status
                    OUTPUT_VARIABLE sections)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "readelf -S ${file}: status ${status}")
    endif()
    string(REGEX MATCHALL "\\.(symtab|debug_[a-z]+)" found "${sections}")
    set(${out_var} "${found}" PARENT_SCOPE)
  endfunction()
  symbol_sections("${binary}" plain)
  symbol_sections("${stripped}/${BINDIR}/voke" left)
  if(NOT plain MATCHES "symtab")
    message(FATAL_ERROR "readelf finds no symbol table in the unstripped ${binary}")
  endif()
  if(left)
    message(FATAL_ERROR "cmake --install --strip left sections ${left} in the binary")
  endif()
  file(SIZE "${binary}" plain_size)
  file(SIZE "${stripped}/${BINDIR}/voke" stripped_size)
  message("installed binary: ${plain_size} bytes, with --strip ${stripped_size}")
  file(REMOVE_RECURSE "${stripped}")
endif()
file(REMOVE_RECURSE "${PREFIX}")
