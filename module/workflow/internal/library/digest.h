// The digest of an installed script library: SHA-256 over every entry below a directory, in the
// order of their names (byte by byte, depth first), each entry's kind, name relative to the
// directory, and for a file its size and content. Shared by the build tool that packs the library
// and the check at start, so that the two agree by construction.
#pragma once

#include <string>

namespace veyra::module::workflow::library {

// The digest in lower-case hexadecimal; empty with `failure` set when the tree cannot be read.
// With `follow_links` a link counts as what it points to (the packer stores links so); without,
// any entry that is neither a directory nor a regular file changes the digest.
std::string TreeDigest(const std::string& dir, bool follow_links, std::string& failure);

}  // namespace veyra::module::workflow::library
