# Read by cpack once for each generator: which components each package holds.
# A Debian package has its manual compressed and the copyright file in
# Debian's format in place of LICENSE; the archives keep both as they are and
# unpack into one folder named after the archive.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_COMPONENTS_ALL runtime docs debian)
else()
  set(CPACK_COMPONENTS_ALL runtime manual docs license)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
endif()
