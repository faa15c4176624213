# Writes the build-info source; rewritten only when the commit changed, so builds stay cached.
execute_process(COMMAND git -C ${SOURCE_DIR} rev-parse --short=8 HEAD
  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR commit STREQUAL "")
  set(commit "unknown")
endif()
set(stamp_file ${OUTPUT}.commit)
set(old "")
if(EXISTS ${stamp_file})
  file(READ ${stamp_file} old)
endif()
if(EXISTS ${OUTPUT} AND old STREQUAL commit)
  return()
endif()
string(TIMESTAMP built "%d.%m.%Y %H:%M:%S")
string(TOLOWER "${CMAKE_HOST_SYSTEM_NAME}" os)
set(arch ${CMAKE_HOST_SYSTEM_PROCESSOR})
if(arch STREQUAL "x86_64")
  set(arch "amd64")
elseif(arch STREQUAL "aarch64")
  set(arch "arm64")
endif()
file(WRITE ${OUTPUT} "#include \"common/boot/version/version.h\"
namespace veyra::boot {
const VersionRecord& Version() {
  static const VersionRecord record{\"${VERSION}\", \"${os}/${arch}\", \"${commit}\", \"${built}\"};
  return record;
}
}  // namespace veyra::boot
")
file(WRITE ${stamp_file} "${commit}")
