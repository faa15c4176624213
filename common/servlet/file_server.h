// Serving a file tree over HTTP, the way a standard static file server does: cleaned paths,
// "index.html" redirected to its directory, directory redirects and listings, content types,
// single byte ranges and 404 for what is missing.
#pragma once

#include <string_view>

#include "common/servlet/file_set.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace veyra::servlet {

// Serves `path` (decoded, as the client meant it; "" is the top of the tree) from `tree`.
// Relative redirects keep the request's query.
void ServeTree(const FileTree& tree, std::string_view path, const http::Request& req,
               http::Response& res);

// Resolves "." and ".." segments and doubled slashes of an absolute path; never climbs above
// "/". A trailing slash is dropped ("/a/b/" -> "/a/b"), "" becomes "/".
std::string CleanPath(std::string_view path);

}  // namespace veyra::servlet
