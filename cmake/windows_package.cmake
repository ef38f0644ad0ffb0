# What a Windows install holds, side by side in one folder (as the .zip
# unpacks): voke.exe, the manual as plain text with CR LF line ends (made
# from voke.1 with groff on the build machine, when it has groff), the
# README and the licence.
install(TARGETS voke RUNTIME DESTINATION .)
install(FILES README.md LICENSE DESTINATION .)

find_program(VOKE_GROFF NAMES groff)
if(VOKE_GROFF AND EXISTS ${PROJECT_SOURCE_DIR}/voke.1)
  set(manual ${PROJECT_BINARY_DIR}/voke.txt)
  add_custom_command(
    OUTPUT ${manual}
    COMMAND ${CMAKE_COMMAND} -DGROFF=${VOKE_GROFF} -DPAGE=${PROJECT_SOURCE_DIR}/voke.1
            -DOUT=${manual} -P ${PROJECT_SOURCE_DIR}/cmake/manual_text.cmake
    DEPENDS ${PROJECT_SOURCE_DIR}/voke.1 ${PROJECT_SOURCE_DIR}/cmake/manual_text.cmake
    COMMENT "Rendering the manual as text")
  add_custom_target(voke_manual_text ALL DEPENDS ${manual})
  install(FILES ${manual} DESTINATION .)
endif()

# cpack -G ZIP (or the package target) makes voke-VERSION-windows-x86_64.zip.
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME voke)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_SYSTEM_NAME windows-x86_64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
include(CPack)
