// The server with many things: a fresh SQLite database gets `VEYRA_SCALE_THINGS` (100,000)
// copies of a thing of ten properties through the record layer, then one run measures the raw
// scan of those rows, the server's start, its resident memory, the list of all things, and
// single-thing reads at 64 connections next to the same with ten things.
//
// For work on one phase: VEYRA_SCALE_ONLY=start measures the starts and the resident memory
// only (no list, no rates); VEYRA_SCALE_REUSE=<dir> starts on a directory an earlier run kept
// (VEYRA_SCALE_KEEP) instead of filling a new one; VEYRA_BENCH_BINARY names another build.
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/veyra_process.h"
#include "common/database/models/transform.h"
#include "platform/sql/sql.h"

namespace veyra::bench {
namespace {

namespace verb = boost::beast::http;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The monotonic clock's time a phase begins at, for `perf record -k CLOCK_MONOTONIC` runs of
// the server to be cut by phase (`perf report --time`).
void Phase(const char* name) {
  std::printf("phase %s at %.3f\n", name, Seconds(Clock::now().time_since_epoch()));
  std::fflush(stdout);
}

// A field of /proc/<pid>/status in KB ("VmRSS", "VmHWM").
long StatusKb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

// Starts the server in `dir` and waits for it to log in; the time to its "started" line.
double StartTimed(VeyraProcess& server, const std::filesystem::path& dir) {
  Phase("start");  // it also empties stdout's buffer, which the child would write once more
  auto t0 = Clock::now();
  // A large database on a busy machine may take minutes.
  if (!server.Start(VEYRA_BINARY_PATH, dir, std::chrono::minutes(10))) {
    std::fprintf(stderr, "server did not start in %s\n", server.dir.c_str());
    server.Stop();
    std::exit(1);
  }
  // The log line is polled every 10 ms by Start; the login that follows is quick.
  return Seconds(Clock::now() - t0);
}

// The processor time the process has used so far (user and system), in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command name, which ends with the last ')': state is the first,
  // utime the 12th and stime the 13th.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 1; i <= 13 && rest >> field; ++i) {
    if (i >= 12) ticks += std::atof(field.c_str());
  }
  return ticks / double(sysconf(_SC_CLK_TCK));
}

// The targets of single-thing reads: the things of `ids` in turn, the `count` things from
// `first_id` on by id, or the things `prefix`0 to `prefix`<n - 1> by name.
std::function<std::string(int)> ByIds(const std::vector<std::string>& ids) {
  return [&ids](int i) { return "/api/v4/things/" + ids[i % ids.size()]; };
}
std::function<std::string(int)> ByNumber(uint64_t first_id, long count) {
  return
      [first_id, count](int i) { return "/api/v4/things/" + std::to_string(first_id + i % count); };
}
std::function<std::string(int)> ByName(const std::string& prefix, long n) {
  return [prefix, n](int i) { return "/api/v4/things/" + prefix + std::to_string(i % n); };
}

// The first line of /proc/loadavg.
std::string LoadAverage() {
  std::ifstream loadavg("/proc/loadavg");
  std::string load;
  std::getline(loadavg, load);
  return load;
}

// Requests per second of GET `target(i)` over `connections` connections for `span`. Also
// prints the server's processor time per request, which a busy machine disturbs less than the
// rate.
double Rate(const char* name, const VeyraProcess& server, int connections, Clock::duration span,
            const std::function<std::string(int)>& target) {
  Phase(name);
  const double cpu0 = CpuSeconds(server.pid);
  std::atomic<long> done{0};
  std::atomic<long> failed{0};
  auto end = Clock::now() + span;
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      Client client(server.port);
      for (int i = c; Clock::now() < end; i += connections) {
        if (client.Call(verb::verb::get, target(i), server.token, "") == 200) {
          done++;
        } else {
          failed++;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  if (failed > 0) std::fprintf(stderr, "%ld requests failed\n", failed.load());
  if (done > 0) {
    std::printf("%s: server processor time %.1f us per request\n", name,
                (CpuSeconds(server.pid) - cpu0) / double(done) * 1e6);
  }
  return done / Seconds(span);
}

// The raw scan: every row of the tables a thing is loaded from, every column read.
double RawScan(const std::filesystem::path& db, long* rows) {
  sqlite3* conn = nullptr;
  sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr);
  auto t0 = Clock::now();
  *rows = 0;
  size_t bytes = 0;
  for (const char* table : {"things", "properties", "property_attributes", "actions",
                            "action_items", "events", "event_items", "thing_attributes"}) {
    sqlite3_stmt* stmt = nullptr;
    std::string sql = std::string("SELECT * FROM ") + table;
    if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) continue;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      ++*rows;
      for (int i = 0, n = sqlite3_column_count(stmt); i < n; ++i) {
        const unsigned char* text = sqlite3_column_text(stmt, i);
        if (text != nullptr) bytes += std::string(reinterpret_cast<const char*>(text)).size();
      }
    }
    sqlite3_finalize(stmt);
  }
  double s = Seconds(Clock::now() - t0);
  sqlite3_close(conn);
  if (bytes == 0) std::fprintf(stderr, "raw scan read nothing\n");
  return s;
}

// The id of the thing named `name` on the running server, or 0.
uint64_t IdOf(const VeyraProcess& server, const std::string& name) {
  std::string answer;
  if (Client(server.port)
          .Call(verb::verb::get, "/api/v4/things/" + name, server.token, "", &answer) != 200) {
    return 0;
  }
  return nlohmann::json::parse(answer).at("id").get<uint64_t>();
}

// Fills the database in `dir` with `count` copies of the thing "small0" as stored, through the
// record layer; the first copy's id.
bool Fill(const std::filesystem::path& dir, long count, uint64_t* first_id) {
  // The thing every copy repeats, read back as stored.
  sql::Options options;
  options.path = (dir / "veyra.db").string();
  auto db = sql::Database::Open(options);
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().Text().c_str());
    return false;
  }
  auto t0 = Clock::now();
  auto st = (*db)->Transaction(Context::Background(), [&](sql::Tx& tx) -> Status {
    auto loaded = database::models::LoadThings(tx, "name = ?", {std::string("small0")});
    if (!loaded) return Fail(loaded.error());
    if (loaded->empty()) return Fail("no template thing");
    for (long i = 0; i < count; ++i) {
      database::models::Things row = (*loaded)[0];
      row.ID = 0;  // a new id, which the parts take
      row.Name = "thing" + std::to_string(i);
      if (auto created = database::models::CreateThing(tx, row); !created) return created;
      if (i == 0) *first_id = row.ID;
    }
    return Ok();
  });
  if (!st) {
    std::fprintf(stderr, "filling: %s\n", st.error().Text().c_str());
    return false;
  }
  db->reset();
  std::printf("filled %ld things in %.1f s\n", count, Seconds(Clock::now() - t0));
  return true;
}

// The copies an earlier run filled `db` with: how many, and the first one's id.
bool FilledThings(const std::filesystem::path& db, uint64_t* first_id, long* count) {
  sqlite3* conn = nullptr;
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(conn);
    return false;
  }
  sqlite3_stmt* stmt = nullptr;
  bool found = false;
  if (sqlite3_prepare_v2(conn,
                         "SELECT COUNT(*), (SELECT id FROM things WHERE name = 'thing0') FROM "
                         "things WHERE name LIKE 'thing%'",
                         -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    *count = sqlite3_column_int64(stmt, 0);
    *first_id = sqlite3_column_int64(stmt, 1);
    found = *count > 0 && *first_id > 0;
  }
  sqlite3_finalize(stmt);
  sqlite3_close(conn);
  return found;
}

// Only the single-thing reads, on a directory an earlier run kept: the ten small things and
// the many of the same database alternate `rounds` times in one server, so that both figures
// of a round see the same load.
int ReadsOnly(const std::filesystem::path& dir, int rounds) {
  uint64_t first_id = 0;
  long count = 0;
  if (!FilledThings(dir / "veyra.db", &first_id, &count)) {
    std::fprintf(stderr, "no filled things in %s\n", dir.c_str());
    return 1;
  }
  VeyraProcess server;
  double start = StartTimed(server, dir);
  std::printf("start: %.2f s\n", start);
  std::vector<std::string> small_ids;
  for (int t = 0; t < 10; ++t)
    small_ids.push_back(std::to_string(IdOf(server, "small" + std::to_string(t))));
  if (small_ids[0] == "0") {
    std::fprintf(stderr, "%s holds no small things of an earlier run\n", dir.c_str());
    server.Stop();
    return 1;
  }
  for (int r = 0; r < rounds; ++r) {
    double small = Rate("small by id", server, 64, 3s, ByIds(small_ids));
    double many = Rate("by id", server, 64, 3s, ByNumber(first_id, count));
    std::printf("round %d: by id %.0f/s, ten things %.0f/s: %.0f%% (load %s)\n", r, many, small,
                100 * many / small, LoadAverage().c_str());
    std::fflush(stdout);
  }
  server.Stop();
  return 0;
}

int Main() {
  const char* env = std::getenv("VEYRA_SCALE_THINGS");
  long count = env != nullptr ? std::atol(env) : 100000;
  // VEYRA_SCALE_REUSE: a directory kept by VEYRA_SCALE_KEEP instead of a new fill.
  // VEYRA_SCALE_ONLY=start: only the starts and memory; =reads (with a kept directory): only the
  // single-thing reads, VEYRA_SCALE_ROUNDS (3) times.
  const char* only = std::getenv("VEYRA_SCALE_ONLY");
  const std::string phase = only != nullptr ? only : "";
  const char* reuse = std::getenv("VEYRA_SCALE_REUSE");
  const bool reusing = reuse != nullptr && *reuse != '\0';
  if (phase == "reads") {
    if (!reusing) {
      std::fprintf(stderr, "VEYRA_SCALE_ONLY=reads needs VEYRA_SCALE_REUSE\n");
      return 1;
    }
    const char* rounds = std::getenv("VEYRA_SCALE_ROUNDS");
    return ReadsOnly(reuse, rounds != nullptr ? std::atoi(rounds) : 3);
  }
  const bool start_only = phase == "start";
  VeyraProcess server;

  // An empty database: the fixed start cost and the idle memory; then ten things of ten
  // properties and their single-thing rates.
  double empty_start = StartTimed(server, {});
  std::this_thread::sleep_for(1s);
  long empty_rss = StatusKb(server.pid, "VmRSS");
  std::filesystem::path dir = server.dir;
  std::vector<std::string> small_ids;
  // The ten things are the template of the filled ones and the rates' small case.
  for (int t = 0; t < (start_only && reusing ? 0 : 10); ++t) {
    Client c(server.port);
    std::string name = "small" + std::to_string(t);
    std::string created;
    if (c.Call(verb::verb::post, "/api/v4/things", server.token,
               R"({"name":")" + name + R"(","@type":"virtual.virtual","title":"Thing"})",
               &created) != 201) {
      std::fprintf(stderr, "creating %s failed\n", name.c_str());
      return 1;
    }
    small_ids.push_back(std::to_string(nlohmann::json::parse(created).at("id").get<uint64_t>()));
    for (int p = 0; p < 10; ++p) {
      c.Call(verb::verb::post, "/api/v4/things/" + name + "/properties?async", server.token,
             R"({"name":"p)" + std::to_string(p) +
                 R"(","type":"float64","title":"Property","unit":"°C","readOnly":false})");
    }
  }
  double small_name_rate = 0;
  double small_id_rate = 0;
  // In the order of the many things' phases below (by id, then by name): a server's later
  // phase runs with the threads its earlier ones left.
  if (!start_only) {
    small_id_rate = Rate("small by id", server, 64, 3s, ByIds(small_ids));
    small_name_rate = Rate("small by name", server, 64, 3s, ByName("small", 10));
  }

  uint64_t first_id = 0;
  if (reusing) {
    server.Remove();
    dir = reuse;
    if (!FilledThings(dir / "veyra.db", &first_id, &count)) {
      std::fprintf(stderr, "no filled things in %s\n", reuse);
      return 1;
    }
  } else {
    server.Stop();
    if (!Fill(dir, count, &first_id)) return 1;
  }

  long rows = 0;
  double scan = RawScan(dir / "veyra.db", &rows);
  double start = StartTimed(server, dir);
  std::this_thread::sleep_for(1s);
  long rss = StatusKb(server.pid, "VmRSS");

  int status = 0;
  std::string answer;
  double list_s = 0;
  long peak = 0;
  long before_list = 0;
  double id_rate = 0;
  double name_rate = 0;
  long rss_after_reads = 0;
  if (!start_only) {
    // The peak is counted from here: writing 5 to clear_refs resets VmHWM to the present size.
    std::ofstream("/proc/" + std::to_string(server.pid) + "/clear_refs") << "5";
    before_list = StatusKb(server.pid, "VmRSS");
    Phase("list");
    auto t0 = Clock::now();
    status = Client(server.port).Call(verb::verb::get, "/api/v4/things", server.token, "", &answer);
    list_s = Seconds(Clock::now() - t0);
    peak = StatusKb(server.pid, "VmHWM");

    id_rate = Rate("by id", server, 64, 3s, ByNumber(first_id, count));
    name_rate = Rate("by name", server, 64, 3s, ByName("thing", count));
    // What the single-thing reads keep (the permission check's index of things among it).
    rss_after_reads = StatusKb(server.pid, "VmRSS");
  }
  // VEYRA_SCALE_KEEP keeps the filled directory for profiling the server on it; a reused one
  // stays anyway.
  if (reusing || std::getenv("VEYRA_SCALE_KEEP") != nullptr) {
    server.Stop();
    std::printf("kept %s\n", server.dir.c_str());
  } else {
    server.Remove();
  }

  std::printf("load average: %s\n", LoadAverage().c_str());
  std::printf("raw scan: %ld rows in %.2f s\n", rows, scan);
  std::printf("start: empty %.2f s, %ld things %.2f s (goal <= %.2f s)\n", empty_start, count,
              start, 3 * scan + empty_start);
  std::printf("resident: empty %ld KB, %ld things %ld KB: %.2f KB per thing (goal <= 4)\n",
              empty_rss, count, rss, double(rss - empty_rss) / count);
  if (start_only) return 0;
  std::printf("resident after the single-thing reads: %ld KB (%.2f KB per thing)\n",
              rss_after_reads, double(rss_after_reads - empty_rss) / count);
  std::printf(
      "list: status %d, %.1f MB in %.2f s = %.1f MB/s (goal >= 50), peak %.1f MB above "
      "the idle server (goal < 100)\n",
      status, answer.size() / 1e6, list_s, answer.size() / 1e6 / list_s,
      (peak - before_list) / 1e3);
  std::printf(
      "one thing at 64 connections: by id %.0f/s (ten things: %.0f/s), by name %.0f/s "
      "(ten things: %.0f/s); goal >= 80%%\n",
      id_rate, small_id_rate, name_rate, small_name_rate);
  return 0;
}

}  // namespace
}  // namespace veyra::bench

int main() { return veyra::bench::Main(); }
