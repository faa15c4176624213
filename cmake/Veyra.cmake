# Project-wide helpers.

# Unity builds: every target compiles its sources in batches, several .cc files to one
# translation unit, so that the heavy library headers are parsed once per batch instead of once
# per file. Files of one target must therefore not define clashing file-local names (an
# anonymous-namespace helper, a `static` function or a macro of the same name in two files); a
# file that cannot share a translation unit is left out with
# `set_source_files_properties(f.cc PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)`.
# `-DCMAKE_UNITY_BUILD=OFF` builds file by file.
set(CMAKE_UNITY_BUILD ON CACHE BOOL "Compile each target's sources in batches")
set(CMAKE_UNITY_BUILD_BATCH_SIZE 16 CACHE STRING "Source files per unity batch")

# lld links the many test binaries several times faster than the default linker.
find_program(VEYRA_LLD ld.lld)
if(VEYRA_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# Warnings that every target of the project's own code gets.
function(veyra_defaults target)
  # -Wsubobject-linkage would flag every class of a .cc file that holds a type of the file's
  # anonymous namespace (the Impl of a pimpl), since in a unity batch the file is not the main file.
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror -Wno-subobject-linkage)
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

include(GoogleTest)
include(${CMAKE_CURRENT_LIST_DIR}/Embed.cmake)

# veyra_npm_ci(SOURCE_DIR src DIR dir OUTPUTS files... COMMENT text): a build step that installs
# the npm packages pinned by src's package.json and package-lock.json into dir (`npm ci`) and
# yields OUTPUTS, files of the installed packages.
function(veyra_npm_ci)
  cmake_parse_arguments(ARG "" "SOURCE_DIR;DIR;COMMENT" "OUTPUTS" ${ARGN})
  find_program(NPM npm REQUIRED)
  add_custom_command(
    OUTPUT ${ARG_OUTPUTS}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ARG_DIR}
    COMMAND ${CMAKE_COMMAND} -E copy ${ARG_SOURCE_DIR}/package.json ${ARG_SOURCE_DIR}/package-lock.json
      ${ARG_DIR}
    COMMAND ${NPM} ci --ignore-scripts --no-audit --no-fund --loglevel=error
    # npm keeps the packages' own file times; newer ones tell the build the step is done.
    COMMAND ${CMAKE_COMMAND} -E touch ${ARG_OUTPUTS}
    WORKING_DIRECTORY ${ARG_DIR}
    DEPENDS ${ARG_SOURCE_DIR}/package.json ${ARG_SOURCE_DIR}/package-lock.json
    COMMENT "${ARG_COMMENT}"
    VERBATIM)
endfunction()
