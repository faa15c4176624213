/*
 * Serves and replaces a tenant's list of entries over HTTP. A PUT body is decoded, checked and
 * stamped with the tenant, stored by deleting the old rows and creating the new ones, and then
 * echoed as JSON; a GET goes from the store straight to the encoder. The handlers know only the
 * Store interface. A body that cannot be decoded gets a bare 400 at once, while store errors go
 * through the presenter, which picks the status.
 */
#include "module/meta/internal/navbar/navbar.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "common/rest/middleware.h"
#include "common/rest/presenter.h"
#include "common/rest/rest_error.h"
#include "common/utils/patterns.h"
#include "platform/json/parse.h"
#include "platform/json/writer.h"
#include "platform/sql/model.h"

namespace veyra::module::meta::navbar {
namespace {

constexpr size_t kMaxNameLength = 100;

// Counts UTF-8 characters by skipping continuation bytes, which have the form 10xxxxxx. For the
// bytes C3 A4, C3 & C0 is C0 and counts, A4 & C0 is 80 and does not, so the result is 1.
size_t CodePoints(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// Folds only A to Z; other bytes must match exactly. The length check comes first and keeps b[i]
// in range.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Reads the request body the way a standard JSON decoder fills a list of entries: members
// matched without regard to case, unknown members ignored, null leaves a field as it is.
// Empty optional inside: the body was "null".
std::optional<std::optional<std::vector<Entry>>> Decode(std::string_view body) {
  nlohmann::json doc = json::Parse(body);
  if (doc.is_discarded()) return std::nullopt;
  if (doc.is_null()) return std::optional<std::vector<Entry>>();
  if (!doc.is_array()) return std::nullopt;
  std::vector<Entry> out;
  for (const auto& item : doc) {
    Entry e;
    // A null element still becomes an entry with default fields, which Validate then judges like
    // the others.
    if (item.is_null()) {
      out.push_back(e);
      continue;
    }
    if (!item.is_object()) return std::nullopt;
    for (const auto& [key, value] : item.items()) {
      if (value.is_null()) continue;
      std::string* text = nullptr;
      if (EqualFold(key, "name")) {
        text = &e.Name;
      } else if (EqualFold(key, "url")) {
        text = &e.Url;
      } else if (EqualFold(key, "icon")) {
        text = &e.Icon;
      } else if (EqualFold(key, "sort")) {
        // Refuses negative numbers, fractions and strings. A whole number above the 64-bit range
        // is refused too, because the parser holds it as floating point.
        if (!value.is_number_unsigned()) return std::nullopt;
        e.Sort = value.get<uint64_t>();
        continue;
      } else {
        continue;
      }
      if (!value.is_string()) return std::nullopt;
      *text = value.get<std::string>();
    }
    out.push_back(std::move(e));
  }
  return std::optional<std::vector<Entry>>(std::move(out));
}

// Keeps an absent list apart from an empty one: the first is written as null, the second as [].
// The ordered type keeps the members in the sequence given here.
std::string Encode(const std::optional<std::vector<Entry>>& entries) {
  nlohmann::ordered_json doc = nullptr;
  if (entries) {
    doc = nlohmann::ordered_json::array();
    for (const Entry& e : *entries) {
      doc.push_back({{"name", e.Name}, {"sort", e.Sort}, {"url", e.Url}, {"icon", e.Icon}});
    }
  }
  return json::Write(doc, {.escape_html = true, .trailing_newline = true});
}

void Answer(const rest::Presenter& presenter, http::Response& res,
            const Result<std::optional<std::vector<Entry>>>& result) {
  if (!result) {
    presenter.Error(res, result.error());
    return;
  }
  rest::WriteJson(res, 200, Encode(*result));
}

}  // namespace

// Two passes let a bad link or icon anywhere win over a long name: if entry 1 has 101 characters
// and entry 2 a bad link, the error is "url not valid". The tenant is written along the way, so a
// failed call can leave the list partly stamped.
Status Validate(std::vector<Entry>& entries, uint64_t tenant) {
  for (Entry& e : entries) {
    if (!utils::MatchString(utils::RExpURL(), e.Url)) return Fail(kErrUrlNotValid);
    if (e.Icon.empty()) return Fail(kErrMissingIcon);
    e.TenantID = tenant;
  }
  for (const Entry& e : entries) {
    if (CodePoints(e.Name) > kMaxNameLength) return Fail(kErrNameTooLong);
  }
  return Ok();
}

Result<std::vector<Entry>> Repository::FindAll(uint64_t tenant) {
  if (!db_) return Fail(sql::kErrNoConnection);
  std::vector<Entry> out;
  auto st = db_->Simple([&](sql::Tx& tx) -> Status {
    auto found = sql::Find<Entry>(tx, "tenant_id = ?", {tenant});
    if (!found) return Fail(found.error());
    out = std::move(*found);
    return Ok();
  });
  if (!st) return Fail(st.error());
  return out;
}

Status Repository::Put(std::vector<Entry> entries, uint64_t tenant) {
  // Runs before the connector check, so a bad list gets its own error even without a connector. It
  // also sets the tenant that the rows below are created with.
  VEYRA_TRY(Validate(entries, tenant));
  if (!db_) return Fail(sql::kErrNoConnection);
  return db_->Transaction([&](sql::Tx& tx) -> Status {
    // Shares the transaction with the inserts, so a failed insert does not cost the tenant its old
    // list. An empty list only deletes.
    if (auto del = sql::Delete<Entry>(tx, "tenant_id = ?", {tenant}); !del) {
      return Fail(del.error());
    }
    for (Entry& e : entries) {
      VEYRA_TRY(sql::Create(tx, e));
    }
    return Ok();
  });
}

std::shared_ptr<http::Router> NewRouter(std::shared_ptr<Store> store, const boot::Logger& logger,
                                        http::Middleware read_guard, http::Middleware write_guard,
                                        std::function<uint64_t(const http::Request&)> tenant_of) {
  auto router = std::make_shared<http::Router>();
  router->SetStripSlashes(true);
  router->Use(rest::Middleware(logger));
  // Only these two errors are mapped to 400; others, kErrNameTooLong included, take the
  // presenter's fallback answer.
  auto presenter = std::make_shared<const rest::Presenter>(
      logger, std::vector<rest::Mapped>{{&kErrUrlNotValid, 400}, {&kErrMissingIcon, 400}},
      "internal error during request");
  std::vector<http::Middleware> read, write;
  if (read_guard) read.push_back(std::move(read_guard));
  if (write_guard) write.push_back(std::move(write_guard));

  router->Get(
      "/",
      [store, presenter, tenant_of](http::Request& req, http::Response& res) {
        auto found = store->FindAll(tenant_of(req));
        if (!found) {
          Answer(*presenter, res, Fail(found.error()));
          return;
        }
        Answer(*presenter, res, std::optional<std::vector<Entry>>(std::move(*found)));
      },
      read);

  router->Put(
      "/",
      [store, presenter, tenant_of](http::Request& req, http::Response& res) {
        auto decoded = Decode(req.Body());
        if (!decoded) {
          res.WriteHeader(400);
          return;
        }
        // A null body is stored as an empty list, yet the answer below still says null, so
        // `decoded` is consulted again there.
        std::vector<Entry> entries = decoded->value_or(std::vector<Entry>());
        // Put takes its list by value, so `entries` is still intact here for the echo.
        if (auto st = store->Put(entries, tenant_of(req)); !st) {
          Answer(*presenter, res, Fail(st.error()));
          return;
        }
        Answer(*presenter, res,
               *decoded ? std::optional<std::vector<Entry>>(std::move(entries)) : std::nullopt);
      },
      write);
  return router;
}

}  // namespace veyra::module::meta::navbar
