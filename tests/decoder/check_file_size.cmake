# cmake -DFILE=path -DEXPECTED=bytes -P check_file_size.cmake
file(SIZE "${FILE}" actual)
if(NOT actual EQUAL EXPECTED)
  message(FATAL_ERROR "${FILE}: ${actual} bytes, expected ${EXPECTED}")
endif()
