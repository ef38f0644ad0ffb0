# Installs the build into a scratch prefix and checks what lands there: a
# voke that runs and shows its help screen, the manual page, README.md and
# LICENSE; then installs it again with --strip and checks that the binary has
# lost its symbols and debug information.
# Run as: cmake -DBUILD_DIR=... -DPREFIX=... -DBINDIR=... -DMANDIR=... -DDOCDIR=...
#         -DPAGE=<source voke.1> [-DREADELF=<readelf>] [-DEMULATOR=<how a cross
#         build runs>] -P install_check.cmake
include(${CMAKE_CURRENT_LIST_DIR}/install_common.cmake)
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
expect_help_screen("${PREFIX}" ${CMAKE_COMMAND} -E env LC_ALL=C ${EMULATOR} "${binary}")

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
