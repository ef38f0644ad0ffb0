# Renders the manual page with every warning turned on; any diagnostic fails
# the test. Run as: cmake -DPAGE=<voke.1> -P man_page_check.cmake
# Prints "SKIPPED:" when no formatter is installed.
if(NOT EXISTS "${PAGE}")
  message(FATAL_ERROR "no manual page at ${PAGE}")
endif()

find_program(GROFF groff)
find_program(MAN man)
find_program(MANDOC mandoc)
if(NOT GROFF AND NOT MAN AND NOT MANDOC)
  message("SKIPPED: neither groff, man nor mandoc is installed")
  return()
endif()

function(check_render what)
  execute_process(COMMAND ${ARGN}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0 OR NOT err STREQUAL "")
    message(FATAL_ERROR "${what} (status ${status}):\n${err}")
  endif()
  set(rendered "${out}" PARENT_SCOPE)
  message("${what}: clean")
endfunction()

if(GROFF)
  check_render("groff -ww -z -man" ${GROFF} -ww -z -man "${PAGE}")
endif()
if(MAN)
  # man-db formats for a terminal of MANWIDTH columns and hands groff the
  # warning names; it pages only when standard output is a terminal.
  foreach(locale C C.UTF-8)
    check_render("man -l (${locale})" ${CMAKE_COMMAND} -E env MANWIDTH=80 LC_ALL=${locale}
                 ${MAN} --warnings=all -l "${PAGE}")
    foreach(heading NAME SYNOPSIS DESCRIPTION OPTIONS FILES "EXIT STATUS" EXAMPLES)
      string(FIND "${rendered}" "\n${heading}\n" at)
      if(at EQUAL -1)
        message(FATAL_ERROR "man -l (${locale}): no ${heading} section in:\n${rendered}")
      endif()
    endforeach()
  endforeach()
endif()
if(MANDOC)
  check_render("mandoc -Tlint" ${MANDOC} -Tlint "${PAGE}")
endif()
