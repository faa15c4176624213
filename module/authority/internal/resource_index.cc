/*
 * Answers which resources of a tenant a list of names or decimal ids refers to, from two hash maps
 * kept in memory. A question first compares the last applied change number with the writers'
 * current one, and goes through the catch-up, one caller at a time, only when they differ or
 * nothing is loaded yet. Rows are read before the maps are locked exclusively, so questions past
 * that check are not held up by the statement. The map by id points into the entries of the map by
 * name, so both must change together under the exclusive lock.
 */
#include "module/authority/internal/resource_index.h"

#include <algorithm>
#include <charconv>

#include "common/database/models/identity_writes.h"

namespace veyra::module::authority::internal {

namespace writes = database::models::writes;

// Ids read by one statement when catching up: the bound values of an IN list stay well below
// every back-end's limit.
constexpr size_t kIdsPerRead = 500;

// Digits alone are not enough: "18446744073709551616" passes the first test but is one past 64
// bits, so from_chars reports an error and the answer is false. Leading zeros are accepted, so
// "007" gives 7.
bool DecimalId(std::string_view text, uint64_t* out) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

// A Key and a KeyView with equal parts must hash alike, or a lookup by view would miss stored
// entries; the overload for Key therefore forwards here.
size_t ResourceIndex::KeyHash::operator()(const KeyView& k) const noexcept {
  const size_t h = std::hash<std::string_view>()(k.name);
  return h ^ (std::hash<uint64_t>()(k.tenant) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

ResourceIndex::ResourceIndex(Store store, std::string table)
    : store_(std::move(store)), table_(std::move(table)) {}

size_t ResourceIndex::size() const {
  std::shared_lock lock(mu_);
  return by_id_.size();
}

Result<std::vector<uint64_t>> ResourceIndex::Find(uint64_t tenant,
                                                  const std::vector<std::string>& names,
                                                  bool* every) const {
  // The flag is tested besides the number because applied_ starts at 0: while the sequence is 0
  // too, an unread table would otherwise look current.
  if (!loaded_.load(std::memory_order_acquire) ||
      applied_.load(std::memory_order_acquire) != writes::ResourceSequence()) {
    if (Status st = CatchUp(); !st) return Fail(st.error());
  }
  std::vector<uint64_t> out;
  bool each = true;
  std::shared_lock lock(mu_);
  for (const std::string& name : names) {
    // Both lookups run for each name, since "12" may be the name of one resource and the id of
    // another. The name counts as found when either made `out` grow.
    const size_t before = out.size();
    if (auto it = by_name_.find(KeyView{tenant, name}); it != by_name_.end()) {
      out.push_back(it->second);
    }
    uint64_t id;
    if (DecimalId(name, &id)) {
      // Ids are held for all tenants together, so without the tenant test a number could reach
      // another tenant's row.
      if (auto it = by_id_.find(id); it != by_id_.end() && it->second->first.tenant == tenant) {
        out.push_back(id);
      }
    }
    if (out.size() == before) each = false;
  }
  lock.unlock();
  if (every != nullptr) *every = each;
  // One resource can be named twice, as "lamp" and by its id "7"; sorting puts the two 7s side by
  // side, which std::unique needs to drop one.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// A failed read returns before the maps or the markers are touched, so the next question tries the
// same changes again.
Status ResourceIndex::CatchUp() const {
  std::lock_guard one(catch_up_mu_);
  // Another caller may have applied everything while this one waited.
  const bool loaded = loaded_.load(std::memory_order_acquire);
  const uint64_t since = applied_.load(std::memory_order_acquire);
  if (loaded && since == writes::ResourceSequence()) return Ok();

  std::vector<uint64_t> ids;
  uint64_t last = 0;
  // An empty id list from the log reads nothing and only moves applied_ forward.
  if (!loaded || !writes::ResourceChangesSince(since, table_, &ids, &last)) {
    // Taken before the table is read: a change committed meanwhile is applied once more later.
    last = writes::ResourceSequence();
    auto rows = ReadRows(nullptr);
    if (!rows) return Fail(rows.error());
    std::unique_lock lock(mu_);
    by_id_.clear();
    by_name_.clear();
    by_id_.reserve(rows->size());
    by_name_.reserve(rows->size());
    for (Row& row : *rows) Put(std::move(row));
  } else if (!ids.empty()) {
    // A deleted row's id brings no row back, so the Erase loop below is what removes it from the
    // maps.
    auto rows = ReadRows(&ids);
    if (!rows) return Fail(rows.error());
    std::unique_lock lock(mu_);
    // Every changed id goes first, so that a name handed from one row to another is free.
    for (uint64_t id : ids) Erase(id);
    for (Row& row : *rows) Put(std::move(row));
  }
  // Stored only once the maps hold the rows, since a question that sees the new number skips the
  // catch-up and relies on them.
  loaded_.store(true, std::memory_order_release);
  applied_.store(last, std::memory_order_release);
  return Ok();
}

Result<std::vector<ResourceIndex::Row>> ResourceIndex::ReadRows(
    const std::vector<uint64_t>* ids) const {
  std::vector<Row> out;
  const std::string select = "SELECT id, tenant_id, name FROM " + table_;
  Status st = store_.Read([&](sql::Tx& tx) -> Status {
    auto add = [&](const std::string& text, const sql::Params& params) -> Status {
      auto rows = tx.Query(text, params);
      if (!rows) return Fail(rows.error());
      out.reserve(out.size() + rows->size());
      for (const auto& r : *rows) {
        out.push_back(Row{r["id"].Uint(), r["tenant_id"].Uint(), r["name"].Text()});
      }
      return Ok();
    };
    if (ids == nullptr) return add(select, {});
    // 1200 ids make three statements, of 500, 500 and 200 ids, all within one Read.
    for (size_t from = 0; from < ids->size(); from += kIdsPerRead) {
      const size_t to = std::min(ids->size(), from + kIdsPerRead);
      std::string text = select + " WHERE id IN (";
      sql::Params params;
      for (size_t i = from; i < to; ++i) {
        text += i == from ? "?" : ", ?";
        params.emplace_back((*ids)[i]);
      }
      VEYRA_TRY(add(text + ")", params));
    }
    return Ok();
  });
  if (!st) return Fail(st.error());
  return out;
}

// The entry by name must go with the one by id, which holds a pointer to it.
void ResourceIndex::Erase(uint64_t id) const {
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return;
  const ByName::value_type* entry = it->second;
  by_id_.erase(it);
  by_name_.erase(entry->first);
}

// Erasing first handles a rename: when row 7 goes from "a" to "b", "a" would otherwise still find
// 7, and the emplace by id would keep the old pointer.
void ResourceIndex::Put(Row row) const {
  Erase(row.id);
  // Names are unique within a tenant; a row that still holds the name (changed by a writer
  // that does not log) gives it up.
  if (auto held = by_name_.find(KeyView{row.tenant, row.name}); held != by_name_.end()) {
    // The id is read out of the entry that the next statement destroys, so this order matters.
    by_id_.erase(held->second);
    by_name_.erase(held);
  }
  auto [entry, _] = by_name_.emplace(Key{row.tenant, std::move(row.name)}, row.id);
  // Addresses of unordered_map elements survive a rehash, so the pointer holds until this entry is
  // erased.
  by_id_.emplace(row.id, &*entry);
}

}  // namespace veyra::module::authority::internal
