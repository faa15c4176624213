/*
 * Checks line encoding and identifier quoting against expected texts without any connection. Time
 * limits and status handling run against a loopback listener opened by the test itself, once
 * silent and once answering from a list of statuses. The fixture's tests talk to a real server
 * named by environment variables, mostly by writing points and reading them back, and are skipped
 * when its address is not set.
 */
#include "platform/influx/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace veyra::influx {
namespace {

TEST(InfluxLine, EscapesWhatTheProtocolAsksAndRefusesWhatItCannotCarry) {
  struct Case {
    Point point;
    std::string line;  // empty: refused
  };
  // C++ escapes lie on top of the protocol's. The key $["d\e\\,f"] has two backslashes before its
  // comma, an even number, so it is accepted and gains a third that escapes the comma. With one
  // backslash there, as in $["d\,e"], it is refused. Doubles carry up to 17 significant digits, so
  // 0.1 becomes 0.10000000000000001 and reads back as the same double.
  const Case cases[] = {
      {{"3.temp", {}, {{"$", 21.5}}, 1000}, "3.temp $=21.5 1000"},
      {{"3.a b,c=d", {}, {{"$[\"k=v, w\"]", true}}, 1}, "3.a\\ b\\,c=d $[\"k\\=v\\,\\ w\"]=true 1"},
      {{"m", {{"t k", "v,1"}}, {{"f", std::string("say \"hi\" \\o/")}}, 2},
       "m,t\\ k=v\\,1 f=\"say \\\"hi\\\" \\\\o/\" 2"},
      {{"m", {}, {{"a", 0.1}, {"b", false}, {"c", 1e300}}, 3},
       "m a=0.10000000000000001,b=false,c=1.0000000000000001e+300 3"},
      // A backslash stands for itself. Before a character that takes an escape the server
      // cannot read it back: in a measurement name never, in a key only in pairs.
      {{"3.a\\b\\\\c", {}, {{"$[\"d\\e\\\\,f\"]", 1.0}}, 1}, "3.a\\b\\\\c $[\"d\\e\\\\\\,f\"]=1 1"},
      {{"3.a\\,b", {}, {{"$", 1.0}}, 1}, ""},
      {{"3.a\\ b", {}, {{"$", 1.0}}, 1}, ""},
      {{"3.a\\\"b", {}, {{"$", 1.0}}, 1}, ""},
      {{"3.x", {}, {{"$[\"d\\\"]", 1.0}}, 1}, "3.x $[\"d\\\\\"]=1 1"},
      {{"3.end\\", {}, {{"$", 1.0}}, 1}, ""},
      {{"3.x", {}, {{"$[\"d\\,e\"]", 1.0}}, 1}, ""},
      {{"m", {}, {}, 1}, ""},
      {{"line\nbreak", {}, {{"f", 1.0}}, 1}, ""},
      {{"m", {}, {{"f\r", 1.0}}, 1}, ""},
      {{"m", {}, {{"f", std::nan("")}}, 1}, ""},
  };
  for (const auto& c : cases) {
    auto line = Line(c.point);
    // An accepted point has at least one field, so its line cannot be empty and the empty text is
    // free to mark a refusal.
    if (c.line.empty()) {
      EXPECT_FALSE(line) << c.point.measurement;
    } else {
      ASSERT_TRUE(line) << line.error().Text();
      EXPECT_EQ(*line, c.line);
    }
  }
  // Here a lone backslash is doubled, while the line protocol leaves it as it is in a measurement
  // name.
  EXPECT_EQ(QuoteIdentifier("3.a\"b\\c"), "\"3.a\\\"b\\\\c\"");
}

TEST(InfluxClient, RefusesAddressesThatAreNotHttp) {
  for (const char* address : {"ftp://127.0.0.1:8086", "127.0.0.1:8086", "", "http://"}) {
    EXPECT_FALSE(Client::New({.address = address})) << address;
  }
  EXPECT_TRUE(Client::New({.address = "https://127.0.0.1:8086/"}));
}

// A loopback listener (its descriptor) and its address.
std::pair<int, std::string> Listener() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port makes bind choose a free one, which getsockname reads back below, so tests
  // running side by side do not collide.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // EXPECT, because ASSERT needs a function that returns void.
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // From here the kernel completes connections by itself, so a client can connect and send
  // although nobody calls accept.
  EXPECT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return {fd, "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port))};
}

TEST(InfluxClient, ARequestEndsWithItsTimeLimit) {
  // A listener that never answers.
  auto [fd, address] = Listener();
  auto client = Client::New({address, "", "", std::chrono::milliseconds(300)});
  ASSERT_TRUE(client);
  auto start = std::chrono::steady_clock::now();
  auto query = (*client)->Query("SHOW DATABASES");
  ASSERT_FALSE(query);
  EXPECT_TRUE(query.error().Is(kErrNoAnswer)) << query.error().Text();
  // Five seconds is also the default limit in Options, so a client that ignored the 300 ms would
  // fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  close(fd);
}

// An answer from 500 up says the server cannot serve now, as no answer does: the request may be
// made again. One below it is a refusal with the server's text.
TEST(InfluxClient, AnAnswerFrom500UpIsNoAnswer) {
  auto [fd, address] = Listener();
  // Answers each request with the next status, after reading its head and body.
  const int statuses[] = {503, 503, 400};
  // Serves one connection per status, in order: write, query, write. The list must be as long as
  // the number of requests made below, since the thread ends only after its last accept and join
  // waits for it.
  std::thread server([&] {
    for (int status : statuses) {
      int c = accept(fd, nullptr, nullptr);
      if (c < 0) return;
      std::string in;
      char buf[4096];
      size_t head = std::string::npos, want = 0;
      // Reads the head, then as many body bytes as Content-Length names: with the blank line found
      // at 120 and a length of 12, until 136 bytes are in. Without that header the body counts as
      // empty. Closing a socket with unread input can reset the connection and lose the answer, so
      // the request is read to its end first.
      while (head == std::string::npos || in.size() < head + 4 + want) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
        head = in.find("\r\n\r\n");
        auto at = in.find("Content-Length: ");
        if (at != std::string::npos) want = std::stoul(in.substr(at + 16));
      }
      const std::string body = "{\"error\":\"busy " + std::to_string(status) + "\"}";
      const std::string out =
          "HTTP/1.1 " + std::to_string(status) +
          " X\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
          body;
      (void)!write(c, out.data(), out.size());
      close(c);
    }
  });
  auto client = Client::New({address, "", "", std::chrono::seconds(10)});
  ASSERT_TRUE(client);
  auto written = (*client)->Write("db", "ms", {Point{"m", {}, {{"$", 1.0}}, 1}});
  auto queried = (*client)->Query("SHOW DATABASES");
  auto refused = (*client)->Write("db", "ms", {Point{"m", {}, {{"$", 1.0}}, 1}});
  // Joined before the results are checked, because a failed ASSERT leaves the test and destroying
  // a joinable thread ends the process. The listener is closed only once the thread no longer uses
  // it.
  server.join();
  close(fd);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().Is(kErrNoAnswer));
  // The error keeps the server's text even though it counts as kErrNoAnswer.
  EXPECT_EQ(written.error().Text(), "busy 503");
  ASSERT_FALSE(queried);
  EXPECT_TRUE(queried.error().Is(kErrNoAnswer));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().Is(kErrNoAnswer));
  EXPECT_EQ(refused.error().Text(), "busy 400");
}

// Against the private server of tools/influx-test.sh (authentication on).
class InfluxServer : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* address = std::getenv("VEYRA_TEST_INFLUX");
    // A skip or a failed ASSERT in SetUp keeps the test body from running, so the tests use
    // client_ without checking it.
    if (!address) GTEST_SKIP() << "VEYRA_TEST_INFLUX not set";
    options_.address = address;
    options_.user = std::getenv("VEYRA_TEST_INFLUX_USER");
    options_.password = std::getenv("VEYRA_TEST_INFLUX_PASSWORD");
    auto client = Client::New(options_);
    ASSERT_TRUE(client);
    client_ = std::move(*client);
  }
  // Kept so that a test can build a second client that differs in one setting.
  Options options_;
  std::unique_ptr<Client> client_;
};

TEST_F(InfluxServer, PointsWrittenReadBackWithTheirOddNames) {
  // Creating a database that exists is no error, and points with the same measurement and time
  // overwrite the old ones, so the test can run again on the same storage.
  ASSERT_TRUE(client_->Query("CREATE DATABASE " + QuoteIdentifier("client_test")));
  // Backslashes alone, doubled, and beside the characters the protocol escapes.
  for (const std::string name : {"7.a\\b", "7.a\\\\b", "7.\\a, b\\c", "7.\"q\"\\x"}) {
    ASSERT_TRUE(client_->Write("client_test", "ms", {Point{name, {}, {{"$", 1.0}}, 1000}})) << name;
    auto read = client_->Query("SELECT * FROM " + QuoteIdentifier(name), "client_test");
    ASSERT_TRUE(read) << name << ": " << read.error().Text();
    ASSERT_EQ(read->front().series.size(), 1u) << name;
    EXPECT_EQ(read->front().series.front().name, name);
  }
  // One backslash alone, two before a comma, four before a blank and one before a quote: a key may
  // have only even numbers before a comma, blank or equals sign.
  const std::vector<std::string> keys = {"$[\"a\\b\"]", "$[\"c\\\\,d=e f\"]", "$[\"g\\\\\\\\ h\"]",
                                         "$[\"i\\\"]"};
  Point odd_keys{"7.keys", {}, {}, 1000};
  for (const auto& key : keys) odd_keys.fields.emplace_back(key, 1.0);
  ASSERT_TRUE(client_->Write("client_test", "ms", {odd_keys}));
  auto read = client_->Query("SELECT * FROM " + QuoteIdentifier("7.keys"), "client_test");
  ASSERT_TRUE(read) << read.error().Text();
  ASSERT_EQ(read->front().series.size(), 1u);
  auto columns = read->front().series.front().columns;
  // Both lists are sorted, so the comparison does not depend on the column order. The server adds
  // the time column itself.
  std::sort(columns.begin(), columns.end());
  auto want = keys;
  want.push_back("time");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(columns, want);
  const std::string measurement = "7.odd name,\"quoted\"";
  Point p{measurement,
          {},
          {{"$[\"a=b\"]", 1.5}, {"$[0]", std::string("x \"y\" \\z")}, {"$[1]", true}},
          1700000000123};
  ASSERT_TRUE(client_->Write("client_test", "ms", {p}));
  auto results = client_->Query("SELECT * FROM " + QuoteIdentifier(measurement), "client_test");
  ASSERT_TRUE(results) << results.error().Text();
  ASSERT_EQ(results->size(), 1u);
  ASSERT_EQ(results->front().series.size(), 1u);
  const Series& s = results->front().series.front();
  EXPECT_EQ(s.name, measurement);
  // Time comes first, then the fields in byte order, where a double quote sorts before the digits.
  EXPECT_EQ(s.columns, (std::vector<std::string>{"time", "$[\"a=b\"]", "$[0]", "$[1]"}));
  ASSERT_EQ(s.values.size(), 1u);
  EXPECT_EQ(s.values[0][0], "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(s.values[0][1], 1.5);
  EXPECT_EQ(s.values[0][2], "x \"y\" \\z");
  EXPECT_EQ(s.values[0][3], true);

  // A measurement without points: a result without series. Statements give a result each, in
  // their order; with an epoch, times are integers in its precision.
  results = client_->Query("SELECT * FROM " + QuoteIdentifier("9.none") + ";SELECT * FROM " +
                               QuoteIdentifier(measurement),
                           "client_test", {}, "ns");
  ASSERT_TRUE(results) << results.error().Text();
  ASSERT_EQ(results->size(), 2u);
  EXPECT_TRUE(results->front().series.empty());
  ASSERT_EQ(results->back().series.size(), 1u);
  // The 1700000000123 ms written above, times 1000000.
  EXPECT_EQ(results->back().series.front().values.at(0).at(0), 1700000000123000000);
  // A field of another type is refused by the server, with its text.
  Point conflict{measurement, {}, {{"$[1]", 2.0}}, 1700000000124};
  // The field was stored as a boolean one millisecond earlier, so both points fall in the same
  // shard, within which a field keeps one type.
  auto refused = client_->Write("client_test", "ms", {conflict});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("field type conflict"), std::string::npos)
      << refused.error().Text();
}

TEST_F(InfluxServer, AMissingDatabaseIsNotTakenAndSaysSo) {
  // Dropping a database that does not exist is no error, so this holds on a fresh server too.
  ASSERT_TRUE(client_->Query("DROP DATABASE " + QuoteIdentifier("client_gone")));
  auto written = client_->WriteLines("client_gone", "ms", "m $=1 1000\n");
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().Is(kErrNoDatabase)) << written.error().Text();
  EXPECT_FALSE(written.error().Is(kErrNoAnswer));
  auto read = client_->Query("SELECT * FROM m", "client_gone");
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().Is(kErrNoDatabase)) << read.error().Text();
}

TEST_F(InfluxServer, WrongCredentialsAndBadStatementsAreErrors) {
  Options wrong = options_;
  wrong.password = "wrong";
  auto bad = Client::New(wrong);
  // New does not check the credentials; the first request does.
  ASSERT_TRUE(bad);
  auto refused = (*bad)->Query("SHOW DATABASES");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "authorization failed");
  auto parse = client_->Query("SELEKT 1");
  ASSERT_FALSE(parse);
  EXPECT_NE(parse.error().Text().find("error parsing query"), std::string::npos)
      << parse.error().Text();
}

}  // namespace
}  // namespace veyra::influx
