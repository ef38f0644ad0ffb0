# Run by cpack on the staged files before it packs them. The folders that an
# install makes take the builder's umask (CMake's default folder permissions
# are still masked by it), so under umask 077 a package would hold a /usr
# that only root can enter: every folder is made 0755 here.
file(GLOB_RECURSE staged LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(path IN LISTS staged)
  if(IS_DIRECTORY "${path}" AND NOT IS_SYMLINK "${path}")
    file(CHMOD "${path}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
               GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()

# cpack strips the program as `strip` does without arguments, which keeps the
# compiler's .comment section; Debian's own packages drop it, so this does too.
if(CPACK_STRIP_FILES AND CPACK_OBJCOPY_EXECUTABLE)
  file(GLOB_RECURSE staged "${CPACK_TEMPORARY_DIRECTORY}/*")
  list(FILTER staged INCLUDE REGEX "/bin/voke$")
  foreach(program IN LISTS staged)
    execute_process(COMMAND ${CPACK_OBJCOPY_EXECUTABLE} --remove-section=.comment "${program}"
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "objcopy --remove-section=.comment ${program}: status ${status}")
    endif()
  endforeach()
endif()
