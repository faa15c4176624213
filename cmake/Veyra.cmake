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
  # given by the test command) are seen. The label "tsan" marks the binaries that run under
  # ThreadSanitizer (those that do not link gRPC), decided once every target is known.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT 300 LABELS "$<$<NOT:$<BOOL:$<TARGET_PROPERTY:${name},VEYRA_LINKS_GRPC>>>:tsan>")
  set_property(GLOBAL APPEND PROPERTY VEYRA_TESTS ${name})
endfunction()

# Whether `target` links gRPC, directly or through any library it links.
function(veyra_links_grpc target out)
  set(seen "")
  set(todo ${target})
  while(todo)
    list(POP_FRONT todo item)
    # Static libraries list their private dependencies as $<LINK_ONLY:...>.
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
    if(item MATCHES "^gRPC::")
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
    if(NOT TARGET "${item}" OR item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${item})
    get_target_property(type ${item} TYPE)
    get_target_property(imported ${item} IMPORTED)
    set(links "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY" AND NOT imported)
      get_target_property(links ${item} LINK_LIBRARIES)
    endif()
    get_target_property(interface ${item} INTERFACE_LINK_LIBRARIES)
    foreach(var links interface)
      if(${var})
        list(APPEND todo ${${var}})
      endif()
    endforeach()
  endwhile()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

# Run at the end of the top-level directory, when every target exists: marks the test binaries
# that link gRPC (Debian's gRPC is not built for ThreadSanitizer and reports races of its own) and
# adds the target `tsan_tests`, which builds the others.
function(veyra_finish_tests)
  get_property(tests GLOBAL PROPERTY VEYRA_TESTS)
  add_custom_target(tsan_tests)
  foreach(t ${tests})
    veyra_links_grpc(${t} links)
    set_target_properties(${t} PROPERTIES VEYRA_LINKS_GRPC ${links})
    if(NOT links)
      add_dependencies(tsan_tests ${t})
    endif()
  endforeach()
endfunction()
cmake_language(DEFER CALL veyra_finish_tests)

# Installs the npm packages that `FROM`/package.json names, pinned by its package-lock.json, into
# `INTO` (`npm ci` without install scripts) whenever either file changes. `OUTPUTS` are files of
# the packages that the build depends on; they are touched afterwards, since npm keeps the
# packages' own file times and newer ones tell the build the step is done.
function(veyra_npm_ci)
  cmake_parse_arguments(arg "" "FROM;INTO;COMMENT" "OUTPUTS" ${ARGN})
  find_program(NPM npm REQUIRED)
  add_custom_command(
    OUTPUT ${arg_OUTPUTS}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${arg_INTO}
    COMMAND ${CMAKE_COMMAND} -E copy ${arg_FROM}/package.json ${arg_FROM}/package-lock.json
      ${arg_INTO}
    COMMAND ${NPM} ci --ignore-scripts --no-audit --no-fund --loglevel=error
    COMMAND ${CMAKE_COMMAND} -E touch ${arg_OUTPUTS}
    WORKING_DIRECTORY ${arg_INTO}
    DEPENDS ${arg_FROM}/package.json ${arg_FROM}/package-lock.json
    COMMENT ${arg_COMMENT}
    VERBATIM)
endfunction()

include(GoogleTest)
include(${CMAKE_CURRENT_LIST_DIR}/Embed.cmake)
