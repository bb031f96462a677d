cmake_minimum_required(VERSION 3.25)
# Every C_* function of the public header leaves strova.dll under its plain name, and the
# import library offers each with the @n of its __stdcall declaration.
#   cmake -DHEADER=... -DDLL=... -DIMPORT_LIBRARY=... -DOBJDUMP=... -DNM=... -P check_exports.cmake
file(READ ${HEADER} header)
string(REGEX MATCHALL "STROVA_CALL[ \n]+C_[A-Za-z0-9_]+\\(" declared "${header}")
list(TRANSFORM declared REPLACE "STROVA_CALL[ \n]+(C_[A-Za-z0-9_]+)\\(" "\\1")
list(REMOVE_DUPLICATES declared)
list(LENGTH declared count)
if(count EQUAL 0)
  message(FATAL_ERROR "no C_* declarations found in ${HEADER}")
endif()

execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE table RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${OBJDUMP} -p ${DLL} failed")
endif()
# The name table: "\t[   0] NAME" lines after its title, up to the first other line. Brackets
# go first, as CMake lists do not split inside them.
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n(\t\\[ *[0-9]+\\] [A-Za-z0-9_@]+\n)+"
       names "${table}")
string(REPLACE "[Ordinal/Name Pointer] Table\n" "" names "${names}")
string(REGEX REPLACE "\t\\[ *[0-9]+\\] " "" names "${names}")
string(REGEX MATCHALL "[A-Za-z0-9_@]+" exported "${names}")

execute_process(COMMAND ${NM} ${IMPORT_LIBRARY} OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${NM} ${IMPORT_LIBRARY} failed")
endif()

set(problems "")
foreach(name IN LISTS declared)
  if(NOT name IN_LIST exported)
    string(APPEND problems "  ${name} is not exported under its plain name\n")
  endif()
  if(NOT symbols MATCHES " T _${name}@[0-9]+\n")
    string(APPEND problems "  ${name} has no _${name}@n in the import library\n")
  endif()
endforeach()
foreach(name IN LISTS exported)
  if(NOT name IN_LIST declared)
    string(APPEND problems "  ${name} is exported but not in the header\n")
  endif()
endforeach()
if(problems)
  message(FATAL_ERROR "strova.dll's exports:\n${problems}")
endif()
message(STATUS "${count} entry points exported by plain name, with @n in the import library")
