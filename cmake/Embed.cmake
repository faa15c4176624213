# veyra_embed_files(OUTPUT <generated .cc> FUNCTION <qualified function> FILES <dest=source>...
#                   [DEPENDS <targets or files>...])
# Generates a C++ source whose FUNCTION returns the files as a std::span<const veyra::EmbeddedFile>
# sorted by path. Each item maps the path inside the set to the file read at build time.
function(veyra_embed_files)
  cmake_parse_arguments(ARG "" "OUTPUT;FUNCTION" "FILES;DEPENDS" ${ARGN})
  set(sources "")
  foreach(item IN LISTS ARG_FILES)
    string(FIND "${item}" "=" eq)
    math(EXPR after "${eq} + 1")
    string(SUBSTRING "${item}" ${after} -1 source)
    list(APPEND sources "${source}")
  endforeach()
  add_custom_command(
    OUTPUT ${ARG_OUTPUT}
    COMMAND ${PYTHON3} ${PROJECT_SOURCE_DIR}/cmake/embed.py ${ARG_OUTPUT} ${ARG_FUNCTION}
      ${ARG_FILES}
    DEPENDS ${PROJECT_SOURCE_DIR}/cmake/embed.py ${sources} ${ARG_DEPENDS}
    COMMENT "Embedding files for ${ARG_FUNCTION}"
    VERBATIM)
endfunction()
