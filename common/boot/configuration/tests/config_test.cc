/*
 * Tests how the configuration record is filled from YAML files, environment variables and
 * command-line arguments, and which error or warning a bad value gives. Tests on the fixture's
 * `Load` feed the loader a made-up environment and argument list, then compare the record, the
 * error text or the captured log lines. Many of them are tables of cases in which an empty
 * expected text has a meaning of its own, stated at the table. The last test goes through the
 * process-wide record instead, which has to be reset between loads.
 */
#include "common/boot/configuration/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/boot/configuration/configor.h"
#include "common/boot/logger/testing/log_capture.h"

namespace veyra::boot {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Gives each test a directory of its own and makes it the working directory, since the
// configuration files are opened by relative name. The working directory belongs to the whole
// process, so two of these tests cannot run at once in one process; the process id and test name
// in the path keep parallel processes apart.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before the directory changes, because `TearDown` has to return to it.
    old_dir_ = fs::current_path();
    dir_ = fs::temp_directory_path() /
           ("config_test." + std::to_string(::getpid()) + "." +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same process id and test name may have left; an old
    // config.yml would otherwise be loaded.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
  }
  void TearDown() override {
    // The process-wide record outlives the fixture, so it is emptied here even though just one
    // test fills it.
    ResetConfigForTesting();
    // Leaves the directory before deleting it; otherwise the process would stand in a directory
    // that is gone and the next `SetUp` could not read its current path.
    fs::current_path(old_dir_);
    fs::remove_all(dir_);
  }

  // Loads a fresh record the way InitializeConfig does, from the given variables and arguments.
  Status Load(std::map<std::string, std::string> env, std::vector<std::string> args = {}) {
    // Defaults go only into keys that are still zero, so values left from an earlier `Load` in the
    // same test would hide them.
    cfg_ = ConfigStruct{};
    configuration::Config settings;
    // The first argument stands for the program name. It must not look like a test's name, because
    // the loader ignores the arguments of a test program (see `InitializeLoadsOnce`) and `args`
    // would have no effect.
    settings.Args = {"/opt/veyra/veyra"};
    settings.Args.insert(settings.Args.end(), args.begin(), args.end());
    // The function owns its copy of the variables, so it stays valid inside the settings. An
    // absent variable reads as empty text, which makes unset and empty the same to the loader.
    settings.Getenv = [env = std::move(env)](const std::string& name) {
      auto it = env.find(name);
      return it == env.end() ? std::string() : it->second;
    };
    // The layout holds pointers into `cfg_`, so the values land in the fixture's member. A missing
    // config.yml is no error: several tests load without writing one.
    return configuration::Configor::New(std::move(settings))
        .Load(ConfigLayout(cfg_), {"config.yml"});
  }

  // Maps success to "", so that a table can hold the expected error as one text, with "" for a
  // load that succeeds.
  static std::string ErrorOf(const Status& status) { return status ? "" : status.error().Text(); }

  fs::path old_dir_, dir_;
  // The target of each `Load`. After a failed load it may be partly filled, so tests look at it
  // only after a success.
  ConfigStruct cfg_;
  testing::LogCapture log_;
};

// The two keys without which a load fails, as `RequiredKeysInDeclarationOrder` shows. Tests of
// other keys add them so that the error they see is their own.
const std::map<std::string, std::string> kMinimal = {
    {"CONFIGOR_DATABASE_SQL_DIALECT", "sqlite3"},
    {"CONFIGOR_INTERNAL_BASEURL", "http://localhost:8080"},
};

// `insert` skips names that are already present, so a value in `more` wins over the minimal one: a
// case that sets CONFIGOR_DATABASE_SQL_DIALECT to "postgres" keeps it. Names are compared exactly,
// so another spelling of the same variable is added beside the minimal one.
std::map<std::string, std::string> MinimalWith(std::map<std::string, std::string> more) {
  more.insert(kMinimal.begin(), kMinimal.end());
  return more;
}

// Pins the whole record at once: names, nesting, declaration order and defaults. Adding, moving or
// renaming a key, or changing a default, has to be repeated in the expected text.
TEST_F(ConfigTest, RecordLayoutAndDefaults) {
  // Both passwords are given so that the description has a value to mask; neither "pw" may appear
  // in it.
  ASSERT_TRUE(Load(MinimalWith(
      {{"CONFIGOR_DATABASE_SQL_PASSWORD", "pw"}, {"CONFIGOR_MODULE_EMAIL_PASSWORD", "pw"}})));
  EXPECT_EQ(
      configuration::Describe(ConfigLayout(cfg_)),
      "{Database:{Sql:{Dialect:sqlite3 Name: Host: Port:0 User: Password:****** Path: "
      "Create:false Debug:false Timeout:{Connection:10s Transaction:1m0s}} "
      "Influx:{Host:http://localhost:8086 User: Password: Timeout:{Connection:5s} "
      "Queue:{Samples:100000 Bytes:67108864}}} "
      "Module:{Agency:{Port:0 Disable:false Timeout:{State:1m0s Work:1m0s} "
      "Download:{Host: CAFile: Timeout:30s} LogLimit:67108864} "
      "Alarming:{Disable:false HookAllow: MinRepeat:1s} "
      "AppDesigner:{Servlet:{Serving:internal ServeDir:./public} Disable:false "
      "Transaction:1m0s} "
      "AppService:{Port:0 Timeout:{Authorization:1m0s}} "
      "Authority:{Login:{EmailFailures:5 ClientFailures:20 AccountFailures:50 Window:1m0s "
      "Cooling:5m0s TrustedProxies:} "
      "Cache:{MaxAge:2s}} "
      "Bus:{Timeout:{Work:1m0s}} "
      "Commander:{Timeout:{Command:1m0s Transaction:10s}} "
      "Email:{Host: Port:587 Address: Username: Password:****** "
      "Disable:false} Gateway:{Port:0 Disable:false Timeout:{Ack:30s}} History:{Database:bolt "
      "Disable:false PageLimit:1000000} "
      "Meta:{Disable:false Servlet:{Serving:internal ServeDir:./public}} "
      "Tenants:{Disable:false} Things:{UploadLimit:5242880 Timeout:{Authorization:1m0s}} "
      "User:{Disable:false} "
      "Web:{Servlet:{Serving:internal ServeDir:./public} Disable:false} "
      "Workflow:{Engine:node Disable:false Timeout:{KillProcess:10s} Sandbox:bwrap "
      "Limits:{Memory:536870912 Processes:128 Disk:1073741824 DiskReserve:268435456} User:65534}} "
      "Registry:{Consul:{Address: IP:}} Veyra:{Ports:{Api:8080 Grpc:8081}} "
      "Internal:{Debug:false Version:false SingleTenancy:false InitialUser: "
      "InitialEmail:admin@veyra.example.com InitialPw:****** BaseUrl:http://localhost:8080 "
      "DataDir: MaxNesting:32 "
      "Timeout:{GracefulShutdown:10s Handshake:5s ReadRequest:30s Idle:2m0s WebSocketIdle:1m0s} "
      "WebSockets:{PerUser:64 PerAddress:256}}}");
  // The description is only text, so these two lines check the typed values: the default "1m0s"
  // became a duration of 60 seconds, and the URL was parsed into its parts.
  EXPECT_EQ(cfg_.Database.Sql.Timeout.Transaction, 1min);
  EXPECT_EQ(cfg_.Internal.BaseUrl->Hostname(), "localhost");
}

// When several required keys are blank, the error names the first in declaration order: with
// nothing set it is the SQL dialect, and once that is given, the base URL.
TEST_F(ConfigTest, RequiredKeysInDeclarationOrder) {
  // The prefix variable changes both the variables that are looked up and the key path in the
  // error: "X" reads X_DATABASE_SQL_DIALECT and reports X.Internal.BaseUrl, while "-" stands for
  // no prefix at all. A variable is found in the spelling of the field names as well as in
  // capitals.
  const struct {
    std::map<std::string, std::string> env;
    std::string error;
  } cases[] = {
      {{}, "Configor.Database.Sql.Dialect is required, but blank"},
      {{{"CONFIGOR_DATABASE_SQL_DIALECT", "sqlite3"}},
       "Configor.Internal.BaseUrl is required, but blank"},
      {{{"CONFIGOR_ENV_PREFIX", "X"}, {"X_DATABASE_SQL_DIALECT", "sqlite3"}},
       "X.Internal.BaseUrl is required, but blank"},
      {{{"CONFIGOR_ENV_PREFIX", "-"}, {"Database_Sql_Dialect", "sqlite3"}},
       "Internal.BaseUrl is required, but blank"},
      {{{"CONFIGOR_ENV_PREFIX", "-"},
        {"DATABASE_SQL_DIALECT", "sqlite3"},
        {"INTERNAL_BASEURL", "http://h"}},
       ""},
      // An empty URL text is a value; the variable needs YAML quotes to carry it.
      {{{"CONFIGOR_DATABASE_SQL_DIALECT", "sqlite3"}, {"CONFIGOR_INTERNAL_BASEURL", "''"}}, ""},
  };
  // The cases are loaded without the minimal variables, which would supply the very keys whose
  // absence is tested.
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf(Load(c.env)), c.error);
  }
}

// Keys in a file are matched in lower case only, so `BaseUrl` beside `baseurl` has no effect. A
// quoted empty URL counts as given and satisfies the required key.
TEST_F(ConfigTest, FileKeys) {
  // The stream is a temporary that truncates the file and closes it at the end of the statement,
  // so the text is on disk before `Load` reads it. The other tests rely on this too when they
  // rewrite config.yml.
  std::ofstream("config.yml") << "database: {sql: {dialect: sqlite3, path: ./veyra.db}}\n"
                                 "module:\n"
                                 "  appdesigner: {servlet: {servedir: ./designer}}\n"
                                 "  email: {disable: true, port: 465}\n"
                                 "veyra: {ports: {api: 8080, grpc: 8081}}\n"
                                 "internal:\n"
                                 "  baseurl: \"\"\n"
                                 "  BaseUrl: http://ignored\n"
                                 "  timeout: {gracefulshutdown: 0}\n";
  ASSERT_TRUE(Load({}));
  EXPECT_EQ(cfg_.Database.Sql.Path, "./veyra.db");
  EXPECT_EQ(cfg_.Module.AppDesigner.Servlet.ServeDir, "./designer");
  // Three sections have a servlet part with the same default; setting it for the app designer must
  // not reach the web module's.
  EXPECT_EQ(cfg_.Module.Web.Servlet.ServeDir, "./public");
  EXPECT_TRUE(cfg_.Module.Email.Disable);
  EXPECT_EQ(cfg_.Module.Email.Port, 465);
  EXPECT_EQ(cfg_.Veyra.Ports.Api, 8080);
  EXPECT_EQ(cfg_.Veyra.Ports.Grpc, 8081);
  ASSERT_TRUE(cfg_.Internal.BaseUrl.has_value());
  EXPECT_EQ(cfg_.Internal.BaseUrl->String(), "");
  // A zero written in the file stands and is not replaced by the default of 10s. Zero needs no
  // unit here, whereas a plain "10" for a duration is refused in `VariablesAndFlagsOfTheRecord`.
  EXPECT_EQ(cfg_.Internal.Timeout.GracefulShutdown, 0s);

  std::ofstream("config.yml") << "database: {sql: {dialect: sqlite3}}\n"
                                 "internal: {BaseUrl: http://x}\n";
  // With the mixed-case spelling alone the key is not found, so the load ends as if no URL had
  // been written.
  EXPECT_EQ(ErrorOf(Load({})), "Configor.Internal.BaseUrl is required, but blank");
}

// A section name with nothing below it is a YAML null. It must leave the section's keys at their
// defaults, neither clearing them nor stopping the load.
TEST_F(ConfigTest, EmptySectionsKeepTheDefaults) {
  ASSERT_TRUE(Load(kMinimal));
  // A copy, since the next `Load` resets `cfg_`. The base URL in the file below equals the minimal
  // one, so the two descriptions can match completely.
  ConfigStruct defaults = cfg_;
  std::ofstream("config.yml") << "database: {sql: {dialect: sqlite3}}\n"
                                 "internal:\n"
                                 "  baseurl: http://localhost:8080\n"
                                 "  websockets:\n"
                                 "  timeout:\n"
                                 "module:\n"
                                 "  workflow:\n"
                                 "    limits:\n"
                                 "  history:\n"
                                 "registry:\n"
                                 "veyra:\n";
  ASSERT_TRUE(Load({}));
  EXPECT_EQ(configuration::Describe(ConfigLayout(cfg_)),
            configuration::Describe(ConfigLayout(defaults)));
  EXPECT_EQ(cfg_.Module.Workflow.Engine, "node");
  EXPECT_EQ(cfg_.Veyra.Ports.Api, 8080);
  EXPECT_EQ(cfg_.Veyra.Ports.Grpc, 8081);
  // Zero is the system's choice, written as such.
  std::ofstream("config.yml") << "veyra: {ports: {api: 0}}\n";
  // The file now holds just one port, so the required keys come from the variables again.
  ASSERT_TRUE(Load(kMinimal));
  // The written 0 replaces the default 8080, while the port that the file leaves out keeps 8081.
  EXPECT_EQ(cfg_.Veyra.Ports.Api, 0);
  EXPECT_EQ(cfg_.Veyra.Ports.Grpc, 8081);
}

// Checks the limits of number, duration and port keys, the choices of text keys, the form of the
// InfluxDB URL and the items of address lists. A key added with such a limit belongs in this
// table.
TEST_F(ConfigTest, ValuesOutsideTheirRangeStopTheLoad) {
  // Several cases sit right at a limit: 1048576 bytes for the queue is accepted as the lowest
  // value, and 68719476737 is refused as one more than the highest. The wording also depends on
  // where a value fails: -1 for the e-mail port is read as a number and then found outside its
  // range, while -1 for the API port is already refused as not being a whole number from 0 to
  // 65535.
  const struct {
    const char* variable;
    const char* value;
    const char* error;  // empty: accepted
  } cases[] = {
      {"INTERNAL_MAXNESTING", "0", "internal.maxnesting is 0, outside its range 1 to 1000"},
      {"INTERNAL_MAXNESTING", "2000", "internal.maxnesting is 2000, outside its range 1 to 1000"},
      {"INTERNAL_MAXNESTING", "1000", ""},
      {"INTERNAL_WEBSOCKETS_PERUSER", "-1",
       "internal.websockets.peruser is -1, outside its range 0 (no limit) or 1 to 1000000"},
      {"INTERNAL_WEBSOCKETS_PERADDRESS", "-1",
       "internal.websockets.peraddress is -1, outside its range 0 (no limit) or 1 to 1000000"},
      {"INTERNAL_WEBSOCKETS_PERUSER", "0", ""},
      {"INTERNAL_TIMEOUT_HANDSHAKE", "0s",
       "internal.timeout.handshake is 0s, outside its range 100ms to 10m0s"},
      {"INTERNAL_TIMEOUT_HANDSHAKE", "-1s", "internal.timeout.handshake is -1s"},
      {"INTERNAL_TIMEOUT_IDLE", "0s", "internal.timeout.idle is 0s"},
      {"INTERNAL_TIMEOUT_READREQUEST", "2h", "internal.timeout.readrequest is 2h0m0s"},
      {"INTERNAL_TIMEOUT_WEBSOCKETIDLE", "0s", ""},
      {"INTERNAL_TIMEOUT_WEBSOCKETIDLE", "10ms", "internal.timeout.websocketidle is 10ms"},
      {"MODULE_WORKFLOW_LIMITS_DISK", "-5",
       "module.workflow.limits.disk is -5, outside its range 1048576 to 1099511627776"},
      {"MODULE_WORKFLOW_LIMITS_DISK", "10", "module.workflow.limits.disk is 10"},
      {"MODULE_WORKFLOW_LIMITS_MEMORY", "1000", "module.workflow.limits.memory is 1000"},
      {"MODULE_WORKFLOW_LIMITS_PROCESSES", "0", "module.workflow.limits.processes is 0"},
      {"MODULE_WORKFLOW_USER", "0", "module.workflow.user is 0, outside its range 1 to 4294967294"},
      {"MODULE_THINGS_UPLOADLIMIT", "0", "module.things.uploadlimit is 0"},
      {"MODULE_THINGS_TIMEOUT_AUTHORIZATION", "0s", "module.things.timeout.authorization is 0s"},
      {"MODULE_AGENCY_LOGLIMIT", "-1", "module.agency.loglimit is -1"},
      {"MODULE_ALARMING_MINREPEAT", "1ns", "module.alarming.minrepeat is 1ns"},
      {"MODULE_ALARMING_MINREPEAT", "10ms", ""},
      {"MODULE_HISTORY_PAGELIMIT", "0", "module.history.pagelimit is 0"},
      {"MODULE_GATEWAY_TIMEOUT_ACK", "0s", "module.gateway.timeout.ack is 0s"},
      {"MODULE_AUTHORITY_LOGIN_EMAILFAILURES", "-1", "module.authority.login.emailfailures is -1"},
      {"MODULE_AUTHORITY_LOGIN_EMAILFAILURES", "0", ""},
      {"MODULE_AUTHORITY_CACHE_MAXAGE", "-1s", "module.authority.cache.maxage is -1s"},
      {"DATABASE_INFLUX_QUEUE_SAMPLES", "99",
       "database.influx.queue.samples is 99, outside its range 100 to 100000000"},
      {"DATABASE_INFLUX_QUEUE_BYTES", "68719476737",
       "database.influx.queue.bytes is 68719476737, outside its range 1048576 to 68719476736"},
      {"DATABASE_INFLUX_QUEUE_BYTES", "1048576", ""},
      // A key whose out-of-range value has a meaning of its own (below 1 s counts as 1 s).
      {"MODULE_APPSERVICE_TIMEOUT_AUTHORIZATION", "0s", ""},
      {"MODULE_APPSERVICE_TIMEOUT_AUTHORIZATION", "-1s", "module.appservice.timeout.authorization"},
      // Every duration and port has a range; zero only where it means something.
      {"INTERNAL_TIMEOUT_GRACEFULSHUTDOWN", "-5s",
       "variable CONFIGOR_INTERNAL_TIMEOUT_GRACEFULSHUTDOWN: internal.timeout.gracefulshutdown is "
       "-5s, outside its range 0s to 1h0m0s"},
      {"INTERNAL_TIMEOUT_GRACEFULSHUTDOWN", "0s", ""},
      {"MODULE_AGENCY_TIMEOUT_WORK", "-1s", "module.agency.timeout.work is -1s"},
      {"MODULE_AGENCY_TIMEOUT_STATE", "0s", "module.agency.timeout.state is 0s"},
      {"MODULE_WORKFLOW_TIMEOUT_KILLPROCESS", "-1s", "module.workflow.timeout.killprocess is -1s"},
      {"MODULE_EMAIL_PORT", "-1", "module.email.port is -1, outside its range 1 to 65535"},
      {"MODULE_EMAIL_PORT", "65536", "module.email.port is 65536"},
      {"DATABASE_SQL_PORT", "-1",
       "database.sql.port is -1, outside its range 0 (none, for SQLite) or 1 to 65535"},
      {"DATABASE_SQL_PORT", "0", ""},
      {"DATABASE_SQL_TIMEOUT_CONNECTION", "0s", "database.sql.timeout.connection is 0s"},
      {"DATABASE_SQL_TIMEOUT_TRANSACTION", "-1m", "database.sql.timeout.transaction is -1m0s"},
      {"DATABASE_INFLUX_TIMEOUT_CONNECTION", "2h", "database.influx.timeout.connection is 2h0m0s"},
      {"MODULE_COMMANDER_TIMEOUT_COMMAND", "0s", "module.commander.timeout.command is 0s"},
      // Keys that nothing reads take any duration.
      {"MODULE_APPDESIGNER_TRANSACTION", "0s", ""},
      {"MODULE_APPDESIGNER_TRANSACTION", "1000h", ""},
      {"MODULE_BUS_TIMEOUT_WORK", "-1s", ""},
      {"MODULE_BUS_TIMEOUT_WORK", "1ns", ""},
      {"MODULE_COMMANDER_TIMEOUT_TRANSACTION", "-1s", ""},
      {"MODULE_COMMANDER_TIMEOUT_TRANSACTION", "0", ""},
      {"VEYRA_PORTS_API", "-1",
       "variable CONFIGOR_VEYRA_PORTS_API: veyra.ports.api is \"-1\", not a whole number from 0 "
       "to 65535"},
      {"VEYRA_PORTS_GRPC", "0", ""},
      // Keys of a choice.
      {"DATABASE_SQL_DIALECT", "postgres",
       "variable CONFIGOR_DATABASE_SQL_DIALECT: database.sql.dialect is \"postgres\", not one of "
       "its choices \"sqlite3\", \"mysql\", \"maria\", \"sqlserver\""},
      {"MODULE_HISTORY_DATABASE", "influx", ""},
      {"MODULE_HISTORY_DATABASE", "mongo", "module.history.database is \"mongo\""},
      {"MODULE_WORKFLOW_ENGINE", "python", "module.workflow.engine is \"python\""},
      {"MODULE_WORKFLOW_SANDBOX", "none", ""},
      {"MODULE_WORKFLOW_SANDBOX", "chroot", "module.workflow.sandbox is \"chroot\""},
      {"MODULE_WEB_SERVLET_SERVING", "remote", ""},
      {"MODULE_META_SERVLET_SERVING", "Internal", "module.meta.servlet.serving is \"Internal\""},
      {"MODULE_APPDESIGNER_SERVLET_SERVING", "sideways",
       "module.appdesigner.servlet.serving is \"sideways\""},
      {"DATABASE_INFLUX_HOST", "https://influx.example.com", ""},
      {"DATABASE_INFLUX_HOST", "localhost:8086",
       "variable CONFIGOR_DATABASE_INFLUX_HOST: database.influx.host is \"localhost:8086\", not a "
       "URL with a host and the scheme http or https (such as http://localhost:8086)"},
      {"DATABASE_INFLUX_HOST", "ftp://h", "database.influx.host is \"ftp://h\""},
      // Address lists.
      {"MODULE_ALARMING_HOOKALLOW", "127.0.0.0/8, ::1", ""},
      {"MODULE_ALARMING_HOOKALLOW", "300.1.1.1/8",
       "variable CONFIGOR_MODULE_ALARMING_HOOKALLOW: module.alarming.hookallow: \"300.1.1.1/8\" "
       "is not an IP address or range"},
      {"MODULE_AUTHORITY_LOGIN_TRUSTEDPROXIES", "127.0.0.1 ::1", ""},
      {"MODULE_AUTHORITY_LOGIN_TRUSTEDPROXIES", "not-an-ip",
       "module.authority.login.trustedproxies: \"not-an-ip\" is not an IP address"},
  };
  for (const auto& c : cases) {
    // The case's own pair stands before the influx pair. For MODULE_HISTORY_DATABASE both have the
    // same name, and the expected "mongo" error needs the first one to be kept.
    const std::string error =
        // With the InfluxDB store, whose keys are checked only where it is in use.
        ErrorOf(Load(MinimalWith({{std::string("CONFIGOR_") + c.variable, c.value},
                                  {"CONFIGOR_MODULE_HISTORY_DATABASE", "influx"}})));
    // Accepted values need a comparison of their own: every text contains the empty text, so
    // `HasSubstr("")` would pass on an error too.
    if (*c.error == '\0') {
      EXPECT_EQ(error, "") << c.variable << "=" << c.value;
    } else {
      // Only a part of the error is compared, so most cases can leave out the source and the
      // range; a few spell out the full text to pin its form.
      EXPECT_THAT(error, HasSubstr(c.error)) << c.variable << "=" << c.value;
    }
  }
  // In a file as well.
  std::ofstream("config.yml") << "internal: {maxnesting: 0}\n";
  // No variable sets this key, so the file's value is the one checked, and the error names the
  // file and line in place of a variable.
  EXPECT_EQ(ErrorOf(Load(kMinimal)),
            "config.yml line 1: internal.maxnesting is 0, outside its range 1 to 1000");
}

// The checks of user name, e-mail address and password run in each load, whether or not a database
// is there.
TEST_F(ConfigTest, TheFirstAdministratorIsCheckedAtTheLoad) {
  // Only a new database reads these, but a mistake stops every load, naming the key; the
  // password is not repeated.
  const struct {
    // The accepted password "secret" has exactly the 6 characters that are the least allowed.
    const char* variable;
    const char* value;
    const char* error;  // empty: loads
  } cases[] = {
      {"INTERNAL_INITIALUSER", "bad user!",
       "variable CONFIGOR_INTERNAL_INITIALUSER: internal.initialuser is \"bad user!\", not a user "
       "name (a letter, then 2 to 50 letters, digits, \"_\" or \"-\")"},
      {"INTERNAL_INITIALUSER", "operator_1", ""},
      {"INTERNAL_INITIALEMAIL", "not-an-email",
       "variable CONFIGOR_INTERNAL_INITIALEMAIL: internal.initialemail is \"not-an-email\", not an "
       "e-mail address (such as admin@veyra.example.com)"},
      {"INTERNAL_INITIALEMAIL", "ops@plant.example", ""},
      {"INTERNAL_INITIALPW", "x",
       "variable CONFIGOR_INTERNAL_INITIALPW: internal.initialpw is ******, not a password of 6 "
       "characters or more"},
      {"INTERNAL_INITIALPW", "secret", ""},
  };
  for (const auto& c : cases) {
    // The error is compared as a whole, which also proves that the refused password appears only
    // as asterisks.
    EXPECT_EQ(ErrorOf(Load(MinimalWith({{std::string("CONFIGOR_") + c.variable, c.value}}))),
              c.error)
        << c.variable;
  }
  // Left empty, the built-in ones hold.
  std::ofstream("config.yml") << "internal:\n  initialuser:\n  initialpw: ''\n";
  // The acceptance check applies only to a value that is not empty, so neither the null user name
  // nor the quoted empty password stops the load.
  ASSERT_TRUE(Load(kMinimal));
  EXPECT_EQ(cfg_.Internal.InitialUser, "");
}

// The same bad value is refused or merely reported, depending on other keys. The loader can decide
// that only once those keys have their final values, whichever source they come from.
TEST_F(ConfigTest, KeysThatNothingReadsAreWarnedAboutNotRefused) {
  // A value outside its choices or range, of a store or module not in use: one warning, taken.
  const struct {
    // A first group of cases switches the reader of the key off, and the last three leave it on.
    // With the history module disabled, even its choice of store may be wrong, and the warning
    // then names the disabling key as the reason. The app service timeout depends on the app
    // designer being disabled, not on a key of its own section.
    std::map<std::string, std::string> env;
    const char* warning;  // empty: refused
  } cases[] = {
      {{{"CONFIGOR_DATABASE_INFLUX_HOST", "influx.example:8086"}},
       "variable CONFIGOR_DATABASE_INFLUX_HOST: database.influx.host is \"influx.example:8086\", "
       "not a URL with a host and the scheme http or https (such as http://localhost:8086); taken, "
       "since nothing reads it while module.history.database is \"bolt\""},
      {{{"CONFIGOR_DATABASE_INFLUX_QUEUE_SAMPLES", "1"}, {"CONFIGOR_MODULE_HISTORY_DISABLE", "1"}},
       "variable CONFIGOR_DATABASE_INFLUX_QUEUE_SAMPLES: database.influx.queue.samples is 1, "
       "outside "
       "its range 100 to 100000000; taken, since nothing reads it while module.history.disable is "
       "true"},
      {{{"CONFIGOR_MODULE_HISTORY_DATABASE", "mongo"}, {"CONFIGOR_MODULE_HISTORY_DISABLE", "yes"}},
       "module.history.database is \"mongo\", not one of its choices \"bolt\", \"influx\"; taken, "
       "since nothing reads it while module.history.disable is true"},
      {{{"CONFIGOR_MODULE_WORKFLOW_ENGINE", "python"}, {"CONFIGOR_MODULE_WORKFLOW_DISABLE", "1"}},
       "module.workflow.engine is \"python\", not one of its choices \"node\"; taken, since "
       "nothing reads it while module.workflow.disable is true"},
      {{{"CONFIGOR_MODULE_EMAIL_PORT", "0"}, {"CONFIGOR_MODULE_EMAIL_DISABLE", "1"}},
       "module.email.port is 0"},
      {{{"CONFIGOR_MODULE_APPSERVICE_TIMEOUT_AUTHORIZATION", "-1s"},
        {"CONFIGOR_MODULE_APPDESIGNER_DISABLE", "1"}},
       "module.appservice.timeout.authorization is -1s"},
      // In use, they are refused.
      {{{"CONFIGOR_DATABASE_INFLUX_HOST", "influx.example:8086"},
        {"CONFIGOR_MODULE_HISTORY_DATABASE", "influx"}},
       ""},
      {{{"CONFIGOR_MODULE_WORKFLOW_ENGINE", "python"}}, ""},
      {{{"CONFIGOR_MODULE_EMAIL_PORT", "0"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.env));
    // The capture collects lines over the whole test, so without this the warnings of earlier
    // cases would be counted again.
    log_.Clear();
    const Status loaded = Load(MinimalWith(c.env));
    std::vector<std::string> warnings;
    for (const auto& line : log_.Lines()) {
      // Picks the warnings about unread keys by their wording and ignores whatever else the load
      // logs. The start of the line is cut off; since the match below looks for a part of the
      // text, it does not depend on the exact cut.
      if (line.find("taken, since") != std::string::npos) warnings.push_back(line.substr(25));
    }
    if (*c.warning == '\0') {
      // A refusal must come as the error alone, without a warning that claims the value was taken.
      EXPECT_FALSE(loaded);
      EXPECT_THAT(warnings, ::testing::IsEmpty());
    } else {
      EXPECT_TRUE(loaded) << ErrorOf(loaded);
      // Exactly one warning is expected, so a key that is checked twice would show up here. It has
      // to be an `ASSERT`, because the next line reads the first element.
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_THAT(warnings[0], HasSubstr(c.warning));
    }
  }
}

// Covers which source wins. A flag beats a variable: Debug set to "yes" by variable and to "no" by
// flag ends as false. Of two spellings of one variable, the one written like the field names is
// taken first, but if it is empty the one in capitals is used.
TEST_F(ConfigTest, VariablesAndFlagsOfTheRecord) {
  const struct {
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::string error_part;  // empty: loads
    // Null in the cases that expect an error; it is called only after a successful load.
    std::function<void(const ConfigStruct&)> check;
  } cases[] = {
      {{{"Configor_Internal_Debug", "no"}},
       {},
       "",
       [](auto& c) { EXPECT_FALSE(c.Internal.Debug); }},
      {{{"Configor_Internal_Debug", "yes"}},
       {"-debug=no"},
       "",
       [](auto& c) { EXPECT_FALSE(c.Internal.Debug); }},
      {{},
       {"-version", "--single-tenancy"},
       "",
       [](auto& c) {
         // A yes/no flag without a value means yes, and one dash or two make no difference.
         EXPECT_TRUE(c.Internal.Version);
         EXPECT_TRUE(c.Internal.SingleTenancy);
       }},
      {{},
       {"-apiport=1", "-apiport=2", "--grpcport", "-module.gateway.port=4840"},
       "",
       [](auto& c) {
         // When a flag is repeated the last one counts, so 1 followed by 2 gives 2.
         EXPECT_EQ(c.Veyra.Ports.Api, 2);
         EXPECT_EQ(c.Veyra.Ports.Grpc, 8081);  // no value: the default stays
         EXPECT_EQ(c.Module.Gateway.Port, 4840);
       }},
      {{},
       {"-registry.consul.address=a=b", "registry.consul.ip=10.0.0.1"},
       "",
       [](auto& c) {
         EXPECT_EQ(c.Registry.Consul.Address, "a");
         // This argument was given without a leading dash and is still read as a flag.
         EXPECT_EQ(c.Registry.Consul.IP, "10.0.0.1");
       }},
      {{{"CONFIGOR_ENV_PREFIX", "-"}},
       {"-gateway.port=1", "-consul.ip=x"},
       "",
       [](auto& c) {
         // With the prefix "-", flag names derived from the path lose their first part:
         // module.gateway.port is given as gateway.port, and registry.consul.ip as consul.ip.
         EXPECT_EQ(c.Module.Gateway.Port, 1);
         EXPECT_EQ(c.Registry.Consul.IP, "x");
       }},
      {{{"Configor_Module", "email: {disable: true}\nweb: {disable: true}"},
        {"Configor_Module_Email_Disable", "false"}},
       {},
       "",
       [](auto& c) {
         // The variable for the whole module section is a piece of YAML that disables both e-mail
         // and web. The variable of the single key is applied over it, so e-mail ends up enabled
         // and web stays disabled.
         EXPECT_FALSE(c.Module.Email.Disable);
         EXPECT_TRUE(c.Module.Web.Disable);
       }},
      {{{"Configor_Internal_DataDir", "first"}, {"CONFIGOR_INTERNAL_DATADIR", "second"}},
       {},
       "",
       [](auto& c) { EXPECT_EQ(c.Internal.DataDir, "first"); }},
      {{{"Configor_Internal_DataDir", ""}, {"CONFIGOR_INTERNAL_DATADIR", "second"}},
       {},
       "",
       [](auto& c) { EXPECT_EQ(c.Internal.DataDir, "second"); }},
      {{{"CONFIGOR_VEYRA_PORTS_API", "70000"}},
       {},
       "veyra.ports.api is \"70000\", not a whole number from 0 to 65535",
       nullptr},
      {{}, {"-apiport=70000"}, "not a whole number from 0 to 65535", nullptr},
      {{{"CONFIGOR_INTERNAL_TIMEOUT_HANDSHAKE", "10"}},
       {},
       "internal.timeout.handshake is \"10\", not a duration such as 10s, 1m or 1.5s (allowed: "
       "100ms to 10m0s)",
       nullptr},
      {{{"CONFIGOR_INTERNAL_TIMEOUT_HANDSHAKE", "10s"}},
       {},
       "",
       [](auto& c) { EXPECT_EQ(c.Internal.Timeout.Handshake, 10s); }},
      {{{"CONFIGOR_INTERNAL_BASEURL", "http://h:port"}}, {}, "invalid port", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.env) + " " + ::testing::PrintToString(c.args));
    auto env = c.env;
    // The minimal variables start with CONFIGOR_ and are not found under another prefix, so the
    // required keys are added under their bare names. These fit only the prefix "-"; a case with a
    // different prefix would need its own.
    if (env.contains("CONFIGOR_ENV_PREFIX")) {
      env["DATABASE_SQL_DIALECT"] = "sqlite3";
      env["INTERNAL_BASEURL"] = "http://h";
    }
    const Status status = Load(MinimalWith(env), c.args);
    if (c.error_part.empty()) {
      // Stops before `check` looks at a record that was not fully loaded. It leaves the whole
      // test, so later cases do not run after such a failure.
      ASSERT_TRUE(status) << ErrorOf(status);
      c.check(cfg_);
    } else {
      EXPECT_THAT(ErrorOf(status), HasSubstr(c.error_part));
    }
  }
}

using testing::LinesToStderr;

// An unknown parameter and a request for help both print the option list and end the process with
// code 1. The list is sorted by name, so it changes order when the derived names get shorter:
// agency.port then comes before apiport.
TEST_F(ConfigTest, OptionListOfTheTenParameters) {
  std::ofstream("config.yml") << "";
  // The block runs in a child process, and its standard error is matched against the pattern. The
  // log must therefore be sent there inside the block, in the child. `[^\n]*` skips what stands
  // before the level on each line, and the closing `$` allows nothing after the fatal line. The
  // second check starts with `^` instead, so that no warning may precede the list.
  EXPECT_EXIT(
      {
        LinesToStderr();
        (void)Load(kMinimal, {"-bogus"});  // the process ends in it
      },
      ::testing::ExitedWithCode(1),
      "warn\tCommand line parameter bogus unknown\n"
      "[^\n]*info\tThe following command line options are available:\n"
      "[^\n]*info\t  apiport - external port for the REST API\n"
      "[^\n]*info\t  debug - activates debug level logging\n"
      "[^\n]*info\t  grpcport - external port for the GRPC service\n"
      "[^\n]*info\t  module.agency.port - The GRPC port for the agency\n"
      "[^\n]*info\t  module.appservice.port - The GRPC port for the app service\n"
      "[^\n]*info\t  module.gateway.port - The GRPC port for the gateway\n"
      "[^\n]*info\t  registry.consul.address - consul address\n"
      "[^\n]*info\t  registry.consul.ip - base ip of the services registered to consul\n"
      "[^\n]*info\t  single-tenancy - data initialisation with or without tenant management\n"
      "[^\n]*info\t  version - prints version information and exits\n"
      "[^\n]*fatal\tError during command line parsing\n$");
  // Without a prefix the derived names lose their section.
  EXPECT_EXIT(
      {
        LinesToStderr();
        (void)Load({{"CONFIGOR_ENV_PREFIX", "-"},  // the process ends in it
                    {"DATABASE_SQL_DIALECT", "sqlite3"},
                    {"INTERNAL_BASEURL", "http://h"}},
                   {"--help"});
      },
      ::testing::ExitedWithCode(1),
      "^[^\n]*info\tThe following command line options are available:\n"
      "[^\n]*info\t  agency.port - The GRPC port for the agency\n"
      "[^\n]*info\t  apiport - external port for the REST API\n"
      "[^\n]*info\t  appservice.port - The GRPC port for the app service\n"
      "[^\n]*info\t  consul.address - consul address\n"
      "[^\n]*info\t  consul.ip - base ip of the services registered to consul\n"
      "[^\n]*info\t  debug - activates debug level logging\n"
      "[^\n]*info\t  gateway.port - The GRPC port for the gateway\n");
}

TEST_F(ConfigTest, InitializeLoadsOnce) {
  // The process's own command line and environment: this program's name marks it a test, so
  // the test runner's arguments are ignored and "config.test.yml" is the environment file.
  std::ofstream("config.yml") << "database: {sql: {dialect: sqlite3}}\n";
  // No source gives the base URL, so the load fails. The real environment is read here: a
  // CONFIGOR_INTERNAL_BASEURL set where the tests run would change the outcome.
  EXPECT_FALSE(InitializeConfig(Logger()));
  EXPECT_FALSE(ConfigLoaded());
  EXPECT_EQ(Config().Database.Sql.Dialect, "sqlite3");  // partly filled

  std::ofstream("config.test.yml") << "internal: {baseurl: 'http://h:1'}\n";
  // Empties the partly filled record, so that the second attempt starts from nothing and the
  // dialect checked later must come from config.yml again.
  ResetConfigForTesting();
  // Succeeds because the two files add up: config.yml gives the dialect and config.test.yml the
  // base URL.
  ASSERT_TRUE(InitializeConfig(Logger()));
  EXPECT_TRUE(ConfigLoaded());
  EXPECT_EQ(Config().Internal.BaseUrl->Port(), "1");

  // Loaded once: later changes of the sources do nothing.
  std::ofstream("config.yml") << "database: {sql: {dialect: mysql}}\n";
  // A mark set by hand. Another load would turn the dialect into "mysql" and lose the mark, so
  // finding both unchanged shows that the second call did not load.
  MutableConfig().Database.Sql.Debug = true;
  ASSERT_TRUE(InitializeConfig(Logger()));
  EXPECT_EQ(Config().Database.Sql.Dialect, "sqlite3");
  EXPECT_TRUE(Config().Database.Sql.Debug);

  // The reset clears the loaded state as well as the values, and the dialect is blank again
  // because it has no default.
  ResetConfigForTesting();
  EXPECT_FALSE(ConfigLoaded());
  EXPECT_EQ(Config().Database.Sql.Dialect, "");
}

}  // namespace
}  // namespace veyra::boot
