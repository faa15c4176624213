/*
 * Checks the servlet by calling its handlers directly with hand-made requests, without a socket
 * between test and handler. The embedded tree is compared with the fixture directory on disk, the
 * external mode runs on a temporary directory, and the remote mode fetches from a real server on
 * the loopback interface. Most tests go through Send, which turns a response into a plain Answer.
 */
#include "common/servlet/servlet.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/boot/logger/testing/log_capture.h"
#include "common/servlet/file_server.h"
#include "platform/http/server.h"

namespace veyra::servlet {
namespace testing {
// The files of tests/public, embedded at build time.
std::span<const EmbeddedFile> FixtureFiles();
const FileSet& Fixture() {
  // Built on first use and kept until the process ends, so the reference stays valid for every
  // handler made from it.
  static const FileSet set(FixtureFiles());
  return set;
}
}  // namespace testing
namespace {

struct Answer {
  int status;
  std::string body;
  std::string type;
  std::string location;
  std::string content_range;
};

// Runs one request to completion, so the response can be read as soon as the handler returns. The
// target may carry a query, as on a request line.
Answer Send(const http::Handler& handler, std::string_view method, std::string_view target,
            std::vector<std::pair<std::string, std::string>> headers = {}) {
  http::Request req(method, target);
  for (auto& [k, v] : headers) req.Headers().set(k, v);
  http::Response res;
  handler(req, res);
  auto header = [&](std::string_view name) {
    // Beast gives an empty view for an absent field, so a missing header shows up as "" in the
    // Answer.
    auto v = res.Headers()[boost::beast::string_view(name.data(), name.size())];
    return std::string(v.data(), v.size());
  };
  return {res.StatusToSend(), res.Body(), header("Content-Type"), header("Location"),
          header("Content-Range")};
}

std::string ReadFile(const std::filesystem::path& path) {
  // Binary mode keeps the bytes unchanged for comparison with the embedded data. A file that
  // cannot be opened reads as "".
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const std::filesystem::path kFixtureDir = std::filesystem::path(VEYRA_SERVLET_FIXTURE);

// The result is unwrapped twice: once for success and once for the optional handler inside it.
http::Handler Internal(Rewrite rewrite = nullptr) {
  auto h = New("internal", "", testing::Fixture(), std::move(rewrite), boot::Logger());
  EXPECT_TRUE(h.has_value());
  return h.value().value();
}

// A directory that exists as long as the object and is deleted with all its contents afterwards.
class TempDir {
 public:
  TempDir() {
    // The process id separates test processes running at once and the counter separates objects
    // within one process: the first ends in "-0", the next in "-1".
    path_ = std::filesystem::temp_directory_path() /
            ("servlet-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }
  void Write(const std::string& rel, const std::string& text) const {
    // Parent directories are made first, so "site/index.html" works in an empty root. An existing
    // file is overwritten, which the external test uses to change a page.
    std::filesystem::create_directories((path_ / rel).parent_path());
    std::ofstream(path_ / rel, std::ios::binary) << text;
  }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

TEST(EmbeddedSetTest, KeepsEveryByteOfEveryFile) {
  const auto& files = testing::Fixture().Files();
  std::vector<std::string> paths;
  for (const auto& f : files) {
    paths.emplace_back(f.path);
    EXPECT_EQ(f.data, ReadFile(kFixtureDir / f.path)) << f.path;
  }
  // Comparing the whole list also catches an extra file, a missing one or a changed order, which
  // the byte comparison above would not.
  EXPECT_EQ(paths,
            (std::vector<std::string>{"css/app.css", "data.bin", "docs/index.html", "index.html"}));
}

TEST(FileServerTest, ServesTheTreeLikeAStaticFileServer) {
  http::Handler h = Internal();
  const std::string index = ReadFile(kFixtureDir / "index.html");
  const std::string bin = ReadFile(kFixtureDir / "data.bin");
  // An empty body or type is left unchecked, but the location is compared in every case, so an
  // unexpected redirect fails.
  struct Case {
    std::string target;
    int status;
    std::string body;  // checked when not empty
    std::string type;
    std::string location;
  };
  // Redirects are relative to the requested path: "docs/" from "/docs" leads to "/docs/", and
  // "../app.css" from "/css/app.css/" leads to "/css/app.css". The "%61" case shows that escapes
  // are decoded before the lookup, and the last one that a malformed escape gives 400 rather than
  // 404.
  const std::vector<Case> cases = {
      {"/", 200, index, "text/html; charset=utf-8", ""},
      {"", 200, index, "text/html; charset=utf-8", ""},
      {"/index.html", 301, "", "", "./"},
      {"/index.html?lang=de", 301, "", "", "./?lang=de"},
      {"/docs/index.html", 301, "", "", "./"},
      {"/docs", 301, "", "", "docs/"},
      {"/docs/", 200, ReadFile(kFixtureDir / "docs/index.html"), "text/html; charset=utf-8", ""},
      {"/css/", 200,
       "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
       "<a href=\"app.css\">app.css</a>\n</pre>\n",
       "text/html; charset=utf-8", ""},
      {"/css/app.css", 200, ReadFile(kFixtureDir / "css/app.css"), "text/css; charset=utf-8", ""},
      {"/css/app.css/", 301, "", "", "../app.css"},
      {"/css/%61pp.css", 200, ReadFile(kFixtureDir / "css/app.css"), "text/css; charset=utf-8", ""},
      {"/./css/../css//app.css", 200, ReadFile(kFixtureDir / "css/app.css"), "", ""},
      // Sniffed: no known extension.
      {"/data.bin", 200, bin, "application/octet-stream", ""},
      {"/missing.js", 404, "404 page not found\n", "text/plain; charset=utf-8", ""},
      {"/../../../etc/passwd", 404, "", "", ""},
      {"/css/app.css%00.png", 404, "", "", ""},
      {"/bad%zzescape", 400, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Answer a = Send(h, "GET", c.target);
    EXPECT_EQ(a.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body);
    }
    if (!c.type.empty()) {
      EXPECT_EQ(a.type, c.type);
    }
    EXPECT_EQ(a.location, c.location);
  }
}

// The router registers GET alone, so HEAD is refused like the writing methods, for a directory as
// well as for a file.
TEST(FileServerTest, OnlyGetIsAnswered) {
  http::Handler h = Internal();
  for (const char* method : {"HEAD", "POST", "PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(Send(h, method, "/").status, 405);
    EXPECT_EQ(Send(h, method, "/css/app.css").status, 405);
  }
}

TEST(FileServerTest, HonoursSingleByteRanges) {
  http::Handler h = Internal();
  const std::string bin = ReadFile(kFixtureDir / "data.bin");
  const std::string size = std::to_string(bin.size());
  struct Case {
    std::string range;
    int status;
    std::string body;
    std::string content_range;
  };
  // The fixture must be longer than 250 bytes and shorter than 100000 for these cases to hold. For
  // a file of 256 bytes, "bytes=-2" would mean offsets 254 to 255, reported as "bytes
  // 254-255/256". An end beyond the file is cut to its last byte, while a start beyond it gives
  // 416.
  const std::vector<Case> cases = {
      {"bytes=0-3", 206, bin.substr(0, 4), "bytes 0-3/" + size},
      {"bytes=250-", 206, bin.substr(250),
       "bytes 250-" + std::to_string(bin.size() - 1) + "/" + size},
      {"bytes=-2", 206, bin.substr(bin.size() - 2),
       "bytes " + std::to_string(bin.size() - 2) + "-" + std::to_string(bin.size() - 1) + "/" +
           size},
      {"bytes=10-100000", 206, bin.substr(10),
       "bytes 10-" + std::to_string(bin.size() - 1) + "/" + size},
      // Several ranges: the whole file.
      {"bytes=0-1,4-5", 200, bin, ""},
      {"bytes=100000-", 416, "", "bytes */" + size},
      {"bytes=5-2", 416, "", "bytes */" + size},
      {"lines=1-2", 416, "", "bytes */" + size},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    Answer a = Send(h, "GET", "/data.bin", {{"Range", c.range}});
    EXPECT_EQ(a.status, c.status);
    // The text of a 416 answer is left open; only its status and Content-Range are fixed.
    if (c.status != 416) {
      EXPECT_EQ(a.body, c.body);
    }
    EXPECT_EQ(a.content_range, c.content_range);
  }
}

TEST(FileServerTest, RewriteRunsBeforeTheLookUp) {
  // The browser front end's rule: client-side routes get the top of the tree.
  http::Handler h = Internal([](std::string& path) {
    // "/login" has no dot and becomes "", which serves the top index page. "/nothing.js" keeps its
    // path and so still ends in 404.
    if (path.rfind('.') == std::string::npos) path.clear();
  });
  EXPECT_EQ(Send(h, "GET", "/login").body, ReadFile(kFixtureDir / "index.html"));
  EXPECT_EQ(Send(h, "GET", "/things/lamp/").status, 200);
  EXPECT_EQ(Send(h, "GET", "/nothing.js").status, 404);
}

TEST(ServletNewTest, ModesAndTheirChecks) {
  boot::testing::LogCapture log;
  // The mode messages include debug ones, so the level is lowered here and set back to info
  // further down, as it is shared by later tests.
  boot::SetLevel(boot::Level::kDebug);
  boot::Logger logger = boot::Logger().Named("web");

  auto none = New("none", "", testing::Fixture(), nullptr, logger);
  // The outer value says that the call succeeded, the inner one whether there is a handler.
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  // Only the exact lower-case names are modes; the empty string is an error too, not another way
  // to write "none".
  for (const char* mode : {"Internal", "", "INTERNAL", "files"}) {
    auto bad = New(mode, "", testing::Fixture(), nullptr, logger);
    ASSERT_FALSE(bad.has_value()) << mode;
    EXPECT_EQ(bad.error().Text(), std::string("configured serve type not understood: ") + mode);
  }

  TempDir empty;
  auto no_index = New("external", empty.path().string(), testing::Fixture(), nullptr, logger);
  ASSERT_FALSE(no_index.has_value());
  EXPECT_NE(no_index.error().Text().find("index.html"), std::string::npos);

  // A built-in set without files has no index page, so the internal mode must refuse it just as
  // the external mode refuses an empty directory.
  FileSet nothing;
  EXPECT_FALSE(New("internal", "", nothing, nullptr, logger).has_value());
  boot::SetLevel(boot::Level::kInfo);

  EXPECT_TRUE(log.Contains("explicitly not serving"));
  // A log line holds the message, a tab and then the fields as JSON.
  EXPECT_TRUE(log.Contains("configured serving type unknown\t{\"value\": \"Internal\"}"));
  EXPECT_TRUE(log.Contains("no serving directory. index.html is missing\t{\"path\": \"" +
                           empty.path().string() + "\"}"));
}

TEST(ServletExternalTest, ReadsTheDirectoryAfreshAndStaysInsideIt) {
  TempDir root;
  root.Write("site/index.html", "<p>one</p>");
  // Placed beside the served directory, so a path that climbed one level would find it.
  root.Write("secret.txt", "outside");
  auto h = New("external", (root.path() / "site").string(), FileSet(), nullptr, boot::Logger());
  ASSERT_TRUE(h.has_value() && h->has_value());
  EXPECT_EQ(Send(**h, "GET", "/").body, "<p>one</p>");
  // The handler is not rebuilt after these writes, so seeing the new page and the new file proves
  // that nothing is cached between requests.
  root.Write("site/index.html", "<p>two</p>");
  root.Write("site/app.js", "x()");
  EXPECT_EQ(Send(**h, "GET", "/").body, "<p>two</p>");
  Answer js = Send(**h, "GET", "/app.js");
  EXPECT_EQ(js.body, "x()");
  EXPECT_EQ(js.type, "text/javascript; charset=utf-8");
  EXPECT_EQ(Send(**h, "GET", "/../secret.txt").status, 404);
  // The escaped dots are decoded before the path is resolved, so they must be stopped as well.
  EXPECT_EQ(Send(**h, "GET", "/%2e%2e/secret.txt").status, 404);
}

// A local web server that records the paths it is asked for.
class Upstream {
 public:
  Upstream()
      : server_(std::make_unique<http::Server>([this](http::Request& req, http::Response& res) {
          {
            // The handler runs on the server's side while the test thread may call Seen, so the
            // list is guarded. The lock ends with the inner block, before the answer is written.
            std::lock_guard lock(mu_);
            seen_.push_back(std::string(req.Method()) + " " + std::string(req.Target()));
          }
          if (req.Path() == "/missing.js") {
            res.WriteHeader(404);
            return;
          }
          res.SetHeader("Content-Type", "text/javascript");
          res.SetHeader("X-Upstream", "yes");
          res.Write("served " + req.Path());
        })) {
    // Port 0 lets the system choose a free port. It has to be read from the listener before that
    // is moved into the thread.
    auto listener = http::Listener::Open("127.0.0.1", 0);
    EXPECT_TRUE(listener.has_value());
    port_ = listener->Port();
    thread_ = std::thread([this, l = std::move(*listener)]() mutable {
      (void)server_->Serve(std::move(l));  // ends when the test closes it
    });
  }
  ~Upstream() { Stop(); }
  void Stop() {
    // The test may stop the server itself and the destructor calls this again; after the join the
    // thread is no longer joinable and the second call does nothing.
    if (!thread_.joinable()) return;
    (void)server_->Shutdown(std::chrono::seconds(5));  // connections cut at teardown are fine
    // Destroying a std::thread that is still joinable ends the process, so the join must come
    // before the members go.
    thread_.join();
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // The lock and the list are declared before the server, so they exist before its handler can run
  // and are destroyed after it.
  std::mutex mu_;
  std::vector<std::string> seen_;
  std::unique_ptr<http::Server> server_;
  uint16_t port_ = 0;
  std::thread thread_;
};

TEST(ServletRemoteTest, FetchesThePathAndAnswers502WhenTheServerIsGone) {
  Upstream up;
  boot::testing::LogCapture log;
  // The base ends in a slash on purpose: joined with "/js/app.js" it must still give a single
  // slash, and for the emptied "/login" path it is requested as it stands.
  auto h = New(
      "remote", up.Base() + "/", FileSet(),
      [](std::string& path) {
        if (path == "/login") path.clear();
      },
      boot::Logger().Named("web"), Options{.remote_timeout = std::chrono::seconds(5)});
  ASSERT_TRUE(h.has_value() && h->has_value());

  Answer a = Send(**h, "GET", "/js/app.js?v=3", {{"Cookie", "secret"}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "served /js/app.js");
  EXPECT_EQ(a.type, "text/javascript");
  EXPECT_EQ(Send(**h, "GET", "/missing.js").status, 404);
  EXPECT_EQ(Send(**h, "GET", "/login").body, "served /");
  // A path that climbs is cleaned before it is appended.
  EXPECT_EQ(Send(**h, "GET", "/a/../../../etc/passwd").body, "served /etc/passwd");
  // The requests were sent one after another, so the order is fixed. The first entry lacks "?v=3"
  // because the query is not forwarded.
  EXPECT_EQ(up.Seen(), (std::vector<std::string>{"GET /js/app.js", "GET /missing.js", "GET /",
                                                 "GET /etc/passwd"}));

  // Once the server has stopped, the next fetch fails, which must give an empty 502 and a warning
  // as the last log line.
  up.Stop();
  Answer gone = Send(**h, "GET", "/js/app.js");
  EXPECT_EQ(gone.status, 502);
  EXPECT_EQ(gone.body, "");
  auto lines = log.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("\twarn\t"), std::string::npos);
  EXPECT_NE(lines.back().find("remote request failed in servlet\t{\"error\": "), std::string::npos);
}

// A ".." at the top has no effect, and a trailing slash is lost, which is why the remote mode puts
// it back itself.
TEST(CleanPathTest, ResolvesDotsWithoutClimbingAboveTheTop) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/"},         {"/", "/"},         {"/a/b/", "/a/b"},  {"/a/./b", "/a/b"},
      {"/a/../b", "/b"}, {"/../../x", "/x"}, {"//a//b", "/a/b"}, {"/a/b/..", "/a"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(CleanPath(in), out) << in;
}

}  // namespace
}  // namespace veyra::servlet
