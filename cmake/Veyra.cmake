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
  # Warnings are the GCC build's to enforce; the clang fuzz build reports them only.
  # -Wsubobject-linkage would flag every class of a .cc file that holds a type of the file's
  # anonymous namespace (the Impl of a pimpl), since in a unity batch the file is not the main file.
  if(VEYRA_FUZZ)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror
                           $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  endif()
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
set(VEYRA_TEST_COMPILE_OPTIONS "" CACHE STRING "Compile options for the test binaries' own files")
function(veyra_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  veyra_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Extra options for the test binaries' own files, given by the preset: the `asan` preset
  # compiles them without debug information and without UndefinedBehaviorSanitizer (the code
  # under test keeps both), which takes about a third off the time to compile them.
  target_compile_options(${name} PRIVATE ${VEYRA_TEST_COMPILE_OPTIONS})
  # One ctest entry per binary, which runs all its cases in one process: a sanitized binary
  # takes half a second to start and end, which a process per case paid some 860 times. A case is
  # run alone with `<binary> --gtest_filter=<Suite.Case>`. Environment-dependent cases (those of a
  # MariaDB server given by the test command) are seen by the binary when it runs. The label
  # "tsan" marks the binaries that run under ThreadSanitizer (those that do not link gRPC),
  # decided once every target is known.
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(${name} PROPERTIES TIMEOUT 900
    LABELS "$<$<NOT:$<BOOL:$<TARGET_PROPERTY:${name},VEYRA_LINKS_GRPC>>>:tsan>")
  set_property(GLOBAL APPEND PROPERTY VEYRA_TESTS ${name})
endfunction()

# veyra_fuzz(name SOURCES ... DEPS ... [DICT file]): a fuzz target `<name>_fuzz` from fuzz/<name>.cc
# in the current directory, whose seed corpus is the folder fuzz/<name>/ (and dictionary DICT, or
# fuzz/<name>.dict when there is one). With VEYRA_FUZZ (the fuzz preset, clang) it is a libFuzzer binary; otherwise
# it links a replay main and ctest runs it once over every file of the seed corpus.
option(VEYRA_FUZZ "Build the fuzz targets as libFuzzer binaries (clang)" OFF)
add_custom_target(fuzz_targets)
function(veyra_fuzz name)
  cmake_parse_arguments(ARG "" "DICT" "SOURCES;DEPS" ${ARGN})
  set(target ${name}_fuzz)
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${name})
  set(dict ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${name}.dict)
  if(ARG_DICT)
    set(dict ${ARG_DICT})
  endif()
  add_executable(${target} ${ARG_SOURCES})
  veyra_defaults(${target})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS})
  add_dependencies(fuzz_targets ${target})
  if(VEYRA_FUZZ)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    if(NOT EXISTS ${dict})
      set(dict "")
    endif()
    # tools/fuzz.sh reads where the binary, the seeds and the dictionary are.
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz/${name}
      CONTENT "$<TARGET_FILE:${target}>\n${corpus}\n${dict}\n")
  else()
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/platform/testing/fuzz_replay_main.cc)
    add_test(NAME ${target} COMMAND ${target} ${corpus})
    set_tests_properties(${target} PROPERTIES TIMEOUT 120 LABELS fuzz)
  endif()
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
