// Equality of JSON values as "const", "enum" and "uniqueItems" see it: numbers compare by value
// (1 == 1.0) and the order of members does not count.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "platform/jsonschema/program.h"

namespace veyra::jsonschema::internal {

// Schema nodes evaluated within each other, and levels of values compared for equality. A
// recursive schema walks as deep as the document does, so this bounds the stack for documents
// of any depth.
inline constexpr int kMaxDepth = 512;

// The contents of a value already known to be of that type.
template <typename J>
const std::string& StringOf(const J& v) {
  return *v.template get_ptr<const typename J::string_t*>();
}
template <typename J>
const typename J::object_t& ObjectOf(const J& v) {
  return *v.template get_ptr<const typename J::object_t*>();
}
template <typename J>
const typename J::array_t& ArrayOf(const J& v) {
  return *v.template get_ptr<const typename J::array_t*>();
}

using value_t = nlohmann::json::value_t;

enum class Eq { kEqual, kUnequal, kTooDeep };

// JSON equality where numbers compare by value (1 == 1.0) and member order does not count.
template <typename A, typename B>
Eq Equal(const A& a, const B& b, int depth) {
  if (depth > kMaxDepth) return Eq::kTooDeep;
  if (a.is_number() && b.is_number()) {
    return Compare(Number::Of(a), Number::Of(b)) == 0 ? Eq::kEqual : Eq::kUnequal;
  }
  if (a.type() != b.type()) return Eq::kUnequal;
  switch (a.type()) {
    case value_t::null:
      return Eq::kEqual;
    case value_t::boolean:
      return a.template get<bool>() == b.template get<bool>() ? Eq::kEqual : Eq::kUnequal;
    case value_t::string:
      return StringOf(a) == StringOf(b) ? Eq::kEqual : Eq::kUnequal;
    case value_t::array: {
      if (a.size() != b.size()) return Eq::kUnequal;
      for (size_t i = 0; i < a.size(); ++i) {
        const Eq e = Equal(a[i], b[i], depth + 1);
        if (e != Eq::kEqual) return e;
      }
      return Eq::kEqual;
    }
    case value_t::object: {
      if (a.size() != b.size()) return Eq::kUnequal;
      const auto& bo = ObjectOf(b);
      for (const auto& [key, value] : ObjectOf(a)) {
        const auto it = bo.find(key);
        if (it == bo.end()) return Eq::kUnequal;
        const Eq e = Equal(value, it->second, depth + 1);
        if (e != Eq::kEqual) return e;
      }
      return Eq::kEqual;
    }
    default:
      // Binary and discarded values never come from JSON text.
      return Eq::kUnequal;
  }
}

inline uint64_t Mix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

// A hash consistent with `Equal`: equal numbers of any representation hash alike.
template <typename J>
uint64_t Hash(const J& v, int depth) {
  if (depth > kMaxDepth) return 7;
  switch (v.type()) {
    case value_t::null:
      return 1;
    case value_t::boolean:
      return v.template get<bool>() ? 2 : 3;
    case value_t::string:
      return Mix(std::hash<std::string>()(StringOf(v)) + 4);
    case value_t::array: {
      uint64_t h = 5;
      for (const auto& item : v) h = Mix(h * 31 + Hash(item, depth + 1));
      return h;
    }
    case value_t::object: {
      uint64_t h = 6;
      for (const auto& [key, value] : ObjectOf(v)) {
        h += Mix(std::hash<std::string>()(key) ^ Hash(value, depth + 1));
      }
      return Mix(h);
    }
    default:
      break;
  }
  if (!v.is_number()) return 8;
  const Number n = Number::Of(v);
  switch (n.kind) {
    case Number::Kind::kInt:
      return n.i >= 0 ? Mix(static_cast<uint64_t>(n.i)) : Mix(static_cast<uint64_t>(n.i) ^ 9);
    case Number::Kind::kUint:
      return Mix(n.u);
    case Number::Kind::kFloat:
      if (n.d >= 0 && n.d < 18446744073709551616.0 && n.d == std::trunc(n.d)) {
        return Mix(static_cast<uint64_t>(n.d));
      }
      if (n.d < 0 && n.d >= -9223372036854775808.0 && n.d == std::trunc(n.d)) {
        return Mix(static_cast<uint64_t>(static_cast<int64_t>(n.d)) ^ 9);
      }
      uint64_t bits;
      std::memcpy(&bits, &n.d, sizeof bits);
      return Mix(bits ^ 10);
  }
  return 0;
}

struct DuplicatePair {
  size_t i = 0, j = 0;
  bool found = false;
  bool too_deep = false;
};

// The first pair of equal items: the smallest j, then the smallest i.
template <typename Array>
DuplicatePair FindDuplicate(const Array& items) {
  DuplicatePair pair;
  const size_t n = items.size();
  auto consider = [&](size_t i, size_t j) {
    if (pair.found && (j > pair.j || (j == pair.j && i > pair.i))) return;
    const Eq e = Equal(items[i], items[j], 1);
    if (e == Eq::kTooDeep) pair.too_deep = true;
    if (e == Eq::kEqual) pair = DuplicatePair{i, j, true, pair.too_deep};
  };
  if (n <= 32) {
    for (size_t j = 1; j < n && !pair.found; ++j) {
      for (size_t i = 0; i < j && !pair.found; ++i) consider(i, j);
    }
    return pair;
  }
  std::vector<std::pair<uint64_t, size_t>> hashes;
  hashes.reserve(n);
  for (size_t k = 0; k < n; ++k) hashes.emplace_back(Hash(items[k], 1), k);
  std::sort(hashes.begin(), hashes.end());
  for (size_t start = 0; start < n;) {
    size_t end = start + 1;
    while (end < n && hashes[end].first == hashes[start].first) ++end;
    for (size_t b = start + 1; b < end; ++b) {
      for (size_t a = start; a < b; ++a) consider(hashes[a].second, hashes[b].second);
    }
    start = end;
  }
  return pair;
}

}  // namespace veyra::jsonschema::internal
