// The file server of the static front ends. Each front end gives it a serving mode and a
// directory (or remote address) from its configuration, its built-in file set and a rewrite of
// the request path:
//   "none"      nothing is served (no handler);
//   "internal"  the built-in set;
//   "external"  the directory `serve_dir`, read afresh for every request;
//   "remote"    every request fetched from `serve_dir` followed by the (cleaned) path.
// The handler answers GET only (405 otherwise, HEAD included) and routes "/a/" as "/a".
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/boot/logger/logger.h"
#include "common/servlet/file_set.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/http/handler.h"

namespace veyra::servlet {

// Changes the request path (still URL-encoded) before it is served; "" is the top of the tree.
using Rewrite = std::function<void(std::string& path)>;

struct Options {
  // The time limit of one fetch in "remote" mode.
  Duration remote_timeout = std::chrono::seconds(30);
};

// The handler for the mode, or none for "none". Fails on an unknown mode and when "internal" or
// "external" has no "index.html" at its top.
Result<std::optional<http::Handler>> New(std::string_view serving, std::string_view serve_dir,
                                         const FileSet& builtin, Rewrite rewrite,
                                         const boot::Logger& logger, Options options = {});

}  // namespace veyra::servlet
