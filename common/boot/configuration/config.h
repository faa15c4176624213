// The server's settings: one record, filled once at start from the defaults below, "config.yml"
// (and its environment or example variant), environment variables and command-line flags, then
// read without locks by every component.
//
// Field names are the configuration keys: `Config().Database.Sql.Dialect` is the key
// "Database.Sql.Dialect", the file key "dialect" in "sql" in "database", the variable
// "Configor_Database_Sql_Dialect" (or "CONFIGOR_DATABASE_SQL_DIALECT").
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/boot/configuration/layout.h"
#include "common/boot/logger/logger.h"
#include "platform/base/address.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/url/url.h"

namespace veyra::boot {

// The SQL connection settings, handed whole to the database connector.
struct SQL {
  struct TimeoutSection {
    Duration Connection{};   // "10s"; read by nothing
    Duration Transaction{};  // "1m"
  };
  std::string Dialect;  // required: "sqlite3", "mysql", "maria" or "sqlserver"
  std::string Name;
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Password;
  std::string Path;
  bool Create = false;
  bool Debug = false;
  TimeoutSection Timeout;
};

// How one front end is served: mode and directory (or remote address).
struct Servlet {
  std::string Serving;   // "internal"
  std::string ServeDir;  // "./public"
};

struct Consul {
  std::string Address;
  std::string IP;
};

struct ConfigStruct {
  struct DatabaseSection {
    struct InfluxSection {
      struct TimeoutSection {
        Duration Connection{};  // "5s"
      };
      // What the history keeps for the server until it takes it; a sample beyond is dropped.
      struct QueueSection {
        int64_t Samples = 0;  // 100000, from 100 to 100000000
        int64_t Bytes = 0;    // 67108864, from 1048576 to 68719476736
      };
      std::string Host;  // "http://localhost:8086"
      std::string User;
      std::string Password;
      TimeoutSection Timeout;
      QueueSection Queue;
    };
    SQL Sql;
    InfluxSection Influx;
  };

  struct ModuleSection {
    struct AgencySection {
      struct TimeoutSection {
        Duration State{};  // "1m"
        Duration Work{};   // "1m"
      };
      // The agent download server, reached over HTTPS.
      struct DownloadSection {
        std::string Host;    // "host" or "host:port"
        std::string CAFile;  // extra certificate authorities (PEM); empty: the system's
        Duration Timeout{};  // "30s"
      };
      uint16_t Port = 0;
      bool Disable = false;
      TimeoutSection Timeout;
      DownloadSection Download;
      int64_t LogLimit = 0;  // 67108864
    };
    struct AlarmingSection {
      bool Disable = false;
      // Loopback, link-local or private address ranges that web hooks may reach ("127.0.0.0/8").
      AddressList HookAllow;
      Duration MinRepeat{};  // "1s", the shortest repeat interval of a reaction
    };
    struct AppDesignerSection {
      ::veyra::boot::Servlet Servlet;
      bool Disable = false;
      Duration Transaction{};  // "1m"; read by nothing
    };
    struct AppServiceSection {
      struct TimeoutSection {
        Duration Authorization{};  // "1m"
      };
      uint16_t Port = 0;
      TimeoutSection Timeout;
    };
    struct AuthoritySection {
      // Logins are refused for a cooling period after this many failures within the window,
      // for one e-mail address and for one client address; 0: no limit.
      struct LoginSection {
        int64_t EmailFailures = 0;    // 5
        int64_t ClientFailures = 0;   // 20
        int64_t AccountFailures = 0;  // 50
        Duration Window{};            // "1m"
        Duration Cooling{};           // "5m"
        // The proxies whose X-Forwarded-For names the client of a login: addresses separated
        // by commas or blanks; none by default.
        AddressList TrustedProxies;
      };
      // How long a remembered permission answer may be used at most, also while no write of
      // this process moved the permission generation (writes of another process on the same
      // database); 0: every question is read from the database.
      struct CacheSection {
        Duration MaxAge{};  // "2s"
      };
      LoginSection Login;
      CacheSection Cache;
    };
    struct BusSection {
      struct TimeoutSection {
        Duration Work{};  // "1m"; read by nothing
      };
      TimeoutSection Timeout;
    };
    struct CommanderSection {
      struct TimeoutSection {
        Duration Command{};      // "1m"
        Duration Transaction{};  // "10s"; read by nothing
      };
      TimeoutSection Timeout;
    };
    struct EmailSection {
      std::string Host;
      int64_t Port = 0;  // 587
      std::string Address;
      std::string Username;
      std::string Password;
      bool Disable = false;
    };
    struct GatewaySection {
      struct TimeoutSection {
        // How long an agent may take to acknowledge a command before its stream is ended.
        Duration Ack{};  // "30s"
      };
      uint16_t Port = 0;
      bool Disable = false;
      TimeoutSection Timeout;
    };
    struct HistorySection {
      std::string Database;  // "bolt"
      bool Disable = false;
      // The most samples one page of a property's history carries.
      int64_t PageLimit = 0;  // 1000000
    };
    struct MetaSection {
      bool Disable = false;
      ::veyra::boot::Servlet Servlet;
    };
    struct TenantsSection {
      bool Disable = false;
    };
    struct ThingsSection {
      struct TimeoutSection {
        // How often the rights of an open WebSocket are asked again at least.
        Duration Authorization{};  // "1m"
      };
      int64_t UploadLimit = 0;  // 5242880
      TimeoutSection Timeout;
    };
    struct UserSection {
      bool Disable = false;
    };
    struct WebSection {
      ::veyra::boot::Servlet Servlet;
      bool Disable = false;
    };
    struct WorkflowSection {
      struct TimeoutSection {
        Duration KillProcess{};  // "10s"
      };
      // What each script may use.
      struct LimitsSection {
        int64_t Memory = 0;     // 536870912: bytes of writable memory per process
        int64_t Processes = 0;  // 128: processes and threads together
        int64_t Disk = 0;       // 1073741824: bytes in the script's directory
        // 268435456: bytes of the data directory's disk the scripts' disks leave free
        int64_t DiskReserve = 0;
      };
      std::string Engine;  // "node"
      bool Disable = false;
      TimeoutSection Timeout;
      std::string Sandbox;  // "bwrap"; "none" runs scripts without one
      LimitsSection Limits;
      int64_t User = 0;  // 65534: user and group id of sandboxed scripts where the server is root
    };

    AgencySection Agency;
    AlarmingSection Alarming;
    AppDesignerSection AppDesigner;
    AppServiceSection AppService;
    AuthoritySection Authority;
    BusSection Bus;
    CommanderSection Commander;
    EmailSection Email;
    GatewaySection Gateway;
    HistorySection History;
    MetaSection Meta;
    TenantsSection Tenants;
    ThingsSection Things;
    UserSection User;
    WebSection Web;
    WorkflowSection Workflow;
  };

  struct RegistrySection {
    ::veyra::boot::Consul Consul;
  };

  struct VeyraSection {
    struct PortsSection {
      uint16_t Api = 0;   // 8080; 0: the system chooses
      uint16_t Grpc = 0;  // 8081; 0: the system chooses
    };
    PortsSection Ports;
  };

  struct InternalSection {
    struct TimeoutSection {
      Duration GracefulShutdown{};  // "10s"
      Duration Handshake{};         // "5s"
      // An HTTP request from its first byte to its last, and a kept-alive HTTP connection
      // waiting for its next request.
      Duration ReadRequest{};  // "30s"
      Duration Idle{};         // "2m"
      // A WebSocket that sends nothing for half of this is pinged; one that still sent nothing at
      // the end of it is closed. Zero: no limit.
      Duration WebSocketIdle{};  // "1m"
    };
    // WebSockets open at once of one user and from one client address; zero: no limit.
    struct WebSocketsSection {
      int64_t PerUser = 0;     // 64
      int64_t PerAddress = 0;  // 256
    };
    bool Debug = false;
    bool Version = false;
    bool SingleTenancy = false;
    std::string InitialUser;
    std::string InitialEmail;
    std::string InitialPw;
    configuration::UrlValue BaseUrl;  // required
    std::string DataDir;              // "" is the working directory
    // How deep arrays and objects may nest in a value from outside (platform/base/input_limits.h).
    int64_t MaxNesting = 0;  // 32
    TimeoutSection Timeout;
    WebSocketsSection WebSockets;
  };

  DatabaseSection Database;
  ModuleSection Module;
  RegistrySection Registry;
  VeyraSection Veyra;
  InternalSection Internal;
};

// The process's one record; all zero until InitializeConfig succeeded.
const ConfigStruct& Config();
// For the one write after the load (the database connector clears Database.Sql.Debug).
ConfigStruct& MutableConfig();

// Loads the record once from "config.yml" in the working directory, the environment and the
// command line. Later calls return at once. On an error the record is left partly filled and
// unmarked; the caller ends the process.
Status InitializeConfig(const Logger& logger);
bool ConfigLoaded();

// The loader's view of `cfg`: every key with its type, default, flag, usage text and marks.
configuration::Node ConfigLayout(ConfigStruct& cfg);

// Zeroes the record and clears the loaded mark.
void ResetConfigForTesting();

}  // namespace veyra::boot
