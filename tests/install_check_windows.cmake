# Installs the Windows build into a scratch folder, and packs it, and checks
# what lands there: voke.exe, its manual as text, the README and the licence,
# side by side; the installed voke.exe runs under the emulator and shows its
# help screen; voke.exe imports only DLLs that every Windows has.
# Run as: cmake -DBUILD_DIR=... -DPREFIX=... -DEMULATOR=... -DOBJDUMP=...
#         -P install_check_windows.cmake
include(${CMAKE_CURRENT_LIST_DIR}/install_common.cmake)
install_into("${PREFIX}" --strip)
foreach(name voke.exe voke.txt README.md LICENSE.txt)
  if(NOT EXISTS "${PREFIX}/${name}")
    message(FATAL_ERROR "not installed: ${PREFIX}/${name}")
  endif()
endforeach()
file(READ "${PREFIX}/voke.txt" manual LIMIT 200)
if(NOT manual MATCHES "^VOKE\\(1\\)")
  message(FATAL_ERROR "voke.txt is not the manual: ${manual}")
endif()

if(OBJDUMP)
  execute_process(COMMAND ${OBJDUMP} -p "${PREFIX}/voke.exe" OUTPUT_VARIABLE dump)
  string(REGEX MATCHALL "DLL Name: [^\n]*" dlls "${dump}")
  foreach(dll IN LISTS dlls)
    string(TOLOWER "${dll}" dll)
    if(NOT dll MATCHES "(kernel32|msvcrt|shell32|advapi32)\\.dll$")
      message(FATAL_ERROR "voke.exe needs a DLL that Windows may lack: ${dll}")
    endif()
  endforeach()
endif()

expect_help_screen("${PREFIX}" ${EMULATOR} "${PREFIX}/voke.exe")
file(REMOVE_RECURSE "${PREFIX}")

# The zip holds the same four files in one folder.
execute_process(COMMAND ${CMAKE_COMMAND} -E chdir "${BUILD_DIR}" cpack -G ZIP
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cpack failed (status ${status}):\n${out}${err}")
endif()
file(GLOB zips "${BUILD_DIR}/voke-*-windows-x86_64.zip")
list(LENGTH zips count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one zip, found: ${zips}")
endif()
set(unpacked "${PREFIX}-zip")
file(REMOVE_RECURSE "${unpacked}")
file(ARCHIVE_EXTRACT INPUT "${zips}" DESTINATION "${unpacked}")
file(GLOB_RECURSE packed RELATIVE "${unpacked}" "${unpacked}/*")
list(SORT packed)
get_filename_component(folder "${zips}" NAME_WLE)
set(want "${folder}/LICENSE.txt;${folder}/README.md;${folder}/voke.exe;${folder}/voke.txt")
if(NOT packed STREQUAL want)
  message(FATAL_ERROR "the zip holds ${packed}, expected ${want}")
endif()
file(REMOVE_RECURSE "${unpacked}")
