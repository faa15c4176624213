#include "module/history/internal/repository/history.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>

#include "common/authorization/credentials/token.h"
#include "common/boot/logger/testing/log_capture.h"
#include "common/utils/clock.h"
#include "event/event.pb.h"
#include "module/history/internal/values/errors.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/wait.h"

namespace veyra::module::history::repository {
namespace {

using namespace std::chrono_literals;
using values::Time;

constexpr int64_t kSec = 1'000'000'000;
constexpr int64_t kHour = 3600 * kSec;
// 2021-10-12T08:13:18Z
constexpr int64_t kT = 1634026398 * kSec;

int64_t Ns(Time t) { return t.time_since_epoch().count(); }

class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = store::GetDB("bolt", boot::NewLogger(), dir_.path().string());
    ASSERT_TRUE(db);
    store_ = std::move(*db);
    history_ = std::make_unique<History>(store_, nullptr, 1000);
    previous_ = utils::SetNow([] { return utils::TimePoint(std::chrono::nanoseconds(kT + 500)); });
  }
  void TearDown() override { utils::SetNow(previous_); }

  veyra::testing::TempDir dir_;
  std::shared_ptr<store::HistoryDatabase> store_;
  std::unique_ptr<History> history_;
  utils::NowFunc previous_;
};

TEST_F(HistoryTest, WindowsOfTheQueryParameters) {
  struct Case {
    std::string start, end, timespan, cursor, format;
    int64_t want_start, want_end;
  };
  const std::string hour_from_t = Marshal({kT, kHour});
  const Case cases[] = {
      // Nothing: the hour up to now, not cut to the second.
      {"", "", "", "", "", kT + 500 - kHour, kT + 500},
      {"", "", "30m", "", "", kT + 500 - kHour / 2, kT + 500},
      {"2021-10-12T08:13:18Z", "", "2h", "", "", kT, kT + 2 * kHour},
      {"", "2021-10-12T08:13:18Z", "", "", "", kT - kHour, kT},
      // Both ends: the timespan is not used.
      {"2021-10-12T08:13:18Z", "2021-10-12T08:20:00Z", "5h", "", "", kT, kT + 402 * kSec},
      // Fractions of a second are cut, rounding down.
      {"2021-10-12T08:13:18.999Z", "2021-10-12T08:13:19.5Z", "", "", "", kT, kT + kSec},
      {"1634026398", "", "", "", "unix", kT, kT + kHour},
      {"12.10.2021 08:13:18", "", "1s", "", "simple", kT, kT + kSec},
      // A negative span gives a window that ends before it starts.
      {"2021-10-12T08:13:18Z", "", "-1h", "", "", kT, kT - kHour},
      // A cursor alone decides; the others are not even read.
      {"garbage", "garbage", "garbage", hour_from_t, "", kT, kT + kHour},
      {"", "", "", Marshal({kT + 7, 0}), "", kT + 7, kT + 7 + kHour},
  };
  for (const auto& c : cases) {
    auto q = history_->ParseQuery(c.start, c.end, c.timespan, c.cursor, c.format);
    ASSERT_TRUE(q) << c.start << " " << q.error().Text();
    EXPECT_EQ(Ns(q->Start), c.want_start) << c.start << " " << c.timespan;
    EXPECT_EQ(Ns(q->End), c.want_end) << c.start << " " << c.timespan;
    EXPECT_EQ(q->Cursor, c.cursor);
  }
}

TEST_F(HistoryTest, BadQueryParameters) {
  auto b64 = [](const std::string& s) { return authorization::credentials::Base64UrlEncode(s); };
  struct Case {
    std::string start, end, timespan, cursor, format;
    const Error* want;
  };
  const Case cases[] = {
      {"", "", "", "abc", "", &values::kErrBadCursorFormat},
      {"", "", "", "!!!!", "", &values::kErrBadCursorFormat},
      {"", "", "", b64("not json"), "", &values::kErrBadCursorFormat},
      {"", "", "", b64(R"({"s":1.5,"t":1})"), "", &values::kErrBadCursorFormat},
      {"", "", "", b64(R"({"s":"1"})"), "", &values::kErrBadCursorFormat},
      {"", "", "", b64(R"({"s":9223372036854775808})"), "", &values::kErrBadCursorFormat},
      // A window past the end of time.
      {"", "", "", Marshal({INT64_MAX - 10, kHour}), "", &values::kErrBadCursorFormat},
      {"2021-10-12T08:13:18", "", "", "", "", &values::kErrBadRFCTimeFormat},
      {"", "x", "", "", "rfc3339", &values::kErrBadRFCTimeFormat},
      {"1634026398", "", "", "", "iso", &values::kErrBadUnixTimeFormat},
      {"1.2.2021 10:00:00", "", "", "", "simple", &values::kErrBadSimpleTimeFormat},
      {"abc", "", "", "", "unix", &values::kErrBadUnixTimeFormat},
      // The start is checked before the timespan.
      {"x", "", "1x", "", "", &values::kErrBadRFCTimeFormat},
      {"", "", "1x", "", "", &values::kErrBadDurationFormat},
      {"", "", "1", "", "", &values::kErrBadDurationFormat},
      {"", "", "9999999999h", "", "", &values::kErrBadDurationFormat},
      // Spans that run out of the range of time.
      {"2262-04-11T00:00:00Z", "", "2000000h", "", "", &values::kErrBadRFCTimeFormat},
      {"1678-01-01T00:00:00Z", "", "-2000000h", "", "", &values::kErrBadRFCTimeFormat},
      {"1678-01-01T00:00:00Z", "2262-04-11T00:00:00Z", "", "", "", &values::kErrBadRFCTimeFormat},
  };
  for (const auto& c : cases) {
    auto q = history_->ParseQuery(c.start, c.end, c.timespan, c.cursor, c.format);
    ASSERT_FALSE(q) << c.start << " " << c.cursor << " " << c.timespan;
    EXPECT_TRUE(q.error().SameAs(*c.want))
        << c.start << " " << c.cursor << ": " << q.error().Text();
  }
}

TEST_F(HistoryTest, FindPagesWithTokensOfTheNeighbouringWindows) {
  api::ValueUpdated v;
  v.set_timestamp(kT / 1'000'000);
  v.mutable_value()->set_number_value(23);
  ASSERT_TRUE(store_->Store(5, "level", v));

  auto q = history_->ParseQuery("2021-10-12T08:13:18Z", "", "", "", "");
  ASSERT_TRUE(q);
  auto [page, st] = history_->Find(5, "level", *q, "");
  ASSERT_TRUE(st);
  EXPECT_EQ(page.Format, "rfc3339");
  EXPECT_EQ(page.ThingId, 5u);
  EXPECT_EQ(page.Amount, 1);
  ASSERT_TRUE(page.Cursor);
  EXPECT_EQ(page.Cursor->After, Marshal({kT + kHour, kHour}));
  EXPECT_EQ(page.Cursor->Before, Marshal({kT - kHour, kHour}));
  auto after = Unmarshal(page.Cursor->After);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->StartTime, kT + kHour);
  // The token's form: base64url of {"s":..,"t":..} without padding.
  EXPECT_EQ(*authorization::credentials::Base64UrlDecode(page.Cursor->Before),
            "{\"s\":" + std::to_string(kT - kHour) + ",\"t\":3600000000000}");
  EXPECT_EQ(page.Cursor->Before.find('='), std::string::npos);

  // Following "before" gives the hour before, which ends where this one starts: without the
  // sample at this one's start.
  auto before = history_->ParseQuery("", "", "", page.Cursor->Before, "unix");
  ASSERT_TRUE(before);
  auto [earlier, est] = history_->Find(5, "level", *before, "unix");
  ASSERT_TRUE(est);
  EXPECT_EQ(earlier.Amount, 0);

  auto [missing, mst] = history_->Find(5, "other", *q, "");
  EXPECT_TRUE(!mst && mst.error().Is(values::kErrPropertyNotFound));
  EXPECT_EQ(missing.Amount, 0);
  EXPECT_TRUE(missing.Items.empty());
}

TEST_F(HistoryTest, TheIntakeRecordsPropertyUpdatedEventsOnly) {
  boot::testing::LogCapture log;
  auto apply = history_->ApplyFunc(boot::NewLogger().Named("history"));
  auto event = [](::event::EventType type, const std::string& name, const std::string& payload) {
    auto e = std::make_shared<::event::Event>();
    e->set_type(type);
    e->mutable_id()->set_thingid(3);
    e->mutable_id()->set_name(name);
    e->mutable_metadata()->set_timestamp(999);
    e->set_event(payload);
    return std::shared_ptr<const ::event::Event>(e);
  };
  api::ValueUpdated v;
  v.set_timestamp(1000);
  v.mutable_value()->set_bool_value(true);
  const std::string bytes = v.SerializeAsString();
  apply({event(::event::PropertyUpdatedType, "on", bytes),
         event(::event::PropertyWroteType, "wrote", bytes),
         event(::event::ThingEventType, "thing", bytes),
         event(::event::PropertyUpdatedType, "broken", "\x0a\xff"),
         event(::event::PropertyUpdatedType, "", bytes)});

  auto got = store_->Get(3, "on", 0, INT64_MAX, 10);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->front().MeasureTS, 1000);  // the payload's time, not the event's
  EXPECT_TRUE(got->front().Value->bool_value());
  for (const char* name : {"wrote", "thing", "broken"}) {
    EXPECT_FALSE(store_->Get(3, name, 0, INT64_MAX, 10)) << name;
  }
  EXPECT_EQ(log.Count("error applying event"), 2u);

  // A deleted property loses its samples, a deleted thing all of them; the values published in
  // the same list before the deletion go with it, those after it stay.
  apply({event(::event::PropertyUpdatedType, "other", bytes),
         event(::event::PropertyDeletedType, "on", ""),
         event(::event::PropertyUpdatedType, "later", bytes)});
  EXPECT_FALSE(store_->Get(3, "on", 0, INT64_MAX, 10));
  EXPECT_EQ(store_->Get(3, "other", 0, INT64_MAX, 10)->size(), 1u);
  apply({event(::event::PropertyUpdatedType, "other", bytes),
         event(::event::ThingDeletedType, "", "")});
  for (const char* name : {"other", "later"}) {
    auto gone = store_->Get(3, name, 0, INT64_MAX, 10);
    ASSERT_FALSE(gone) << name;
    EXPECT_TRUE(gone.error().Is(values::kErrThingNotFound)) << name;
  }
  EXPECT_EQ(log.Count("error deleting history"), 0u);
}

// Windows are half-open: samples just before, at and just after the ends of the windows of a
// cursor walk are each in exactly one page, forwards and backwards, on both stores (InfluxDB with
// the private server of tools/influx-test.sh).
TEST_F(HistoryTest, ACursorWalkShowsEverySampleOnce) {
  constexpr int64_t kMs = 1'000'000;
  std::vector<std::pair<std::string, std::shared_ptr<store::HistoryDatabase>>> stores = {
      {"bolt", store_}};
  if (const char* address = std::getenv("VEYRA_TEST_INFLUX")) {
    store::InfluxSettings influx{.host = address,
                                 .user = std::getenv("VEYRA_TEST_INFLUX_USER"),
                                 .password = std::getenv("VEYRA_TEST_INFLUX_PASSWORD")};
    auto db = store::GetDB("influx", boot::NewLogger(), dir_.path().string(), influx);
    ASSERT_TRUE(db) << db.error().Text();
    stores.emplace_back("influx", std::move(*db));
  }
  // Around the whole seconds kT and kT + 1 s.
  std::vector<int64_t> times;
  for (int64_t edge : {kT, kT + kSec}) {
    for (int64_t d : {-kMs, int64_t{0}, kMs}) times.push_back((edge + d) / kMs);
  }
  struct Walk {
    int64_t start, span;
    int pages;
  };
  const Walk walks[] = {
      {kT - kSec, kSec, 3},            // ends on the whole seconds
      {kT - kSec - kMs / 2, kSec, 3},  // ends between milliseconds
      {kT - 2 * kMs, kMs, 6},          // a window per millisecond
      {kT - 2 * kMs + 1, kMs, 6},      // ends a nanosecond after the samples
      {kT - 2 * kMs - 1, kMs, 6},      // ends a nanosecond before them
  };
  for (auto& [label, db] : stores) {
    const uint64_t thing = 77;
    ASSERT_TRUE(db->Erase(thing, nullptr));  // what an earlier run left
    for (size_t i = 0; i < times.size(); ++i) {
      api::ValueUpdated v;
      v.set_timestamp(times[i]);
      v.mutable_value()->set_number_value(static_cast<double>(i));
      ASSERT_TRUE(db->Store(thing, "level", v));
    }
    ASSERT_TRUE(veyra::testing::WaitUntil([&] {
      auto all = db->Get(thing, "level", 0, INT64_MAX, 100);
      return all && all->size() == times.size();
    })) << label;
    History history(db, nullptr, 1000);
    for (const auto& walk : walks) {
      const std::string what =
          label + " from " + std::to_string(walk.start - kT) + " by " + std::to_string(walk.span);
      std::map<double, int> want;
      for (size_t i = 0; i < times.size(); ++i) {
        if (times[i] * kMs >= walk.start && times[i] * kMs < walk.start + walk.pages * walk.span) {
          want[static_cast<double>(i)] = 1;
        }
      }
      std::string cursor = Marshal({walk.start, walk.span});
      for (bool forward : {true, false}) {
        std::map<double, int> seen;
        for (int p = 0; p < walk.pages; ++p) {
          auto q = history.ParseQuery("", "", "", cursor, "unix");
          ASSERT_TRUE(q);
          auto [page, st] = history.Find(thing, "level", *q, "unix");
          ASSERT_TRUE(st) << what << ": " << st.error().Text();
          for (const auto& item : page.Items) ++seen[item.Value->number_value()];
          // The page the route sends holds the same samples.
          auto encoded = history.FindEncoded(thing, "level", *q, "unix");
          ASSERT_TRUE(encoded) << what << ": " << encoded.error().Text();
          EXPECT_EQ(nlohmann::json::parse(*(*encoded)->All())["amount"], page.Amount) << what;
          cursor = forward ? page.Cursor->After : page.Cursor->Before;
        }
        if (forward) {
          // Back from the last window: the one before the window after it.
          auto next = history.ParseQuery("", "", "", cursor, "unix");
          ASSERT_TRUE(next);
          cursor = history.EmptyPage(thing, *next, "unix").Cursor->Before;
        }
        EXPECT_EQ(seen, want) << what << (forward ? " forwards" : " backwards");
      }
    }
  }
}

}  // namespace
}  // namespace veyra::module::history::repository
