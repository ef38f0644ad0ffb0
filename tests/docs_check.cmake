# Holds what the program says of itself against what its documents say, so
# that they cannot drift apart:
# - the version: the help screen's, `--version`'s, the CMake project's, the
#   manual page's header, the Debian changelog's latest entry and the
#   package names in the README agree;
# - the options: every option that `--help` lists is in the manual page and
#   in the README, and every option that the manual describes in a tagged
#   paragraph or the README shows in a synopsis line is one that `--help`
#   lists.
# Run as: cmake -DBINARY=<voke> -DVERSION=<project version> -DREADME=<README.md>
#         -DPAGE=<voke.1> -DCHANGELOG=<packaging/changelog.in> -P docs_check.cmake
cmake_minimum_required(VERSION 3.25)
set(faults "")
macro(fault text)
  string(APPEND faults "\n  ${text}")
endmacro()

function(run_voke out_var)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C ${BINARY} ${ARGN}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0 OR NOT err STREQUAL "")
    message(FATAL_ERROR "voke ${ARGN}: status ${status}, standard error:\n${err}")
  endif()
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()

# The versions.
run_voke(version --version)
if(NOT version STREQUAL "voke ${VERSION}\n")
  string(STRIP "${version}" version)
  fault("--version prints '${version}', not 'voke ${VERSION}'")
endif()
run_voke(help --help)
if(NOT help MATCHES "^\r?\nVOKE.EXE  HELP: +version ([^\r\n]+)\r?\n")
  fault("the help screen has no version line")
elseif(NOT CMAKE_MATCH_1 STREQUAL VERSION)
  fault("the help screen says version ${CMAKE_MATCH_1}, the project ${VERSION}")
endif()
file(READ "${PAGE}" page)
if(NOT page MATCHES "\n\\.TH VOKE 1 [^ ]+ \"voke ([^\"]+)\"")
  fault("${PAGE} has no header '.TH VOKE 1 DATE \"voke VERSION\"'")
elseif(NOT CMAKE_MATCH_1 STREQUAL VERSION)
  fault("the manual page says voke ${CMAKE_MATCH_1}, the project ${VERSION}")
endif()
file(STRINGS "${CHANGELOG}" changelog LIMIT_COUNT 1)
if(NOT changelog MATCHES "^voke \\(([^)]+)\\) ")
  fault("${CHANGELOG} does not begin with an entry 'voke (VERSION) ...'")
elseif(NOT CMAKE_MATCH_1 STREQUAL VERSION)
  fault("the Debian changelog's latest entry is ${CMAKE_MATCH_1}, the project ${VERSION}")
endif()

# The package names that the README shows carry the version.
file(READ "${README}" readme)
string(REGEX MATCHALL "voke[_-][0-9][0-9.]*[0-9][_-]" packages "${readme}")
foreach(name IN LISTS packages)
  if(NOT name MATCHES "^voke[_-]${VERSION}[_-]$")
    fault("README.md names a package ${name}..., not of version ${VERSION}")
  endif()
endforeach()

# The options that `--help` lists: long ones anywhere after the classic
# screen, short ones as a word of their own (", -h").
string(FIND "${help}" "--" at)
string(SUBSTRING "${help}" ${at} -1 modes)
string(REGEX MATCHALL "--[a-z][a-z-]*" listed "${modes}")
string(REGEX MATCHALL "[ ,|]-[A-Za-z][^A-Za-z0-9-]" short "${modes}")
foreach(s IN LISTS short)
  string(SUBSTRING "${s}" 1 2 s)
  list(APPEND listed "${s}")
endforeach()
list(REMOVE_DUPLICATES listed)
if(NOT "--version" IN_LIST listed OR NOT "--stdout" IN_LIST listed)
  fault("found no options in the --help text:\n${modes}")
endif()

# A document names an option when it stands there as a word of its own.
function(names_option text option out_var)
  string(REGEX MATCH "(^|[^A-Za-z0-9-])${option}([^A-Za-z0-9-]|$)" hit "${text}")
  if(hit STREQUAL "")
    set(${out_var} FALSE PARENT_SCOPE)
  else()
    set(${out_var} TRUE PARENT_SCOPE)
  endif()
endfunction()

string(REPLACE "\\-" "-" page_text "${page}")
foreach(option IN LISTS listed)
  names_option("${readme}" "${option}" in_readme)
  if(NOT in_readme)
    fault("--help lists ${option}; README.md does not name it")
  endif()
  names_option("${page_text}" "${option}" in_page)
  if(NOT in_page)
    fault("--help lists ${option}; the manual page does not name it")
  endif()
endforeach()

# The options the manual page describes: the tags of its tagged paragraphs
# (the line after each .TP) that begin with a dash.
file(STRINGS "${PAGE}" page_lines)
set(after_tp FALSE)
foreach(line IN LISTS page_lines)
  if(after_tp AND line MATCHES "^\\.[BIR]+ +\"?\\\\-")
    string(REPLACE "\\-" "-" tag "${line}")
    string(REGEX MATCHALL "(^|[ \",|])--?[A-Za-z][a-z-]*" options "${tag}")
    foreach(option IN LISTS options)
      string(REGEX REPLACE "^[ \",|]" "" option "${option}")
      if(NOT option IN_LIST listed)
        fault("the manual page describes ${option}; --help does not list it")
      endif()
    endforeach()
  endif()
  if(line MATCHES "^\\.TP")
    set(after_tp TRUE)
  else()
    set(after_tp FALSE)
  endif()
endforeach()

# The options in the README's synopsis lines (a line of a code block that
# begins with "voke ").
string(REGEX MATCHALL "\nvoke [^\n]*" synopsis "${readme}")
foreach(line IN LISTS synopsis)
  string(STRIP "${line}" line)
  string(REGEX MATCHALL "--[a-z][a-z-]*" options "${line}")
  foreach(option IN LISTS options)
    if(NOT option IN_LIST listed)
      fault("README.md shows ${option} in '${line}'; --help does not list it")
    endif()
  endforeach()
endforeach()

if(faults)
  message(FATAL_ERROR "the documents and the program disagree:${faults}")
endif()
list(JOIN listed " " listed)
message("version ${VERSION} and the options ${listed} agree")
