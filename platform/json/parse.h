// Reading JSON that comes from outside (request bodies, stored documents).
//
// The parser itself keeps its nesting on the heap, but every walk over the tree it builds
// recurses once per level, so a document nested deeper than MaxNesting() (platform/base/
// input_limits.h) is refused before any tree is built.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace veyra::json {

// True when arrays and objects in `text` nest deeper than `levels`, counted in one pass over
// the bytes without parsing. For text that is not JSON the answer means nothing; the parse that
// follows fails on such text anyway.
bool NestsDeeper(std::string_view text, int levels);

// The values in `text`: the document, every element of its arrays and every member of its
// objects at any depth, counted in one pass over the bytes without parsing (a bound on what a
// tree of the text would hold, before it is built). For text that is not JSON the answer means
// nothing.
size_t CountValues(std::string_view text);

// One JSON document, as nlohmann::json::parse(text, nullptr, false) reads it: a discarded value
// for text that is not one JSON document, and also for one nested deeper than MaxNesting().
nlohmann::json Parse(std::string_view text);

}  // namespace veyra::json
