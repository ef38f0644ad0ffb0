# What the install checks of every system share; include()d by them.

# Installs the build in BUILD_DIR afresh into `prefix`, with the further
# arguments given to cmake --install.
function(install_into prefix)
  file(REMOVE_RECURSE "${prefix}")
  execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}" ${ARGN}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cmake --install ${ARGN} failed (status ${status}):\n${out}${err}")
  endif()
endfunction()

# Runs the installed binary (the command after `prefix`, whose last word is
# the binary) with no arguments in an empty folder under `prefix`: it must
# show the help screen, say nothing on standard error, and leave the folder
# as it was.
function(expect_help_screen prefix)
  list(GET ARGN -1 binary)
  get_filename_component(name "${binary}" NAME)
  set(work "${prefix}/work")
  set(screen "${prefix}/screen")
  file(MAKE_DIRECTORY "${work}")
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${work}" OUTPUT_FILE "${screen}"
                  RESULT_VARIABLE status ERROR_VARIABLE err)
  if(NOT status EQUAL 0 OR NOT err STREQUAL "")
    message(FATAL_ERROR "installed ${name}: status ${status}, standard error:\n${err}")
  endif()
  # Compared as bytes: captured text would lose its CRs.
  string(HEX "\r\nVOKE.EXE  HELP:          version 1.5\r\n" want)
  string(LENGTH "${want}" want_length)
  math(EXPR want_length "${want_length} / 2")
  file(READ "${screen}" got LIMIT ${want_length} HEX)
  if(NOT got STREQUAL want)
    message(FATAL_ERROR "installed ${name} did not show the help screen; it began with ${got}")
  endif()
  file(GLOB left "${work}/*")
  if(left)
    message(FATAL_ERROR "the help screen left files behind: ${left}")
  endif()
endfunction()
