# Compiler warnings, sanitizers and the helper functions that every folder uses.

add_library(strova_warnings INTERFACE)
target_compile_options(strova_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wshadow=local -Wnon-virtual-dtor>
  $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra>)

if(STROVA_SANITIZE AND STROVA_TSAN)
  message(FATAL_ERROR "STROVA_SANITIZE and STROVA_TSAN exclude each other")
endif()
if(STROVA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(STROVA_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(STROVA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "STROVA_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

set(STROVA_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)

# strova_add_test(NAME SOURCES a.cpp ... LIBS lib ... [LABELS l ...] [TIMEOUT s])
# One GoogleTest executable registered with CTest; its tests are discovered one by one.
function(strova_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main strova_warnings)
  target_include_directories(${name} PRIVATE ${STROVA_ROOT}/src ${STROVA_ROOT}/tests)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
  # The thread sanitizer's stage runs only these: it builds them alone (strova_thread_tests).
  if("threads" IN_LIST T_LABELS OR "foundation" IN_LIST T_LABELS)
    set_property(GLOBAL APPEND PROPERTY STROVA_THREAD_TESTS ${name})
  endif()
endfunction()

# strova_add_fuzz_target(NAME SOURCES a.cpp ... LIBS lib ...)
# With STROVA_FUZZ a libFuzzer binary; otherwise the same entry point linked with a
# plain main that replays the seed corpus fuzz/corpus/NAME, registered as a test.
function(strova_add_fuzz_target name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(fuzz_${name} ${F_SOURCES})
  target_link_libraries(fuzz_${name} PRIVATE ${F_LIBS} strova_warnings)
  target_include_directories(fuzz_${name} PRIVATE ${STROVA_ROOT}/src ${STROVA_ROOT}/fuzz)
  if(STROVA_FUZZ)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  else()
    target_sources(fuzz_${name} PRIVATE ${STROVA_ROOT}/fuzz/replay_main.cpp)
    if(STROVA_BUILD_TESTS)
      add_test(NAME fuzz_replay_${name}
        COMMAND fuzz_${name} ${STROVA_ROOT}/fuzz/corpus/${name})
      set_tests_properties(fuzz_replay_${name} PROPERTIES LABELS "fuzz-replay" TIMEOUT 300)
    endif()
  endif()
endfunction()
