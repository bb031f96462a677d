cmake_minimum_required(VERSION 3.25)
# strova.dll leaves the build without debug information, linked to the file beside it that
# holds it.
#   cmake -DDLL=... -DDEBUG_FILE=... -DOBJDUMP=... -P check_debug_link.cmake
foreach(file ${DLL} ${DEBUG_FILE})
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "${file} is missing")
  endif()
endforeach()

execute_process(COMMAND ${OBJDUMP} -h ${DLL} OUTPUT_VARIABLE sections RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${OBJDUMP} -h ${DLL} failed")
endif()
string(REGEX MATCHALL "\n +[0-9]+ +\\.debug_[a-z_]+" debug "${sections}")
if(debug)
  message(FATAL_ERROR "${DLL} still carries debug sections:${debug}")
endif()
execute_process(COMMAND ${OBJDUMP} -s -j .gnu_debuglink ${DLL} OUTPUT_VARIABLE link
  RESULT_VARIABLE failed)
# The section starts with the linked file's name and its terminating zero; the dump's rows
# are an address, then up to 16 bytes in groups of four, then their text.
get_filename_component(debug_name ${DEBUG_FILE} NAME)
string(HEX "${debug_name}" expected)
string(REPLACE "\n" ";" rows "${link}")
set(bytes "")
foreach(row IN LISTS rows)
  if(row MATCHES "^ [0-9a-f]+ (.*)$")
    string(SUBSTRING "${CMAKE_MATCH_1}" 0 35 groups)
    string(REPLACE " " "" groups "${groups}")
    string(APPEND bytes "${groups}")
  endif()
endforeach()
if(failed OR NOT bytes MATCHES "^${expected}00")
  message(FATAL_ERROR "${DLL} has no debug link to ${debug_name}:\n${link}")
endif()

execute_process(COMMAND ${OBJDUMP} -h ${DEBUG_FILE} OUTPUT_VARIABLE kept RESULT_VARIABLE failed)
if(failed OR NOT kept MATCHES "\\.debug_info" OR NOT kept MATCHES "\\.debug_line")
  message(FATAL_ERROR "${DEBUG_FILE} holds no debug information:\n${kept}")
endif()
