// The ids, tenants and names of the rows of one resource table, kept in memory so that a
// permission question naming resources finds them without a statement.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "module/authority/internal/store.h"
#include "platform/base/error.h"

namespace veyra::module::authority::internal {

// Whether `text` is a decimal id (digits only, within 64 bits), which a question may name a
// resource by instead of its name.
bool DecimalId(std::string_view text, uint64_t* out);

// The table is read whole ahead (Load) or at the first question and then follows the resource
// changes that the writers of this process log (common/database/models/identity_writes.h): a
// question that finds changes it has not applied yet first reads the changed rows by their keys (or
// the whole table again when the log no longer holds them all). The log is numbered before the
// permission generation moves, so an answer of a new generation never comes from an older index.
// Writes of other processes are not followed (the things module does not see them either).
//
// About 110 bytes per row: a row by id points to its entry by (tenant, name).
class ResourceIndex {
 public:
  ResourceIndex(Store store, std::string table);

  // The resources of `tenant` that `names` name, each by its name or, for a decimal text, by
  // its id; ascending, each once. `every`, when given, tells whether each name found one. Fails
  // when the changed rows cannot be read.
  Result<std::vector<uint64_t>> Find(uint64_t tenant, const std::vector<std::string>& names,
                                     bool* every = nullptr) const;

  // Reads the table now, where the first question would otherwise read it (and every question
  // that comes meanwhile would wait for it).
  Status Load() const { return CatchUp(); }

  // The number of rows held (for tests and measurements).
  size_t size() const;

 private:
  struct Key {
    uint64_t tenant;
    std::string name;
  };
  struct KeyView {
    uint64_t tenant;
    std::string_view name;
  };
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(const KeyView& k) const noexcept;
    size_t operator()(const Key& k) const noexcept { return (*this)(KeyView{k.tenant, k.name}); }
  };
  struct KeyEqual {
    using is_transparent = void;
    static KeyView View(const Key& k) { return {k.tenant, k.name}; }
    static KeyView View(const KeyView& k) { return k; }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const noexcept {
      return View(a).tenant == View(b).tenant && View(a).name == View(b).name;
    }
  };
  using ByName = std::unordered_map<Key, uint64_t, KeyHash, KeyEqual>;
  using ById = std::unordered_map<uint64_t, const ByName::value_type*>;
  struct Row {
    uint64_t id;
    uint64_t tenant;
    std::string name;
  };

  // Applies the logged changes not applied yet; one caller at a time reads.
  Status CatchUp() const;
  // Reads the rows with `ids`, or every row when `ids` is null.
  Result<std::vector<Row>> ReadRows(const std::vector<uint64_t>* ids) const;
  // Under mu_ (exclusive).
  void Erase(uint64_t id) const;
  void Put(Row row) const;

  Store store_;
  std::string table_;

  mutable std::mutex catch_up_mu_;            // one reader of changed rows at a time
  mutable std::atomic<bool> loaded_{false};   // the whole table was read once
  mutable std::atomic<uint64_t> applied_{0};  // the last logged change applied
  mutable std::shared_mutex mu_;
  mutable ByName by_name_;  // guarded by mu_
  mutable ById by_id_;      // guarded by mu_
};

}  // namespace veyra::module::authority::internal
