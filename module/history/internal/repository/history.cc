/*
 * Turns request parameters into time windows, reads their samples as pages and records bus events
 * in the history store. ParseQuery settles a window from a cursor or from start, end and timespan,
 * and refuses one whose neighbours' tokens cannot be expressed; Find and FindEncoded then build on
 * the same EmptyPage, which adds those tokens. Times are int64 nanoseconds throughout, so window
 * arithmetic goes through checked helpers. On the writing side, ApplyFunc gathers the values of a
 * list and stores them together, except that a deletion first flushes what came before it.
 */
#include "module/history/internal/repository/history.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/authorization/credentials/token.h"
#include "common/database/connector.h"
#include "common/event/event.h"
#include "common/utils/clock.h"
#include "event/event.pb.h"
#include "module/history/internal/values/errors.h"

namespace veyra::module::history::repository {
namespace {

using values::Time;
using Nanos = std::chrono::nanoseconds;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Tests the range before adding, because signed overflow is undefined. With a = kMax - 10 and b =
// one hour, a is above kMax - b and the result is none.
std::optional<int64_t> Add(int64_t a, int64_t b) {
  if ((b > 0 && a > kMax - b) || (b < 0 && a < kMin - b)) return std::nullopt;
  return a + b;
}

// Shifting the limit by b cannot overflow, as the two have opposite signs. For b = kMin the bound
// is kMax + kMin = -1: 0 - kMin is refused, while -1 - kMin gives exactly kMax.
std::optional<int64_t> Sub(int64_t a, int64_t b) {
  if ((b < 0 && a > kMax + b) || (b > 0 && a < kMin + b)) return std::nullopt;
  return a - b;
}

int64_t Ns(Time t) { return t.time_since_epoch().count(); }

// The tokens of the windows after and before `q`; none when they do not fit in 64 bits.
std::optional<values::Cursor> Tokens(const values::Query& q) {
  // For a window from 10:00 to 11:00 the span is one hour, the token after starts at 11:00 and the
  // one before at 09:00. The end of the window after is not checked here; ParseQuery does that
  // when the token is followed.
  auto span = Sub(Ns(q.End), Ns(q.Start));
  if (!span) return std::nullopt;
  auto before = Sub(Ns(q.Start), *span);
  if (!before) return std::nullopt;
  return values::Cursor{Marshal({Ns(q.End), *span}), Marshal({*before, *span})};
}

Result<std::optional<Time>> ReadTime(const std::string& text, const std::string& format) {
  // An absent time is an empty optional and not an error, so ParseQuery can tell it from an
  // unreadable one.
  if (text.empty()) return std::optional<Time>();
  auto t = values::ConvertFormatToTime(text, format);
  if (!t) return Fail(values::FormatError(format));
  // floor rounds down before 1970 too: half a second before the epoch becomes -1 s, where a plain
  // cast would give 0.
  return std::optional<Time>(std::chrono::floor<std::chrono::seconds>(*t));
}

// A member of the token: a whole number in int64; missing and null are 0.
bool TokenMember(const nlohmann::json& doc, const char* name, int64_t& out) {
  auto it = doc.find(name);
  if (it == doc.end() || it->is_null()) return true;
  // is_number_integer is also true for unsigned numbers, and the parser keeps non-negative ones as
  // unsigned. So negative values are taken here and the others below, where 9223372036854775807
  // passes and one more is refused. A fraction such as 1.5 matches neither.
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    out = it->get<int64_t>();
    return true;
  }
  if (it->is_number_unsigned() && it->get<uint64_t>() <= static_cast<uint64_t>(kMax)) {
    out = static_cast<int64_t>(it->get<uint64_t>());
    return true;
  }
  return false;
}

}  // namespace

std::string Marshal(const CursorToken& token) {
  return authorization::credentials::Base64UrlEncode("{\"s\":" + std::to_string(token.StartTime) +
                                                     ",\"t\":" + std::to_string(token.Timespan) +
                                                     "}");
}

Result<CursorToken> Unmarshal(std::string_view text) {
  auto bytes = authorization::credentials::Base64UrlDecode(text);
  if (!bytes) return Fail(values::kErrBadCursorFormat);
  // The last argument turns exceptions off; text that is not JSON comes back as a discarded value,
  // tested below.
  auto doc = nlohmann::json::parse(*bytes, nullptr, false);
  CursorToken out;
  if (doc.is_discarded() || !doc.is_object() || !TokenMember(doc, "s", out.StartTime) ||
      !TokenMember(doc, "t", out.Timespan)) {
    return Fail(values::kErrBadCursorFormat);
  }
  return out;
}

History::History(std::shared_ptr<store::HistoryDatabase> store,
                 std::shared_ptr<database::Connector> database, size_t page_limit)
    : store_(std::move(store)), database_(std::move(database)), page_limit_(page_limit) {}

Result<values::Query> History::ParseQuery(const std::string& start, const std::string& end,
                                          const std::string& timespan, const std::string& cursor,
                                          const std::string& format_name) const {
  const std::string format = format_name.empty() ? std::string(values::kRFC3339) : format_name;
  values::Query q;
  std::optional<Time> from, to;
  int64_t span = 0;
  // The error of a window that does not fit.
  const Error* bad_window = &values::FormatError(format);
  if (!cursor.empty()) {
    auto token = Unmarshal(cursor);
    if (!token) return Fail(token.error());
    // Taken to the nanosecond, unlike a start or end given as text, so that neighbouring pages
    // meet without a gap or overlap.
    from = Time(Nanos(token->StartTime));
    span = token->Timespan;
    q.Cursor = cursor;
    bad_window = &values::kErrBadCursorFormat;
  } else {
    VEYRA_TRY_ASSIGN(s, ReadTime(start, format));
    // Start, end and timespan are read in this order, and the first bad one decides the error.
    VEYRA_TRY_ASSIGN(e, ReadTime(end, format));
    from = s;
    to = e;
    if (!timespan.empty()) {
      auto d = ParseDuration(timespan);
      if (!d) return Fail(values::kErrBadDurationFormat);
      span = d->count();
    }
  }
  // Zero stands for "not given", so a timespan of "0s" or a token without "t" also gets the
  // default hour.
  if (span == 0) span = kDefaultDuration.count();
  std::optional<int64_t> a, b;
  // Two given ends leave the span unused. A start of 08:00 with a span of 2h ends at 10:00;
  // without a start, the span is counted back from the end, or from the present moment. A negative
  // span is allowed and puts the end before the start.
  if (from && to) {
    a = Ns(*from);
    b = Ns(*to);
  } else if (from) {
    a = Ns(*from);
    b = Add(*a, span);
  } else {
    b = to ? Ns(*to) : Ns(std::chrono::time_point_cast<Nanos>(utils::Now()));
    a = Sub(*b, span);
  }
  if (!a || !b) return Fail(*bad_window);
  q.Start = Time(Nanos(*a));
  q.End = Time(Nanos(*b));
  // Computed only as a check, so that a page of an accepted query has its tokens. A start in 1678
  // and an end in 2262 each fit, but the 584 years between them exceed the roughly 292 that int64
  // nanoseconds can hold.
  if (!Tokens(q)) return Fail(*bad_window);
  return q;
}

std::pair<values::PropertyHistory, Status> History::Find(uint64_t thing, const std::string& name,
                                                         const values::Query& query,
                                                         const std::string& format) const {
  values::PropertyHistory page = EmptyPage(thing, query, format);
  auto samples = store_->Get(thing, name, Ns(query.Start), Ns(query.End), page_limit_);
  // The page already carries its window, tokens and format, so a caller can still use them
  // alongside the error.
  if (!samples) return {std::move(page), Fail(samples.error())};
  page.Items = std::move(*samples);
  page.Amount = static_cast<int64_t>(page.Items.size());
  return {std::move(page), Ok()};
}

Result<std::unique_ptr<store::PageParts>> History::FindEncoded(uint64_t thing,
                                                               const std::string& name,
                                                               const values::Query& query,
                                                               const std::string& format) const {
  return store_->OpenPage(EmptyPage(thing, query, format), name, Ns(query.Start), Ns(query.End),
                          page_limit_);
}

values::PropertyHistory History::EmptyPage(uint64_t thing, const values::Query& query,
                                           const std::string& format) const {
  values::PropertyHistory page;
  page.ThingId = thing;
  page.Query = query;
  page.Cursor = Tokens(query);
  page.Format = format.empty() ? std::string(values::kRFC3339) : format;
  return page;
}

bool History::Exists(uint64_t thing, const std::string& name) const {
  Status found = database_->Simple([&](sql::Tx& tx) -> Status {
    auto row =
        tx.QueryOne("SELECT name FROM properties WHERE thing_id = ? AND name = ?", {thing, name});
    // A missing row is an error here as well, so an absent property and a failed query both come
    // out as false.
    if (!row) return Fail(row.error());
    return Ok();
  });
  return found.has_value();
}

namespace {

// Erases the history of a deleted thing or property; what `pending` holds is stored first.
void Erase(store::HistoryDatabase& store, const boot::Logger& logger,
           std::vector<store::Sample>& pending, const ::event::Event& e) {
  if (!pending.empty()) {
    if (Status st = store.StoreAll(pending); !st) {
      logger.Error("error applying event", {boot::F("error", st.error())});
    }
    // Cleared even when storing failed: the samples are not tried again with later ones.
    pending.clear();
  }
  const uint64_t thing = e.id().thingid();
  const bool property = e.type() == ::event::PropertyDeletedType;
  // Tested only after the flush, so an event that names nothing to erase still gets the earlier
  // samples stored.
  if (thing == 0 || (property && e.id().name().empty())) return;
  // A null name erases the whole thing; a created thing with an unknown id takes this path too.
  Status st = store.Erase(thing, property ? &e.id().name() : nullptr);
  if (!st) {
    // The samples stay where they are; ids are never given again, so no other thing reads them.
    logger.Error("error deleting history",
                 {boot::F("thing", static_cast<unsigned long long>(thing)),
                  boot::F("property", e.id().name()), boot::F("error", st.error())});
  }
}

}  // namespace

bus::Bus::BatchCallback History::ApplyFunc(
    boot::Logger logger, std::shared_ptr<const std::set<uint64_t>> unknown) const {
  // Captures the store and not `this`, so the handler may outlive the History object.
  return [store = store_, logger = std::move(logger),
          unknown = std::move(unknown)](const std::vector<bus::Bus::EventPtr>& events) {
    std::vector<store::Sample> samples;
    samples.reserve(events.size());
    api::ValueUpdated scratch;
    for (const auto& e : events) {
      if (e->type() == ::event::ThingDeletedType || e->type() == ::event::PropertyDeletedType ||
          (e->type() == ::event::ThingCreatedType && unknown &&
           unknown->contains(e->id().thingid()))) {
        // What was published before the deletion is stored first, then erased with it.
        Erase(*store, logger, samples, *e);
        continue;
      }
      if (e->type() != ::event::PropertyUpdatedType) continue;
      auto value = event::ValueUpdateOf(e, scratch);
      if (!value) {
        // An unreadable value costs only its own event; the rest of the list is still recorded.
        logger.Error("error applying event", {boot::F("error", value.error())});
        continue;
      }
      samples.push_back(store::Sample{e->id().thingid(), e->id().name(), **value});
    }
    // Holds only what followed the last deletion. For an update of "a", a deletion of "b" and an
    // update of "c", "a" was stored by Erase and "c" is stored below.
    if (samples.empty()) return;
    if (Status st = store->StoreAll(samples); !st) {
      logger.Error("error applying event", {boot::F("error", st.error())});
    }
  };
}

}  // namespace veyra::module::history::repository
