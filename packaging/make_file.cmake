# Build-time helpers for the packages. Run as
#   cmake -DACTION=gzip -DIN=<file> -DOUT=<file.gz> -P make_file.cmake
#   cmake -DACTION=text -DGROFF=<groff> -DIN=<voke.1> -DOUT=<voke.txt> -P make_file.cmake
# gzip: best compression and no name or time stamp in the header, so the
# same input always gives the same bytes. text: the manual page as plain
# text (no overstriking), with CR LF line ends for Windows.
if(ACTION STREQUAL "gzip")
  find_program(GZIP gzip REQUIRED)
  execute_process(COMMAND ${GZIP} -9nc "${IN}" OUTPUT_FILE "${OUT}" RESULT_VARIABLE status)
elseif(ACTION STREQUAL "text")
  execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C ${GROFF} -man -Tascii -P-cbou "${IN}"
                  OUTPUT_VARIABLE page RESULT_VARIABLE status)
  if(status EQUAL 0)
    string(REPLACE "\n" "\r\n" page "${page}")
    file(WRITE "${OUT}" "${page}")
  endif()
else()
  message(FATAL_ERROR "make_file.cmake: unknown ACTION '${ACTION}'")
endif()
if(NOT status EQUAL 0)
  file(REMOVE "${OUT}")
  message(FATAL_ERROR "make_file.cmake ${ACTION} ${IN}: status ${status}")
endif()
