/*
 * Describes the configuration as a tree of named sections and keys, each key bound to a field of a
 * `ConfigStruct`, and keeps the one instance that the process uses. `InitializeConfig` builds the
 * tree over that instance, has `configuration::Load` fill it from config.yml, then checks the base
 * URL and marks the configuration as loaded. `Config` and `MutableConfig` hand out the same
 * object, before loading as well as after, so the order matters: values read before
 * `InitializeConfig` succeeded are merely the struct's defaults. Attributes on the keys carry
 * defaults, limits and accepted values, so a new setting is mostly one more entry in the tree.
 */
#include "common/boot/configuration/config.h"

#include <string>
#include <vector>

#include "common/boot/configuration/configor.h"
#include "common/utils/patterns.h"

namespace veyra::boot {
namespace {

// The tree from `ConfigLayout` holds addresses of fields in here, and the accessors return
// references to it. It therefore has to stay at one place for the life of the process; it is
// changed in place and never swapped for another object.
ConfigStruct g_config;
// Turns true after both the load and the base URL check have passed. It is a plain bool without a
// lock, so `InitializeConfig` belongs in the start of the process, before other threads ask for
// the configuration.
bool g_loaded = false;

using configuration::Key;
using configuration::Node;
using configuration::Section;

// Shared by the app designer, meta and web modules, which serve files in the same way. Each call
// binds the keys to the `Servlet` passed in, so the modules have the same names, defaults and
// choices but separate values. A change to a default here changes it for all three.
Node ServletLayout(Servlet& s) {
  return Section(
      "Servlet",
      {
          Key("Serving", &s.Serving,
              {.default_text = "internal", .choices = {"none", "internal", "external", "remote"}}),
          Key("ServeDir", &s.ServeDir, {.default_text = "./public"}),
      });
}

// `node` with the reason nothing reads it, where there is one.
Node UnusedWhen(Node node, std::function<std::string()> why) {
  // Stores a function and not a finished text, because the tree is built before any value is
  // loaded: at that moment a `Disable` field still has its default. The function has to be called
  // after loading to give a true answer. An empty string from it means that the section is in use.
  // The attribute is put on this node alone; its children are not touched.
  node.attributes.unused = std::move(why);
  return node;
}

// The keys of a module that is switched off are read by nothing.
std::function<std::string()> WhileDisabled(const bool& disable, std::string module) {
  // Captures the field by reference, so the answer follows the loaded value and not the one from
  // the time of building. `disable` is itself a reference to a field of the `ConfigStruct`, so the
  // function stays valid after this call returns, as long as that struct lives. The module name is
  // moved into the closure because the parameter ends with the call. For "agency" the result is
  // "module.agency.disable is true" when the field is set, and empty otherwise.
  return [&disable, module = std::move(module)] {
    return disable ? "module." + module + ".disable is true" : std::string();
  };
}

// Accepts what `pattern` matches.
std::function<bool(const std::string&)> Matching(const RE2& (*pattern)()) {
  // Keeps the function that returns the pattern rather than the pattern, and calls it at each
  // check, so building the tree needs no compiled expression and copies none. The `accepted` text
  // beside each use is written by hand: when a pattern changes, for example the length of a user
  // name, that text must be changed with it.
  return [pattern](const std::string& value) { return utils::MatchString(pattern(), value); };
}

}  // namespace

// Builds a new tree on each call and reads no setting while doing so: it only takes addresses of
// fields in `c` and stores functions that read them later. The struct must therefore outlive the
// tree and must not move. Because nothing here refers to the process's own instance, the layout
// can be laid over any other `ConfigStruct` as well.
configuration::Node ConfigLayout(ConfigStruct& c) {
  // References and not copies, here and in the next two lines. With a plain `auto` the keys would
  // point into locals that are gone when the function returns, and loaded values would never
  // arrive in `c`.
  auto& db = c.Database;
  auto& m = c.Module;
  auto& in = c.Internal;
  // For the ports of the agency, the app service and the gateway and for the two Consul keys,
  // which need a usage text but state no default, range or choices here. Keys that have their own
  // flag name, such as the API port with "apiport", write out their attributes instead.
  const auto derived = [](std::string usage) {
    return configuration::Attributes{.flag = "", .flag_usage = std::move(usage)};
  };
  // Attributes left out keep the defaults of their type. Those given must stand in the order in
  // which the type declares them, as the language demands of designated initialisers. Where
  // `zero_means` is set, zero has a meaning of its own beside the range: the SQL port takes 1 to
  // 65535, and 0 stands for none. A range that starts at zero, as for the graceful shutdown,
  // treats it as an ordinary value. The app service has no switch of its own and goes unused
  // together with the app designer.
  return Section(
      "",
      {
          Section(
              "Database",
              {
                  Section("Sql",
                          {
                              Key("Dialect", &db.Sql.Dialect,
                                  {.required = true,
                                   .choices = {"sqlite3", "mysql", "maria", "sqlserver"}}),
                              Key("Name", &db.Sql.Name),
                              Key("Host", &db.Sql.Host),
                              Key("Port", &db.Sql.Port,
                                  {.range = {{"1", "65535"}}, .zero_means = "none, for SQLite"}),
                              Key("User", &db.Sql.User),
                              Key("Password", &db.Sql.Password, {.secret = true}),
                              Key("Path", &db.Sql.Path),
                              Key("Create", &db.Sql.Create),
                              Key("Debug", &db.Sql.Debug),
                              Section("Timeout",
                                      {
                                          Key("Connection", &db.Sql.Timeout.Connection,
                                              {.default_text = "10s", .range = {{"1s", "1h"}}}),
                                          Key("Transaction", &db.Sql.Timeout.Transaction,
                                              {.default_text = "1m", .range = {{"1s", "24h"}}}),
                                      }),
                          }),
                  UnusedWhen(
                      Section("Influx",
                              {
                                  Key("Host", &db.Influx.Host,
                                      {.default_text = "http://localhost:8086",
                                       .url_schemes = {"http", "https"}}),
                                  Key("User", &db.Influx.User),
                                  Key("Password", &db.Influx.Password, {.secret = true}),
                                  Section("Timeout",
                                          {Key("Connection", &db.Influx.Timeout.Connection,
                                               {.default_text = "5s", .range = {{"1s", "1h"}}})}),
                                  Section("Queue",
                                          {
                                              Key("Samples", &db.Influx.Queue.Samples,
                                                  {.default_text = "100000",
                                                   .range = {{"100", "100000000"}}}),
                                              Key("Bytes", &db.Influx.Queue.Bytes,
                                                  {.default_text = "67108864",
                                                   .range = {{"1048576", "68719476736"}}}),
                                          }),
                              }),
                      // Only the InfluxDB history store reads these.
                      [&m] {
                        // The module's switch is tested before the store, so with history disabled
                        // the reason names the switch, whatever database is set. `m` refers to the
                        // module part of the caller's struct, so the captured reference is still
                        // good when this runs after `ConfigLayout` has returned. The literal is
                        // wrapped because all returns of a lambda without a declared type must
                        // have the same type.
                        if (m.History.Disable) return std::string("module.history.disable is true");
                        if (m.History.Database != "influx") {
                          // Names the value found, so that the reader sees which setting to
                          // change: with the default store the text is module.history.database is
                          // "bolt".
                          return "module.history.database is \"" + m.History.Database + "\"";
                        }
                        // Empty, as with `WhileDisabled`: history is on and stored in InfluxDB, so
                        // these keys count.
                        return std::string();
                      }),
              }),
          Section(
              "Module",
              {
                  UnusedWhen(
                      Section(
                          "Agency",
                          {
                              Key("Port", &m.Agency.Port, derived("The GRPC port for the agency")),
                              Key("Disable", &m.Agency.Disable),
                              Section("Timeout",
                                      {
                                          Key("State", &m.Agency.Timeout.State,
                                              {.default_text = "1m", .range = {{"1s", "24h"}}}),
                                          Key("Work", &m.Agency.Timeout.Work,
                                              {.default_text = "1m", .range = {{"1s", "24h"}}}),
                                      }),
                              Section("Download",
                                      {
                                          Key("Host", &m.Agency.Download.Host),
                                          Key("CAFile", &m.Agency.Download.CAFile),
                                          Key("Timeout", &m.Agency.Download.Timeout,
                                              {.default_text = "30s", .range = {{"1s", "1h"}}}),
                                      }),
                              Key("LogLimit", &m.Agency.LogLimit,
                                  {.default_text = "67108864", .range = {{"1024", "1073741824"}}}),
                          }),
                      WhileDisabled(m.Agency.Disable, "agency")),
                  UnusedWhen(
                      Section("Alarming",
                              {Key("Disable", &m.Alarming.Disable),
                               Key("HookAllow", &m.Alarming.HookAllow, {.address_ranges = true}),
                               Key("MinRepeat", &m.Alarming.MinRepeat,
                                   {.default_text = "1s", .range = {{"10ms", "1h"}}})}),
                      WhileDisabled(m.Alarming.Disable, "alarming")),
                  UnusedWhen(
                      Section(
                          "AppDesigner",
                          {
                              ServletLayout(m.AppDesigner.Servlet),
                              Key("Disable", &m.AppDesigner.Disable),
                              // Kept for older files and read by nothing, as are the bus's work
                              // and the commander's transaction time limits: any duration is taken.
                              Key("Transaction", &m.AppDesigner.Transaction,
                                  {.default_text = "1m"}),
                          }),
                      WhileDisabled(m.AppDesigner.Disable, "appdesigner")),
                  UnusedWhen(
                      Section("AppService",
                              {
                                  Key("Port", &m.AppService.Port,
                                      derived("The GRPC port for the app service")),
                                  Section("Timeout",
                                          {Key("Authorization", &m.AppService.Timeout.Authorization,
                                               // below 1 s counts as 1 s
                                               {.default_text = "1m", .range = {{"0s", "24h"}}})}),
                              }),
                      WhileDisabled(m.AppDesigner.Disable, "appdesigner")),
                  Section(
                      "Authority",
                      {Section("Login",
                               {
                                   Key("EmailFailures", &m.Authority.Login.EmailFailures,
                                       {.default_text = "5", .range = {{"0", "1000000"}}}),
                                   Key("ClientFailures", &m.Authority.Login.ClientFailures,
                                       {.default_text = "20", .range = {{"0", "1000000"}}}),
                                   Key("AccountFailures", &m.Authority.Login.AccountFailures,
                                       {.default_text = "50", .range = {{"0", "1000000"}}}),
                                   Key("Window", &m.Authority.Login.Window,
                                       {.default_text = "1m", .range = {{"1s", "24h"}}}),
                                   Key("Cooling", &m.Authority.Login.Cooling,
                                       {.default_text = "5m", .range = {{"1s", "24h"}}}),
                                   Key("TrustedProxies", &m.Authority.Login.TrustedProxies),
                               }),
                       Section("Cache", {Key("MaxAge", &m.Authority.Cache.MaxAge,
                                             {.default_text = "2s", .range = {{"0s", "1h"}}})})}),
                  Section("Bus", {Section("Timeout", {Key("Work", &m.Bus.Timeout.Work,
                                                          {.default_text = "1m"})})}),
                  Section("Commander",
                          {Section("Timeout",
                                   {
                                       Key("Command", &m.Commander.Timeout.Command,
                                           {.default_text = "1m", .range = {{"1ms", "24h"}}}),
                                       Key("Transaction", &m.Commander.Timeout.Transaction,
                                           {.default_text = "10s"}),
                                   })}),
                  UnusedWhen(Section("Email",
                                     {
                                         Key("Host", &m.Email.Host),
                                         Key("Port", &m.Email.Port,
                                             {.default_text = "587", .range = {{"1", "65535"}}}),
                                         Key("Address", &m.Email.Address),
                                         Key("Username", &m.Email.Username),
                                         Key("Password", &m.Email.Password, {.secret = true}),
                                         Key("Disable", &m.Email.Disable),
                                     }),
                             WhileDisabled(m.Email.Disable, "email")),
                  UnusedWhen(Section("Gateway",
                                     {
                                         Key("Port", &m.Gateway.Port,
                                             derived("The GRPC port for the gateway")),
                                         Key("Disable", &m.Gateway.Disable),
                                         Section("Timeout", {Key("Ack", &m.Gateway.Timeout.Ack,
                                                                 {.default_text = "30s",
                                                                  .range = {{"1s", "1h"}}})}),
                                     }),
                             WhileDisabled(m.Gateway.Disable, "gateway")),
                  UnusedWhen(
                      Section("History",
                              {
                                  Key("Database", &m.History.Database,
                                      {.default_text = "bolt", .choices = {"bolt", "influx"}}),
                                  Key("Disable", &m.History.Disable),
                                  Key("PageLimit", &m.History.PageLimit,
                                      {.default_text = "1000000", .range = {{"1", "100000000"}}}),
                              }),
                      WhileDisabled(m.History.Disable, "history")),
                  UnusedWhen(Section("Meta",
                                     {
                                         Key("Disable", &m.Meta.Disable),
                                         ServletLayout(m.Meta.Servlet),
                                     }),
                             WhileDisabled(m.Meta.Disable, "meta")),
                  Section("Tenants", {Key("Disable", &m.Tenants.Disable)}),
                  Section("Things",
                          {
                              Key("UploadLimit", &m.Things.UploadLimit,
                                  {.default_text = "5242880", .range = {{"1024", "1073741824"}}}),
                              Section("Timeout",
                                      {Key("Authorization", &m.Things.Timeout.Authorization,
                                           {.default_text = "1m", .range = {{"1s", "24h"}}})}),
                          }),
                  Section("User", {Key("Disable", &m.User.Disable)}),
                  UnusedWhen(
                      Section("Web",
                              {
                                  ServletLayout(m.Web.Servlet),
                                  Key("Disable", &m.Web.Disable),
                              }),
                      WhileDisabled(m.Web.Disable, "web")),
                  UnusedWhen(
                      Section(
                          "Workflow",
                          {
                              Key("Engine", &m.Workflow.Engine,
                                  {.default_text = "node", .choices = {"node"}}),
                              Key("Disable", &m.Workflow.Disable),
                              Section("Timeout",
                                      {Key("KillProcess", &m.Workflow.Timeout.KillProcess,
                                           {.default_text = "10s", .range = {{"1s", "1h"}}})}),
                              Key("Sandbox", &m.Workflow.Sandbox,
                                  {.default_text = "bwrap", .choices = {"bwrap", "none"}}),
                              Section("Limits",
                                      {
                                          Key("Memory", &m.Workflow.Limits.Memory,
                                              {.default_text = "536870912",
                                               .range = {{"67108864", "1099511627776"}}}),
                                          Key("Processes", &m.Workflow.Limits.Processes,
                                              {.default_text = "128", .range = {{"16", "65536"}}}),
                                          Key("Disk", &m.Workflow.Limits.Disk,
                                              {.default_text = "1073741824",
                                               .range = {{"1048576", "1099511627776"}}}),
                                          Key("DiskReserve", &m.Workflow.Limits.DiskReserve,
                                              {.default_text = "268435456",
                                               .range = {{"1048576", "1099511627776"}}}),
                                      }),
                              Key("User", &m.Workflow.User,
                                  {.default_text = "65534", .range = {{"1", "4294967294"}}}),
                          }),
                      WhileDisabled(m.Workflow.Disable, "workflow")),
              }),
          Section(
              "Registry",
              {Section("Consul",
                       {
                           Key("Address", &c.Registry.Consul.Address, derived("consul address")),
                           Key("IP", &c.Registry.Consul.IP,
                               derived("base ip of the services registered to consul")),
                       })}),
          Section("Veyra",
                  {Section("Ports",
                           {
                               Key("Api", &c.Veyra.Ports.Api,
                                   {.default_text = "8080",
                                    .flag = "apiport",
                                    .flag_usage = "external port for the REST API"}),
                               Key("Grpc", &c.Veyra.Ports.Grpc,
                                   {.default_text = "8081",
                                    .flag = "grpcport",
                                    .flag_usage = "external port for the GRPC service"}),
                           })}),
          Section(
              "Internal",
              {
                  Key("Debug", &in.Debug,
                      {.flag = "debug", .flag_usage = "activates debug level logging"}),
                  Key("Version", &in.Version,
                      {.flag = "version", .flag_usage = "prints version information and exits"}),
                  Key("SingleTenancy", &in.SingleTenancy,
                      {.flag = "single-tenancy",
                       .flag_usage = "data initialisation with or without tenant management"}),
                  // The first administrator, checked here although only a new database reads
                  // it, so that a mistake stops the start before anything is made. The built-in
                  // address and password; a fresh database initialised with the password logs a
                  // warning that it must be changed.
                  Key("InitialUser", &in.InitialUser,
                      {.accepts = Matching(utils::RExpName),
                       .accepted = "a user name (a letter, then 2 to 50 letters, digits, \"_\" "
                                   "or \"-\")"}),
                  Key("InitialEmail", &in.InitialEmail,
                      {.default_text = "admin@veyra.example.com",
                       .accepts = Matching(utils::RExpMail),
                       .accepted = "an e-mail address (such as admin@veyra.example.com)"}),
                  Key("InitialPw", &in.InitialPw,
                      {.default_text = "rvxa.pemqol",
                       .secret = true,
                       .accepts = Matching(utils::RExpPass),
                       .accepted = "a password of 6 characters or more"}),
                  Key("BaseUrl", &in.BaseUrl, {.required = true}),
                  Key("DataDir", &in.DataDir),
                  Key("MaxNesting", &in.MaxNesting,
                      {.default_text = "32", .range = {{"1", "1000"}}}),
                  Section("Timeout",
                          {
                              // 0 s: requests in progress are cut off at once.
                              Key("GracefulShutdown", &in.Timeout.GracefulShutdown,
                                  {.default_text = "10s", .range = {{"0s", "1h"}}}),
                              Key("Handshake", &in.Timeout.Handshake,
                                  {.default_text = "5s", .range = {{"100ms", "10m"}}}),
                              Key("ReadRequest", &in.Timeout.ReadRequest,
                                  {.default_text = "30s", .range = {{"1s", "1h"}}}),
                              Key("Idle", &in.Timeout.Idle,
                                  {.default_text = "2m", .range = {{"1s", "24h"}}}),
                              Key("WebSocketIdle", &in.Timeout.WebSocketIdle,
                                  {.default_text = "1m",
                                   .range = {{"1s", "24h"}},
                                   .zero_means = "no limit"}),
                          }),
                  Section("WebSockets",
                          {
                              Key("PerUser", &in.WebSockets.PerUser,
                                  {.default_text = "64",
                                   .range = {{"1", "1000000"}},
                                   .zero_means = "no limit"}),
                              Key("PerAddress", &in.WebSockets.PerAddress,
                                  {.default_text = "256",
                                   .range = {{"1", "1000000"}},
                                   .zero_means = "no limit"}),
                          }),
              }),
      });
}

// Returns the live object and not a snapshot: a later write through `MutableConfig` or a reset
// shows through references taken earlier. Code that needs a value to stay the same has to copy it.
const ConfigStruct& Config() { return g_config; }

// Changes made through this reference pass none of the checks in the layout, neither ranges nor
// choices nor patterns, and do not alter what `ConfigLoaded` says. No lock is involved, so nothing
// may write here while another thread reads the configuration.
ConfigStruct& MutableConfig() { return g_config; }

// Loads once. Later calls return success without touching the file or the logger, so changes to
// config.yml need a new process, or `ResetConfigForTesting` in tests. A failed call leaves the
// configuration marked as not loaded, and the next call tries again from the start. The caller
// must stop on failure, since `Config` goes on handing out the object whatever its state.
Status InitializeConfig(const Logger& logger) {
  if (g_loaded) return Ok();
  // The tree is a temporary that lives for this call, and its keys write straight into `g_config`.
  // What remains afterwards is the filled struct; limits, defaults and reasons are gone with the
  // tree and have to be built again with `ConfigLayout` if needed.
  if (auto status = configuration::Load(logger, ConfigLayout(g_config), {"config.yml"}); !status) {
    return status;
  }
  // The public addresses of bundles and QR codes are made from the base URL's host: a text that
  // gives none (a host and port written without a scheme read as a scheme) is refused here.
  if (const auto& base = g_config.Internal.BaseUrl;
      base && !base->String().empty() && base->host.empty()) {
    return Fail("Internal.BaseUrl has no host: " + base->String() +
                " (write the address with its scheme, such as https://host:port)");
  }
  // Set last, after every way out with an error, so that true means a complete and checked
  // configuration. Set earlier, a refused base URL would be accepted by the next call, which would
  // return at the first line.
  g_loaded = true;
  return Ok();
}

// False before the first successful load and after a failed one alike; it does not tell these
// apart. The error is known only to the caller of `InitializeConfig`.
bool ConfigLoaded() { return g_loaded; }

// Lets each test begin as a new process would. Both steps are needed: with the flag left set, the
// next `InitializeConfig` would return at once and the test would run on bare defaults; with the
// old values left in place, settings of the previous test could show through.
void ResetConfigForTesting() {
  // Assigns into the existing object, so references from `Config` and trees built over it stay
  // valid and see the defaults from now on.
  g_config = ConfigStruct{};
  g_loaded = false;
}

}  // namespace veyra::boot
