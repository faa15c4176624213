/*
 * Wraps the linked-in archive bytes, with the version and digest generated at build time, as one
 * Archive.
 */
#include "module/workflow/internal/library/builtin_figures.h"
#include "module/workflow/internal/library/provider.h"

// The archive's bytes, placed into the program by library_zip.S.
extern "C" const char veyra_workflow_library_zip[];
extern "C" const char veyra_workflow_library_zip_end[];

namespace veyra::module::workflow::library {

const Archive& BuiltinArchive() {
  // Built on the first call; `zip` is only a view of the program's own bytes, which last as long
  // as it runs.
  static const Archive archive{
      .zip = std::string_view(
          veyra_workflow_library_zip,
          static_cast<size_t>(veyra_workflow_library_zip_end - veyra_workflow_library_zip)),
      .version = builtin::kVersion,
      .digest = builtin::kDigest,
  };
  return archive;
}

}  // namespace veyra::module::workflow::library
