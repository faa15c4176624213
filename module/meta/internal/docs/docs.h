// The documentation set served at "/docs": the root page, the REST viewer and the OpenAPI
// descriptions, built into the program together with the viewer's library.
#pragma once

#include <string>

#include "common/servlet/file_set.h"

namespace veyra::module::meta::docs {

const servlet::FileSet& DocsFiles();

// Strips the mount prefix "/docs" so that the file server sees paths within the set.
void Rewrite(std::string& path);

}  // namespace veyra::module::meta::docs
