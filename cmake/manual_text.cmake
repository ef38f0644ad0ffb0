# Renders the manual page as plain text for Windows: no overstrikes or
# escape sequences, CR LF line ends so Notepad shows it as it should.
# Run as: cmake -DGROFF=... -DPAGE=voke.1 -DOUT=voke.txt -P manual_text.cmake
execute_process(COMMAND ${GROFF} -man -Tascii -P-c -P-b -P-u -P-o ${PAGE}
                OUTPUT_VARIABLE text ERROR_VARIABLE err RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "groff failed (status ${status}): ${err}")
endif()
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUT} "${text}")
