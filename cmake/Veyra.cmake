# Project-wide helpers.

# Warnings that every target of the project's own code gets.
function(veyra_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror)
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()

# veyra_library(name SOURCES ... DEPS ...): one static library per directory.
function(veyra_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  veyra_defaults(${name})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# veyra_test(name SOURCES ... DEPS ...): one GoogleTest binary per directory, registered with ctest.
function(veyra_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  veyra_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Tests are listed when ctest runs, so that environment-dependent cases (a MariaDB server
  # given by the test command) are seen.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 300)
endfunction()

include(GoogleTest)
include(${CMAKE_CURRENT_LIST_DIR}/Embed.cmake)
