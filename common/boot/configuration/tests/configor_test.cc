/*
 * Runs the configuration loader end to end against real files in a scratch directory, an in-memory
 * environment and made-up command lines. A load pours defaults, files, variables and flags, in
 * that order, into one record through a layout tree that holds pointers to the record's fields.
 * The tests then check three results: the record, the returned error text and the captured log
 * lines. Fixture helpers reset the record before a load, while the files, variables and log
 * persist within a test, so successive loads build on one another unless a test clears them. Cases
 * in which the process ends run in death tests that match its standard error.
 */
#include "common/boot/configuration/configor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/boot/logger/testing/log_capture.h"

namespace veyra::configuration {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using boot::testing::LinesToStderr;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A small record with one key of every type and every attribute.
struct Record {
  struct {
    std::string Name;
    std::string Password;
    int64_t Size = 0;
    Duration Timeout{};
  } Db;
  struct {
    bool Debug = false;
    uint16_t Port = 0;
    UrlValue BaseUrl;
    std::string Address;
    std::string Mode;
    AddressList Allow;  // ranges
    AddressList Peers;  // addresses
  } App;
};

// Binds the keys to the fields of r by address, so r must stay alive and in place for as long as
// the returned tree is used. The unnamed outer section adds nothing to a path: the Size key is
// db.size in a file and Configor_Db_Size as a variable. An empty flag text asks for a name derived
// from the path, such as app.port, while "debug" is used as given. Size admits 0 besides its range
// because zero_means gives zero a meaning.
Node Layout(Record& r) {
  return Section(
      "",
      {
          Section(
              "Db",
              {
                  Key("Name", &r.Db.Name, {.required = true}),
                  Key("Password", &r.Db.Password, {.secret = true}),
                  Key("Size", &r.Db.Size,
                      {.default_text = "587", .range = {{"1", "65535"}}, .zero_means = "none"}),
                  Key("Timeout", &r.Db.Timeout, {.default_text = "1m", .range = {{"1s", "24h"}}}),
              }),
          Section("App",
                  {
                      Key("Debug", &r.App.Debug, {.flag = "debug", .flag_usage = "debug mode"}),
                      Key("Port", &r.App.Port,
                          {.default_text = "1", .flag = "", .flag_usage = "the port"}),
                      Key("BaseUrl", &r.App.BaseUrl),
                      Key("Address", &r.App.Address, {.flag = "", .flag_usage = "an address"}),
                      Key("Mode", &r.App.Mode, {.default_text = "a", .choices = {"a", "b"}}),
                      Key("Allow", &r.App.Allow, {.address_ranges = true}),
                      Key("Peers", &r.App.Peers),
                  }),
      });
}

// Gives each test its own working directory, variables and log. The working directory belongs to
// the whole process, so tests of this fixture can't run at the same time in threads of one
// process.
class ConfigorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_dir_ = fs::current_path();
    // The process id and the test name keep test programs that run side by side out of each
    // other's files.
    dir_ = fs::temp_directory_path() /
           ("configor_test." + std::to_string(::getpid()) + "." +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was cut short may have left a directory of the same name, whose files would
    // otherwise be found by the loader.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The tests name their files relatively, as in "config.yml", so the process has to stand in
    // the scratch directory.
    fs::current_path(dir_);
    env_["Configor_Db_Name"] = "db";  // the required key, so that loads succeed by default
  }
  void TearDown() override {
    // Step out first, so that the process isn't left in a directory that no longer exists.
    fs::current_path(old_dir_);
    fs::remove_all(dir_);
  }

  // Replaces the whole file and creates its directory when the name has one:
  // "conf.d/settings.development" creates conf.d, while "config.yml" has an empty parent and falls
  // back to ".".
  void Write(const std::string& name, const std::string& text) {
    fs::create_directories(fs::path(name).parent_path().empty() ? "."
                                                                : fs::path(name).parent_path());
    // The temporary stream closes at the end of this statement, so the text is on disk before a
    // following load opens the file.
    std::ofstream(name) << text;
  }

  // Builds a loader from the fixture's current state. Changes to program_ or silent_ take effect
  // with the next call, as does the argument list, which excludes the program name.
  Configor Make(std::vector<std::string> args = {}) {
    Config config;
    // The program name goes first, as in argv. It also matters for the result: a name ending in
    // _test or .test selects the test environment.
    config.Args = {program_};
    config.Args.insert(config.Args.end(), args.begin(), args.end());
    // Looks the name up at call time in env_, so the real environment can't influence a test. A
    // missing variable reads as an empty text, which makes unset and empty the same to the loader.
    config.Getenv = [this](const std::string& name) {
      auto it = env_.find(name);
      return it == env_.end() ? std::string() : it->second;
    };
    config.Silent = silent_;
    return Configor::New(std::move(config));
  }

  Status Load(std::vector<std::string> args = {}, std::vector<std::string> files = {"config.yml"}) {
    // Start from a blank record, or values from an earlier load would pass for results of this
    // one. Assigning in place keeps the addresses that Layout hands out valid.
    record_ = Record{};
    return Make(std::move(args)).Load(Layout(record_), files);
  }

  // An empty result means success, so comparing with "" checks that a load went through and prints
  // the error if it didn't.
  std::string ErrorOf(const Status& status) { return status ? "" : status.error().Text(); }

  // The lines logged so far, without their time stamps ("dd.mm.yyyy hh:mm:ss\t").
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    // The stamp has 10 characters of date, a space, 8 of time and a tab: 20 in all. What is left
    // starts with the level, as in "warn\tFailed to find". A shorter line would make substr throw.
    for (const auto& l : log_.Lines()) out.push_back(l.substr(20));
    return out;
  }

  // Matches anywhere in the stripped line, so a level is best asked for with its tab, as "warn\t",
  // to keep it apart from the word in a message.
  std::vector<std::string> LinesWith(std::string_view part) const {
    std::vector<std::string> out;
    for (const auto& l : Lines()) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }

  fs::path old_dir_, dir_;
  std::map<std::string, std::string> env_;
  std::string program_ = "/usr/bin/veyra";
  bool silent_ = false;
  Record record_;
  boot::testing::LogCapture log_;
};

TEST(CommandLineTest, SplitsArgumentsIntoTheParameterTable) {
  const struct {
    std::vector<std::string> args;
    std::map<std::string, std::string> expected;  // name -> value
  } cases[] = {
      {{"debug", "-debug", "--debug"}, {{"debug", ""}}},
      {{"--apiport=8080"}, {{"apiport", "8080"}}},
      {{"-a=b=c"}, {{"a", "b"}}},                  // a third part is dropped
      {{"-p=1", "-p=2"}, {{"p", "2"}}},            // a later repeat wins
      {{"-x="}, {{"x", ""}}},                      // an empty value
      {{"-Debug"}, {{"Debug", ""}}},               // case is kept
      {{"-test.v", "--test.run=X", "^Run$"}, {}},  // test runner arguments
      {{"^Run"}, {{"^Run", ""}}},                  // needs both anchors
      {{"debug--"}, {{"debug", ""}}},              // trailing dashes go too
  };
  for (const auto& c : cases) {
    // The parser skips the first element as the program name; "prog" appears in none of the
    // expected tables.
    std::vector<std::string> args = {"prog"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const FlagTable table = ParseCommandLine(args);
    std::map<std::string, std::string> got;
    for (const auto& [name, flag] : table) {
      // Parsing marks an entry as given but leaves Processed unset.
      EXPECT_TRUE(flag.Used);
      EXPECT_FALSE(flag.Processed);
      // The table holds the same empty value for "-x=" and "-x", so code that reads it can't tell
      // a blank value from a missing one.
      got[name] = flag.Value;
    }
    EXPECT_EQ(got, c.expected) << ::testing::PrintToString(c.args);
  }
}

// Files and variables written in one step stay for the next, so every load reads all the sources
// added so far. The program name isn't that of a test, which makes development the environment and
// config.development.yml its file.
TEST_F(ConfigorTest, LaterSourcesOverrideEarlierOnesKeyByKey) {
  // Each step adds one source on top of the previous ones; App.Port shows who won.
  EXPECT_TRUE(Load());
  EXPECT_EQ(record_.App.Port, 1);  // default
  Write("config.yml", "app:\n  port: 2\ndb:\n  size: 10\n");
  EXPECT_TRUE(Load());
  EXPECT_EQ(record_.App.Port, 2);
  EXPECT_EQ(record_.Db.Size, 10);
  Write("config.development.yml", "app:\n  port: 3\n");
  EXPECT_TRUE(Load());
  EXPECT_EQ(record_.App.Port, 3);
  EXPECT_EQ(record_.Db.Size, 10);  // absent from the environment file: kept
  env_["CONFIGOR_APP_PORT"] = "4";
  EXPECT_TRUE(Load());
  EXPECT_EQ(record_.App.Port, 4);
  EXPECT_TRUE(Load({"-app.port=5"}));
  EXPECT_EQ(record_.App.Port, 5);
  // No source mentions the timeout, so its default is still in place after all the overrides.
  EXPECT_EQ(record_.Db.Timeout, 1min);
}

// Checks which files are read and in which order. The environment comes from CONFIGOR_ENV if set,
// else from the program name. The example file is a fallback: it is read with a warning when it
// stands alone, and left unread when config.yml and the environment file exist.
TEST_F(ConfigorTest, FileSearch) {
  const struct {
    std::string name;
    std::vector<std::string> present;
    std::map<std::string, std::string> env;
    std::string program;
    std::vector<std::string> expect_read;
    std::vector<std::string> expect_warn;
  } cases[] = {
      {"nothing", {}, {}, "", {}, {"Failed to find configuration config.yml"}},
      {"example only",
       {"config.example.yml"},
       {},
       "",
       {"config.example.yml"},
       {"Failed to find configuration config.yml, using example file config.example.yml"}},
      {"file and environment file",
       {"config.yml", "config.development.yml", "config.example.yml"},
       {},
       "",
       {"config.yml", "config.development.yml"},
       {}},
      {"environment file only", {"config.development.yml"}, {}, "", {"config.development.yml"}, {}},
      {"named environment",
       {"config.yml", "config.development.yml", "config.production.yml"},
       {{"CONFIGOR_ENV", "production"}},
       "",
       {"config.yml", "config.production.yml"},
       {}},
      {"test program", {"config.test.yml"}, {}, "./loader_test", {"config.test.yml"}, {}},
      {"test program by suffix", {"config.test.yml"}, {}, "/tmp/pkg.test", {"config.test.yml"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the directory takes the working directory away from under the process, so it must
    // be entered again after it is made anew.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
    // Each file gives its own name as db.name, so the record later tells which file was read last.
    for (const auto& f : c.present) Write(f, "db:\n  name: " + f + "\n");
    // This also drops the required name that SetUp put in, since a variable would override the
    // name from the files. With no file present the load therefore fails, which is why its status
    // is discarded.
    env_ = c.env;
    env_["Configor_App_Debug"] = "";
    // The lines that name the files being read are left out of the log by default; verbose mode
    // turns them on.
    env_["CONFIGOR_VERBOSE_MODE"] = "1";
    program_ = c.program.empty() ? "/usr/bin/veyra" : c.program;
    log_.Clear();
    (void)Load();  // the log lines are checked
    std::vector<std::string> read, warned;
    for (const auto& l : LinesWith("Loading configurations from file '")) {
      // Cuts out what stands between the first and the last quote: "...from file 'config.yml'..."
      // gives config.yml.
      read.push_back(l.substr(l.find('\'') + 1, l.rfind('\'') - l.find('\'') - 1));
    }
    // Drops the 5 characters of "warn\t".
    for (const auto& l : LinesWith("warn\tFailed to find")) warned.push_back(l.substr(5));
    EXPECT_EQ(read, c.expect_read);
    EXPECT_EQ(warned, c.expect_warn);
    // The last file read gave the name.
    if (!read.empty()) {
      EXPECT_EQ(record_.Db.Name, read.back());
    }
  }
}

TEST_F(ConfigorTest, FileSearchDetails) {
  // Silent mode drops the warnings; a directory is not a configuration file.
  fs::create_directories("config.yml");
  silent_ = true;
  EXPECT_TRUE(Load());
  // Nothing is logged here, which also lets the next check expect a single line without clearing
  // the log.
  EXPECT_THAT(Lines(), IsEmpty());
  silent_ = false;
  EXPECT_TRUE(Load());
  EXPECT_THAT(Lines(), ElementsAre("warn\tFailed to find configuration config.yml"));

  // Without an extension the environment goes at the end; a "." in a directory name is no
  // extension.
  Write("conf.d/settings.development", "db:\n  size: 7\n");
  // The development environment turns the name conf.d/settings into conf.d/settings.development.
  // The file without the suffix doesn't exist, and the load succeeds all the same.
  EXPECT_TRUE(Load({}, {"conf.d/settings"}));
  EXPECT_EQ(record_.Db.Size, 7);

  // Of several listed files the first is read last, so its keys win.
  Write("a.yml", "db:\n  size: 1\n");
  Write("b.yml", "db:\n  size: 2\n  password: b\n");
  EXPECT_TRUE(Load({}, {"a.yml", "b.yml"}));
  EXPECT_EQ(record_.Db.Size, 1);
  // a.yml has no password, so the one read earlier from b.yml stays: files are merged key by key,
  // not replaced as a whole.
  EXPECT_EQ(record_.Db.Password, "b");
}

TEST_F(ConfigorTest, FileKeysAreLowerCaseFieldNames) {
  Write("config.yml",
        "db:\n"
        "  Size: 9\n"     // capitals: no key
        "  unknown: x\n"  // no field: skipped
        "app:\n"
        "  baseurl: \"\"\n"  // an empty text is a URL
        "  address: '123'\n"
        "other:\n  a: 1\n");
  ASSERT_TRUE(Load());
  // The capitalised key was skipped, so the default holds and not 9.
  EXPECT_EQ(record_.Db.Size, 587);
  ASSERT_TRUE(record_.App.BaseUrl.has_value());
  EXPECT_EQ(record_.App.BaseUrl->String(), "");
  EXPECT_EQ(record_.App.Address, "123");
  // What is skipped is named, one line each, with the known name when one is close.
  EXPECT_THAT(Lines(), ElementsAre("warn\tconfig.yml line 2: unknown key db.Size, did you mean "
                                   "db.size?",
                                   "warn\tconfig.yml line 3: unknown key db.unknown",
                                   "warn\tconfig.yml line 7: unknown section other"));

  Write("config.yml", "app:\n  baseurl:\n");
  ASSERT_TRUE(Load());
  // A key with nothing after it is a YAML null and leaves the URL without a value, unlike the
  // quoted empty text above, which gives a URL that is empty.
  EXPECT_FALSE(record_.App.BaseUrl.has_value());

  // A section without keys below it is the same as one left out: its defaults hold.
  Write("config.yml", "app:\ndb:\n  size:\n");
  ASSERT_TRUE(Load());
  EXPECT_EQ(record_.App.Port, 1);
  // A blank key isn't the same as a missing one: the null overrides the default 587 with 0, which
  // passes the range check because zero has a meaning for this key.
  EXPECT_EQ(record_.Db.Size, 0);
}

// Decoding comes before the range check, and the wording shows which of them refused a value:
// "abc" is quoted as not a number, while -5 decodes and is reported bare as outside its range. A
// blank timeout becomes 0s and fails its range, whereas a size of 0 loads without a word.
TEST_F(ConfigorTest, MistakesAreNamedWithTheirKey) {
  // Each mistake, wherever it is written, names where (file and line, variable or flag), the key
  // as a file writes it and the value.
  const struct {
    std::string file;                        // config.yml
    std::map<std::string, std::string> env;  // besides the required key
    std::vector<std::string> args;           // flags
    // The start of the error; "warn\t" and the one warning line of a load that goes on; empty:
    // loads without a word.
    std::string outcome;
  } cases[] = {
      {"db:\n  size: abc\n",
       {},
       {},
       "config.yml line 2: db.size is \"abc\", not a whole number (allowed: 0 (none) or 1 to "
       "65535)"},
      {"db:\n  size: 1e400\n",
       {},
       {},
       "config.yml line 2: db.size is \"1e400\", not a whole number"},
      {"db: {size: 99999999999999999999}\n",
       {},
       {},
       "config.yml line 1: db.size is \"99999999999999999999\", not a whole number"},
      {"\napp:\n  port: 70000\n",
       {},
       {},
       "config.yml line 3: app.port is \"70000\", not a whole number from 0 to 65535"},
      {"app:\n  port: -1\n",
       {},
       {},
       "config.yml line 2: app.port is \"-1\", not a whole number from 0 to 65535"},
      {"db:\n  timeout: soon\n",
       {},
       {},
       "config.yml line 2: db.timeout is \"soon\", not a duration such as 10s, 1m or 1.5s "
       "(allowed: "
       "1s to 24h0m0s)"},
      {"app: {baseurl: 'http://h:x'}\n",
       {},
       {},
       "config.yml line 1: app.baseurl is \"http://h:x\", not a URL"},
      {"app: 5\n", {}, {}, "config.yml line 1: app is \"5\", not a section of keys"},
      {"- a\n", {}, {}, "config.yml line 1: the text is a list, not a mapping of sections"},
      {"app: {port: [\n", {}, {}, "config.yml: yaml: "},
      {"",
       {{"CONFIGOR_DB_TIMEOUT", "soon"}},
       {},
       "variable CONFIGOR_DB_TIMEOUT: db.timeout is \"soon\", not a duration"},
      {"",
       {{"Configor_App_Port", "abc"}},
       {},
       "variable Configor_App_Port: app.port is \"abc\", not a whole number from 0 to 65535"},
      {"", {{"CONFIGOR_APP_PORT", "[1"}}, {}, "variable CONFIGOR_APP_PORT: yaml: "},
      {"",
       {{"Configor_App", "debug: true\nport: x"}},
       {},
       "variable Configor_App line 2: app.port is \"x\""},
      {"", {}, {"-app.port=abc"}, "flag -app.port: app.port is \"abc\""},
      // Ranges name where the value came from.
      {"db:\n  size: -5\n",
       {},
       {},
       "config.yml line 2: db.size is -5, outside its range 0 (none) or 1 to 65535"},
      {"",
       {{"CONFIGOR_DB_SIZE", "70000"}},
       {},
       "variable CONFIGOR_DB_SIZE: db.size is 70000, outside its range 0 (none) or 1 to 65535"},
      {"db:\n  timeout: -1s\n",
       {},
       {},
       "config.yml line 2: db.timeout is -1s, outside its range 1s to 24h0m0s"},
      {"db:\n  timeout:\n", {}, {}, "config.yml line 2: db.timeout is 0s, outside its range"},
      {"db:\n  size: 0\n", {}, {}, ""},
      // Choices and address lists, from every source.
      {"app: {mode: c}\n",
       {},
       {},
       "config.yml line 1: app.mode is \"c\", not one of its choices \"a\", \"b\""},
      {"",
       {{"CONFIGOR_APP_MODE", "A"}},
       {},
       "variable CONFIGOR_APP_MODE: app.mode is \"A\", not one of its choices \"a\", \"b\""},
      {"app:\n  mode: b\n  allow: 127.0.0.0/8, ::1\n  peers: 10.0.0.1\n", {}, {}, ""},
      {"app:\n  allow: \"300.1.1.1/8\"\n",
       {},
       {},
       "config.yml line 2: app.allow: \"300.1.1.1/8\" is not an IP address or range (such as "
       "127.0.0.1, 10.0.0.0/8 or ::1)"},
      {"app: {peers: 10.0.0.0/8}\n",
       {},
       {},
       "config.yml line 1: app.peers: \"10.0.0.0/8\" is not an IP address (such as 127.0.0.1 or "
       "::1)"},
      {"",
       {{"Configor_App_Peers", "127.0.0.1, not-an-ip"}},
       {},
       "variable Configor_App_Peers: app.peers: \"not-an-ip\" is not an IP address"},
      // A yes/no variable takes what the flag takes.
      {"",
       {{"Configor_App_Debug", "maybe"}},
       {},
       "variable Configor_App_Debug: app.debug is \"maybe\", not yes or no (true, yes, on, 1; "
       "false, no, off, 0)"},
      {"", {}, {"-debug=maybe"}, "flag -debug: app.debug is \"maybe\", not yes or no"},
      // A quote never closed would take the rest of the text as its value.
      {"app:\n  address: \"abc\ndb:\n  size: 3\n",
       {},
       {},
       "config.yml line 2: yaml: the quote that opens \"abc is never closed"},
      {"app:\n  port: 1\n  address: !!str \"abc\n",
       {},
       {},
       "config.yml line 3: yaml: the quote that opens \"abc is never closed"},
      {"app:\n  address: 'it''s\n",
       {},
       {},
       "config.yml line 2: yaml: the quote that opens 'it''s is never closed"},
      {"app:\n  address: \"a\\\"b\"\n  baseurl: 'it''s'\n", {}, {}, ""},
      // Warnings: the load goes on.
      {"app:\n  port: 2\n  port: 3\n",
       {},
       {},
       "warn\tconfig.yml line 3: app.port is given twice (first on line 2); the later value "
       "counts"},
      {"app:\n  debugg: true\n",
       {},
       {},
       "warn\tconfig.yml line 2: unknown key app.debugg, did you mean app.debug?"},
      {"app:\n  BaseURL: x\n",
       {},
       {},
       "warn\tconfig.yml line 2: unknown key app.BaseURL, did you mean app.baseurl?"},
      {"ap:\n  port: 2\n",
       {},
       {},
       "warn\tconfig.yml line 1: unknown section ap, did you mean app?"},
      {"app:\n  xy: 1\n", {}, {}, "warn\tconfig.yml line 2: unknown key app.xy"},
      {"",
       {{"Configor_App", "prot: 2"}},
       {},
       "warn\tvariable Configor_App: unknown key app.prot, did you mean app.port?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + ::testing::PrintToString(c.env) + ::testing::PrintToString(c.args));
    // Written even when the case has no file text. An empty file replaces the one from the
    // previous case and avoids the warning about a missing configuration, which would spoil the
    // count of warnings.
    Write("config.yml", c.file);
    env_ = c.env;
    env_["Configor_Db_Name"] = "db";
    // The log gathers lines across loads, so it is emptied to leave just the warnings of this
    // case.
    log_.Clear();
    const std::string error = ErrorOf(Load(c.args));
    if (c.outcome.empty() || c.outcome.starts_with("warn\t")) {
      EXPECT_EQ(error, "");
      // Compares the full list, so a second warning, or one in a case that expects silence, fails
      // the test.
      EXPECT_EQ(LinesWith("warn\t"), c.outcome.empty() ? std::vector<std::string>{}
                                                       : std::vector<std::string>{c.outcome});
    } else {
      // Just the start is compared, since the expected texts may leave out the tail, such as the
      // parser's own words after "yaml: ".
      EXPECT_THAT(error, ::testing::StartsWith(c.outcome));
    }
  }
  Write("config.yml", "app:\n  port: 2\n  port: 3\n");
  ASSERT_TRUE(Load());
  EXPECT_EQ(record_.App.Port, 3);  // the later of two
  Write("config.yml", "app:\n  address: \"a\\\"b\"\n  allow: 127.0.0.0/8, ::1\n");
  ASSERT_TRUE(Load());
  // Inside double quotes a backslash escapes the quote, so it belongs to the value and doesn't end
  // it.
  EXPECT_EQ(record_.App.Address, "a\"b");
  EXPECT_THAT(record_.App.Allow.items, ElementsAre("127.0.0.0/8", "::1"));
  // The list keeps the text of an entry in items and its parsed form under the same index in
  // ranges.
  EXPECT_EQ(record_.App.Allow.ranges[0], *ParseAddressRange("127.0.0.0/8"));
}

// Shows where the line between accepted and refused values runs in a file. A port takes 65535 and
// the hexadecimal 0x1F but not 70000, and a quoted "80" is a text, not a number. A duration needs
// a unit, so 10 is refused, while "0" decodes to 0s and fails only at the range. Here 1 is no
// yes/no word, though a variable or flag accepts it.
TEST_F(ConfigorTest, ValuesThatDoNotDecodeStopTheLoad) {
  const struct {
    std::string yaml;
    std::string error_part;  // empty: accepted
  } cases[] = {
      {"db: {timeout: 10}", "db.timeout is \"10\", not a duration"},
      {"db: {timeout: 10s}", ""},
      {"db: {timeout: \"0\"}", "db.timeout is 0s, outside its range"},
      {"db: {timeout: 1h2m3.5s}", ""},
      {"app: {port: 70000}", "app.port is \"70000\", not a whole number from 0 to 65535"},
      {"app: {port: -1}", "not a whole number from 0 to 65535"},
      {"app: {port: 65535}", ""},
      {"app: {port: 0x1F}", ""},
      {"app: {port: \"80\"}", "app.port is \"80\", not a whole number"},
      {"db: {size: 1.5}", "db.size is \"1.5\", not a whole number"},
      {"db: {size: 99999999999999999999}", "not a whole number"},
      {"app: {debug: maybe}",
       "app.debug is \"maybe\", not yes or no (true, yes, on; false, no, off)"},
      {"app: {debug: 1}", "app.debug is \"1\", not yes or no"},
      {"app: {debug: on}", ""},
      {"app: {baseurl: 'http://h:x'}", "invalid port \":x\" after host"},
      {"app: {baseurl: 'http://h/%zz'}", "invalid URL escape"},
      {"app: {address: [a, b]}", "app.address is a list, not a text"},
      {"app: 5", "app is \"5\", not a section of keys"},
      {"app: {port: [", "yaml: "},
  };
  for (const auto& c : cases) {
    Write("config.yml", c.yaml + "\n");
    const Status status = Load();
    if (c.error_part.empty()) {
      EXPECT_TRUE(status) << c.yaml << ": " << ErrorOf(status);
    } else {
      EXPECT_THAT(ErrorOf(status), HasSubstr(c.error_part)) << c.yaml;
    }
  }
  // The same rules hold for variables and flags.
  fs::remove("config.yml");
  // The file had to go first: the last case left unfinished YAML in it, which would stop the load
  // before the variable is looked at.
  env_["CONFIGOR_DB_TIMEOUT"] = "10";
  EXPECT_EQ(ErrorOf(Load()),
            "variable CONFIGOR_DB_TIMEOUT: db.timeout is \"10\", not a duration such as 10s, 1m or "
            "1.5s (allowed: 1s to 24h0m0s)");
  env_.erase("CONFIGOR_DB_TIMEOUT");
  EXPECT_THAT(ErrorOf(Load({"-app.port=70000"})), HasSubstr("not a whole number from 0 to 65535"));
}

TEST_F(ConfigorTest, KeysThatNothingReadsAndAcceptedValues) {
  // A section that nothing reads while its switch is off, and a secret that must match.
  struct {
    bool Off = false;
    std::string Mode;
    int64_t Count = 0;
    std::string Pin;
  } opt;
  // This tree points into both record_ and the local opt, so it can be reused for several loads as
  // long as the two stay where they are.
  Node layout = Section("", {Section("Db", {Key("Name", &record_.Db.Name, {.required = true})}),
                             Section("Opt", {
                                                Key("Off", &opt.Off),
                                                Key("Mode", &opt.Mode, {.choices = {"a", "b"}}),
                                                Key("Count", &opt.Count, {.range = {{"1", "9"}}}),
                                            })});
  // Returns the reason why nothing reads the section, or an empty text while it is in use. It
  // looks at opt when called, so its answer reflects the switch as loaded. The index follows the
  // order above: 0 is Db, 1 is Opt.
  layout.children[1].attributes.unused = [&opt] { return opt.Off ? "opt.off is true" : ""; };
  layout.children[0].children.push_back(
      Key("Pin", &opt.Pin,
          {.secret = true,
           .accepts = [](const std::string& v) { return v.size() == 4; },
           .accepted = "four characters"}));
  // Unlike the fixture's Load, this one keeps a single layout and resets opt in place, so the
  // switch from one call doesn't carry over to the next. The required db.name still comes from the
  // variable set in SetUp.
  const auto load = [&](const std::string& file) {
    Write("config.yml", file);
    opt = {};
    log_.Clear();
    return Make().Load(layout, {"config.yml"});
  };
  EXPECT_EQ(ErrorOf(load("opt:\n  mode: c\n  count: 1\n")),
            "config.yml line 2: opt.mode is \"c\", not one of its choices \"a\", \"b\"");
  // Without zero_means a zero gets no exception, unlike db.size in Layout.
  EXPECT_EQ(ErrorOf(load("opt:\n  count: 0\n  mode: a\n")),
            "config.yml line 2: opt.count is 0, outside its range 1 to 9");
  // The same two mistakes now let the load succeed. They turn into warnings that end with the
  // reason returned by the section's unused function.
  ASSERT_TRUE(load("opt:\n  off: true\n  mode: c\n  count: 0\n"));
  EXPECT_THAT(LinesWith("warn\t"),
              ElementsAre("warn\tconfig.yml line 3: opt.mode is \"c\", not one of its choices "
                          "\"a\", \"b\"; taken, since nothing reads it while opt.off is true",
                          "warn\tconfig.yml line 4: opt.count is 0, outside its range 1 to 9; "
                          "taken, since nothing reads it while opt.off is true"));
  EXPECT_EQ(opt.Mode, "c");
  // A value the key does not accept is refused without being shown when it is a secret; empty is
  // taken as unset.
  EXPECT_EQ(ErrorOf(load("db:\n  pin: 12345\nopt: {count: 1, mode: a}\n")),
            "config.yml line 2: db.pin is ******, not four characters");
  // An empty pin has length 0, which the accepts function would refuse, so an empty value must
  // pass without that check.
  EXPECT_TRUE(load("db:\n  pin: ''\nopt: {count: 1, mode: a}\n"));
  // The unquoted number is taken as the text "1234", whose four characters satisfy the check.
  EXPECT_TRUE(load("db:\n  pin: 1234\nopt: {count: 1, mode: a}\n"));
}

TEST_F(ConfigorTest, TheFileAndItsWarningsAreBounded) {
  // A file over the bound is refused in one line, without being parsed.
  Write("config.yml", "db:\n  name: x\n" + std::string(kMaxFileBytes, '#'));
  EXPECT_EQ(ErrorOf(Load()),
            "config.yml: the file is larger than 2 MiB, more than a configuration may hold");
  // The text before the filler is 15 characters long: 4 for "db:\n", 10 for the name line and 1
  // for "#". The file is thus exactly kMaxFileBytes long, which is still allowed.
  Write("config.yml", "db:\n  name: x\n#" + std::string(kMaxFileBytes - 15, '#'));
  EXPECT_TRUE(Load());

  // Unknown keys are named up to a bound, the rest counted in one line.
  std::string file = "app:\n";
  for (int i = 0; i < 25; ++i) file += "  unknown" + std::to_string(i) + ": 1\n";
  Write("config.yml", file);
  log_.Clear();
  ASSERT_TRUE(Load());
  const auto warnings = LinesWith("warn\t");
  ASSERT_EQ(warnings.size(), 21u);
  EXPECT_EQ(warnings[19], "warn\tconfig.yml line 21: unknown key app.unknown19");
  EXPECT_EQ(warnings[20], "warn\t5 more warnings like these");
}

TEST_F(ConfigorTest, ABlankRequiredKeyIsReportedAfterEveryFlagWasRead) {
  env_.clear();
  const Status status = Load({"-debug"});
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Is(kErrRequired));
  // A missing required key is named by its path with the prefix and the capitals of the layout,
  // not in the lower-case form used for mistakes in files.
  EXPECT_EQ(status.error().Text(), "Configor.Db.Name is required, but blank");
  // The flag was applied although the load failed, so a failed load can leave the record partly
  // filled.
  EXPECT_TRUE(record_.App.Debug);
  // The options are listed all the same.
  EXPECT_EXIT(
      {
        LinesToStderr();
        (void)Load({"--help"});  // the process ends in it
      },
      ::testing::ExitedWithCode(1),
      "info\tThe following command line options are available:\n"
      ".*fatal\tError during command line parsing\n$");
}

// An empty setting means the standard prefix Configor, and "-" means no prefix at all. For each
// key the spelling of the layout is tried first and the upper-case one after it.
TEST_F(ConfigorTest, VariableNamesFollowThePrefix) {
  const struct {
    std::string prefix_setting;  // CONFIGOR_ENV_PREFIX
    std::string db_name, as_written, upper, required_error;
  } cases[] = {
      {"", "Configor_Db_Name", "Configor_App_Address", "CONFIGOR_APP_ADDRESS",
       "Configor.Db.Name is required, but blank"},
      {"X", "X_Db_Name", "X_App_Address", "X_APP_ADDRESS", "X.Db.Name is required, but blank"},
      {"-", "Db_Name", "App_Address", "APP_ADDRESS", "Db.Name is required, but blank"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix_setting);
    env_.clear();
    env_["CONFIGOR_ENV_PREFIX"] = c.prefix_setting;
    // With another prefix the standard name must have no effect. It holds a value here, so the
    // required-key error below would go missing if it were still read.
    env_["Configor_Db_Name"] = c.prefix_setting.empty() ? "" : "ignored";
    EXPECT_EQ(ErrorOf(Load()), c.required_error);
    env_[c.db_name] = "db";
    // With only the upper-case spelling set, its value counts; it stays set below to serve as the
    // fallback.
    env_[c.upper] = "second";
    ASSERT_TRUE(Load());
    EXPECT_EQ(record_.App.Address, "second");
    env_[c.as_written] = "first";
    ASSERT_TRUE(Load());
    EXPECT_EQ(record_.App.Address, "first");
    env_[c.as_written] = "";  // empty counts as unset
    ASSERT_TRUE(Load());
    EXPECT_EQ(record_.App.Address, "second");
  }
}

TEST_F(ConfigorTest, DerivedFlagNamesFollowThePrefix) {
  // The derived name drops the first element of the path: the prefix, or with "-" the section.
  env_["CONFIGOR_ENV_PREFIX"] = "-";
  env_["Db_Name"] = "db";
  // Without a prefix the path is App.Port, and dropping App leaves "port". With the prefix X it is
  // X.App.Port, and dropping X leaves "app.port".
  ASSERT_TRUE(Load({"-port=3"}));
  EXPECT_EQ(record_.App.Port, 3);
  env_["CONFIGOR_ENV_PREFIX"] = "X";
  env_["X_Db_Name"] = "db";
  ASSERT_TRUE(Load({"-app.port=4"}));
  EXPECT_EQ(record_.App.Port, 4);
}

// Walks down the order in which the environment is chosen by removing one source at a time: the
// setting, then CONFIGOR_ENV, then the program name, which gives "test" for veyra_test and
// "development" for veyra.
TEST_F(ConfigorTest, TheSettingsOverrideTheVariables) {
  env_["CONFIGOR_ENV"] = "production";
  env_["CONFIGOR_ENV_PREFIX"] = "X";
  Config config;
  config.Environment = "staging";
  config.ENVPrefix = "Mine";
  config.Args = {"/bin/veyra_test"};
  // Looking up a missing name adds it to the map with an empty value, which the loader treats as
  // unset.
  config.Getenv = [this](const std::string& name) { return env_[name]; };
  // Passes a copy, because config is changed and used again for the loaders below.
  Configor configor = Configor::New(config);
  EXPECT_EQ(configor.GetEnvironment(), "staging");
  EXPECT_EQ(configor.GetPrefix(), "Mine");
  config.Environment.clear();
  EXPECT_EQ(Configor::New(config).GetEnvironment(), "production");
  env_.erase("CONFIGOR_ENV");
  EXPECT_EQ(Configor::New(config).GetEnvironment(), "test");
  config.Args = {"/bin/veyra"};
  EXPECT_EQ(Configor::New(config).GetEnvironment(), "development");
  EXPECT_FALSE(Configor::New(config).Settings().Debug);
  env_["CONFIGOR_DEBUG_MODE"] = "x";
  env_["CONFIGOR_SILENT_MODE"] = "x";
  // The variable doesn't have to hold a yes/no word: the text "x" is enough to switch the mode on.
  EXPECT_TRUE(Configor::New(config).Settings().Debug);
  EXPECT_TRUE(Configor::New(config).Settings().Silent);
  // The three modes are separate; turning on debug and silent leaves verbose off.
  EXPECT_FALSE(Configor::New(config).Settings().Verbose);
}

TEST_F(ConfigorTest, YesNoFromVariablesAndFlags) {
  // A variable and a flag take the same words: YAML's yes/no words, 1, t, 0 and f.
  const struct {
    std::string variable;  // "" : not set
    std::vector<std::string> args;
    bool expected;
  } cases[] = {
      {"no", {}, false},
      {"yes", {}, true},
      {"1", {}, true},
      {"0", {}, false},
      {"f", {}, false},
      {"F", {}, false},
      {"false", {}, false},
      {"FALSE", {}, false},
      {"off", {}, false},
      {"T", {}, true},
      {"", {"debug"}, true},
      {"", {"-debug"}, true},
      {"", {"--debug"}, true},
      {"", {"-debug="}, true},
      {"", {"-debug=no"}, false},
      {"", {"-debug=false"}, false},
      {"", {"-debug=yes"}, true},
      {"", {"-debug=0"}, false},
      {"", {"-debug=1"}, true},
      {"yes", {"-debug=no"}, false},  // the flag comes last
  };
  for (const auto& c : cases) {
    // The cases with an empty text rely on it counting as unset, so that the flag alone decides.
    env_["Configor_App_Debug"] = c.variable;
    ASSERT_TRUE(Load(c.args)) << c.variable;
    // A flag without a value means yes, and "-debug=" is the same because the parsed table holds
    // an empty value for both.
    EXPECT_EQ(record_.App.Debug, c.expected)
        << "variable " << c.variable << " args " << ::testing::PrintToString(c.args);
  }
}

// The variable sets the port to 7, so a 7 in the table shows that the flag changed nothing. The
// address "a=b" keeps just "a", since parsing drops a third part, and "~" is YAML's null, which
// leaves the text empty.
TEST_F(ConfigorTest, FlagValues) {
  env_["CONFIGOR_APP_PORT"] = "7";
  const struct {
    std::vector<std::string> args;
    uint16_t port;
    std::string address;
  } cases[] = {
      {{"--app.port"}, 7, ""},  // no value: unchanged, no error
      {{"-app.port="}, 7, ""},        {{"-app.port=1", "-app.port=2"}, 2, ""},
      {{"-app.address=a=b"}, 7, "a"}, {{"app.address=~"}, 7, ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(Load(c.args));
    EXPECT_EQ(record_.App.Port, c.port);
    EXPECT_EQ(record_.App.Address, c.address);
  }
}

// The variable of a section holds a small YAML mapping, one key to a line, and is decoded like
// that section in a file.
TEST_F(ConfigorTest, SectionFromOneVariable) {
  env_["Configor_App"] = "port: 9\naddress: from-section\ndebug: true";
  ASSERT_TRUE(Load());
  EXPECT_EQ(record_.App.Port, 9);
  EXPECT_TRUE(record_.App.Debug);
  EXPECT_EQ(record_.App.Address, "from-section");
  env_["Configor_App_Debug"] = "false";  // the key's own variable is read after the section's
  ASSERT_TRUE(Load());
  EXPECT_FALSE(record_.App.Debug);
  // A plain text where a mapping is needed stops the load, even though the variable for the debug
  // key is still valid.
  env_["Configor_App"] = "just text";
  EXPECT_THAT(ErrorOf(Load()), HasSubstr("app is \"just text\", not a section of keys"));
}

TEST_F(ConfigorTest, RequiredKeyFailsBeforeUnclaimedParameters) {
  env_.clear();
  // An unclaimed parameter would end the process, so getting an error back at all shows that the
  // required key is checked first.
  EXPECT_EQ(ErrorOf(Load({"-bogus"})), "Configor.Db.Name is required, but blank");
  EXPECT_THAT(LinesWith("unknown"), IsEmpty());
  // A test program ignores unclaimed parameters.
  env_["Configor_Db_Name"] = "x";
  program_ = "/tmp/thing_test";
  // Leading dashes are dropped in parsing, so "help" is the same request as "--help". In a test
  // program it doesn't end the process either.
  EXPECT_TRUE(Load({"-bogus", "help"}));
}

TEST_F(ConfigorTest, ReportInDebugMode) {
  env_["CONFIGOR_DEBUG_MODE"] = "1";
  env_["Configor_Db_Password"] = "s3cret";
  env_["Configor_App_BaseUrl"] = "http://h:1/p";
  Write("config.yml", "db: {size: 3}\n");
  ASSERT_TRUE(Load());
  auto lines = Lines();
  // Debug mode logs the environment, a line per file read and the final record. There is one file
  // line, as no development file exists here.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "info\tCurrent environment: 'development'");
  EXPECT_EQ(lines[1], "info\tLoading configurations from file 'config.yml'...");
  EXPECT_EQ(lines[2],
            "info\tConfiguration:\n  {Db:{Name:db Password:****** Size:3 Timeout:1m0s} "
            "App:{Debug:false Port:1 BaseUrl:http://h:1/p Address: Mode:a Allow: Peers:}}");
  log_.Clear();
  ASSERT_FALSE(Load({"-app.port=70000"}));
  lines = Lines();
  // A failed load adds a warning with the cause and still prints the record after it, so secrets
  // have to be masked on this path as well.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2],
            "warn\tFailed to load configuration from [config.yml], got flag -app.port: app.port is "
            "\"70000\", not a whole number from 0 to 65535");
  EXPECT_THAT(lines[3], HasSubstr("Password:******"));
  EXPECT_THAT(lines[3], Not(HasSubstr("s3cret")));
}

TEST_F(ConfigorTest, UnclaimedParameterEndsTheProcess) {
  // The death test compares the output of a child process on standard error, so the log lines have
  // to be sent there. Of the two flags, debug belongs to a key and bogus to none, and one such
  // parameter is enough to end the process with code 1.
  EXPECT_EXIT(
      {
        LinesToStderr();
        (void)Load({"-bogus", "-debug"});  // the process ends in it
      },
      ::testing::ExitedWithCode(1),
      "warn\tCommand line parameter bogus unknown\n"
      ".*info\tThe following command line options are available:\n"
      ".*info\t  app.address - an address\n"
      ".*info\t  app.port - the port\n"
      ".*info\t  debug - debug mode\n"
      ".*fatal\tError during command line parsing\n$");
}

TEST_F(ConfigorTest, HelpListsTheOptionsWithoutAWarning) {
  // Without this file the warning about a missing configuration would come first, and the pattern
  // below, tied to the start of the output, would not match.
  Write("config.yml", "");
  EXPECT_EXIT(
      {
        LinesToStderr();
        (void)Load({"--help"});  // the process ends in it
      },
      ::testing::ExitedWithCode(1),
      "^[^\n]*info\tThe following command line options are available:\n"
      ".*fatal\tError during command line parsing\n$");
  // The one-letter form isn't a request for help: it is reported like any parameter that no key
  // claims.
  EXPECT_EXIT(
      {
        LinesToStderr();
        (void)Load({"-h"});  // the process ends in it
      },
      ::testing::ExitedWithCode(1), "warn\tCommand line parameter h unknown\n");
  // The list of files comes from the caller of Load, so there is no flag to name another one.
  EXPECT_EXIT(
      {
        LinesToStderr();
        (void)Load({"-config=other.yml"});  // the process ends in it
      },
      ::testing::ExitedWithCode(1), "Command line parameter config unknown\n");
}

}  // namespace
}  // namespace veyra::configuration
