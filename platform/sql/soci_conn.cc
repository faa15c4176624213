// MySQL/MariaDB and SQL Server (ODBC) connections over SOCI's statements and dynamic rows.
#include <fcntl.h>
#include <mysqld_error.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/odbc/soci-odbc.h>
#include <soci/soci.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <memory>
#include <string>

#include "platform/sql/conns.h"

namespace veyra::sql {
namespace {

// A value of SOCI's MySQL connect string in single quotes, in which the parser takes a
// backslash as an escape.
std::string MysqlQuoted(std::string_view value) {
  // For example, the value a'b becomes 'a\'b'. Unescaped, the quote would end the value early and
  // the rest would be parsed as further keys.
  std::string out = "'";
  for (char c : value) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

// An ODBC attribute value in braces, with '}' doubled as the ODBC grammar asks.
std::string OdbcBraced(std::string_view value) {
  std::string out = "{";
  for (char c : value) {
    out += c;
    // Only the closing brace is special inside braces, so p}w becomes {p}}w} and an opening brace
    // passes unchanged.
    if (c == '}') out += '}';
  }
  return out + "}";
}

// Storage for one bound parameter. SOCI binds by reference, so a Holder must keep its address and
// outlive the statement. BindAll fills the member that fits the value's kind; `ind` tells SOCI
// whether the value is NULL.
struct Holder {
  long long i = 0;
  unsigned long long u = 0;
  double d = 0;
  std::string s;
  soci::indicator ind = soci::i_ok;
};

// One SOCI session as a Conn. Exec and Query turn exceptions into errors through Translate, which
// also decides whether the connection is lost. Interrupt and Abort are meant for a thread other
// than the one running a statement, so they use only members that stay as the constructor set
// them.
class SociConn final : public Conn {
 public:
  SociConn(Options options, std::unique_ptr<soci::session> session)
      : options_(std::move(options)), session_(std::move(session)) {
    // Only MySQL/MariaDB fills these two members. On ODBC they keep 0 and -1, which makes
    // Interrupt and Abort do nothing.
    if (options_.dialect == Dialect::kMysql) {
      auto* backend = static_cast<soci::mysql_session_backend*>(session_->get_backend());
      thread_id_ = mysql_thread_id(backend->conn_);
      // The client library opens its socket without close-on-exec: no child may inherit it.
      my_socket fd = mysql_get_socket(backend->conn_);
      if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      socket_ = static_cast<int>(fd);
    }
  }

  Dialect dialect() const override { return options_.dialect; }

  Result<uint64_t> Exec(std::string_view sql, const Params& params) override {
    try {
      // Declared before the statement so that it is destroyed after it. A deque leaves earlier
      // elements in place as it grows; a vector could move them and break the references already
      // bound.
      std::deque<Holder> holders;
      soci::details::prepare_temp_type p = (session_->prepare << NamedPlaceholders(sql));
      BindAll(p, params, holders);
      soci::statement st(p);
      st.execute(true);
      long long n = st.get_affected_rows();
      // A negative count means the backend knows none; cast directly, it would wrap to a huge
      // number.
      return n < 0 ? 0 : static_cast<uint64_t>(n);
    } catch (const std::exception& e) {
      return Fail(Translate(e));
    }
  }

  Result<std::vector<Row>> Query(std::string_view sql, const Params& params) override {
    try {
      std::deque<Holder> holders;
      soci::row r;
      soci::details::prepare_temp_type p = (session_->prepare << NamedPlaceholders(sql));
      BindAll(p, params, holders);
      // SOCI overloads the comma to attach the output row. This must come before the statement is
      // built from `p`.
      p, soci::into(r);
      soci::statement st(p);
      // Without the `true` that Exec passes, no row is fetched here, so the loop's first fetch()
      // gets the first row instead of the second.
      st.execute();
      std::vector<Row> rows;
      Row::Names names;
      while (st.fetch()) {
        // The names are built once, at the first row, and shared by every Row. A result without
        // rows never builds them and returns an empty vector.
        if (!names) {
          std::vector<std::string> columns;
          for (size_t i = 0; i < r.size(); ++i) columns.push_back(r.get_properties(i).get_name());
          names = std::make_shared<const std::vector<std::string>>(std::move(columns));
        }
        // Copied out because the next fetch() overwrites `r`.
        std::vector<Value> values;
        for (size_t i = 0; i < r.size(); ++i) values.push_back(Column(r, i));
        rows.emplace_back(names, std::move(values));
      }
      return rows;
    } catch (const std::exception& e) {
      return Fail(Translate(e));
    }
  }

  // Both expressions are kept per session, so this must run on the connection that did the insert,
  // before another insert there. The cast makes SQL Server's decimal identity arrive as an
  // integer.
  Result<uint64_t> LastInsertId() override {
    auto rows = Query(options_.dialect == Dialect::kMysql ? "SELECT LAST_INSERT_ID()"
                                                          : "SELECT CAST(@@IDENTITY AS BIGINT)",
                      {});
    if (!rows) return Fail(rows.error());
    if (rows->empty()) return Fail(kErrNotFound);
    return rows->front().at(0).Uint();
  }

  void Interrupt() override {
    if (options_.dialect != Dialect::kMysql || thread_id_ == 0) return;
    // The statement's own connection is busy: a second one asks the server to stop it.
    Options other = options_;
    // The set-up statements prepare a session for ordinary work; this one sends a single KILL and
    // closes.
    other.on_connect.clear();
    auto conn = ConnectSoci(other);
    // Best effort: when the second connection fails, the statement simply runs on. When the KILL
    // succeeds, the connection stays open and the stopped statement normally reports
    // ER_QUERY_INTERRUPTED, which Translate maps to kErrInterrupted.
    if (!conn) return;
    (void)(*conn)->Exec("KILL QUERY " + std::to_string(thread_id_), {});  // the query ends anyway
  }

  // Starts true and never returns to true once false. Database::Release discards an unhealthy
  // connection instead of pooling it.
  bool Healthy() const override { return healthy_; }

  int Socket() const override { return socket_; }

  void Abort() override {
    // The descriptor stays open (the connection's owner closes it); a read or write that waits
    // on it, and any later one, ends as on a connection the server closed.
    if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
  }

  Status Ping() override {
    if (options_.dialect == Dialect::kMysql) {
      auto* backend = static_cast<soci::mysql_session_backend*>(session_->get_backend());
      if (mysql_ping(backend->conn_) == 0) return Ok();
      // mysql_ping reports by return value, so Translate never sees this failure. The flag also
      // tells Database::Discard to close the other idle connections of the same generation.
      healthy_ = false;
      return Fail(Error::WithText(kErrUnavailable, mysql_error(backend->conn_)));
    }
    // Here the health flag changes only if Translate classes the failure as a lost connection.
    auto r = Query("SELECT 1", {});
    if (!r) return Fail(r.error());
    return Ok();
  }

 private:
  // Binds by position: the first value meets :p1, the second :p2, as NamedPlaceholders numbered
  // them. Each value is copied into its Holder, so `params` itself is not referenced by the
  // statement.
  static void BindAll(soci::details::prepare_temp_type& p, const Params& params,
                      std::deque<Holder>& holders) {
    for (const Value& v : params) {
      Holder& h = holders.emplace_back();
      switch (v.kind()) {
        case Value::Kind::kNull:
          // SOCI needs a typed variable even for NULL; the empty string only fills that place.
          h.ind = soci::i_null;
          p, soci::use(h.s, h.ind);
          break;
        case Value::Kind::kInt:
        case Value::Kind::kBool:
          h.i = v.Int();
          p, soci::use(h.i, h.ind);
          break;
        case Value::Kind::kUint:
          h.u = v.Uint();
          p, soci::use(h.u, h.ind);
          break;
        case Value::Kind::kDouble:
          h.d = v.Double();
          p, soci::use(h.d, h.ind);
          break;
        case Value::Kind::kText:
        case Value::Kind::kBlob:
          h.s = v.Text();
          p, soci::use(h.s, h.ind);
          break;
      }
    }
  }

  static Value Column(const soci::row& r, size_t i) {
    // Must come first, since r.get<T>() throws on a NULL column.
    if (r.get_indicator(i) == soci::i_null) return Value();
    switch (r.get_properties(i).get_data_type()) {
      case soci::dt_integer:
        return Value(r.get<int>(i));
      case soci::dt_long_long:
        return Value(r.get<long long>(i));
      case soci::dt_unsigned_long_long:
        return Value(r.get<unsigned long long>(i));
      case soci::dt_double:
        return Value(r.get<double>(i));
      case soci::dt_date: {
        std::tm t = r.get<std::tm>(i);
        // Six ints of at most 11 characters, five separators and the terminator take 72 bytes, so
        // even odd field values fit.
        char buf[96];
        // std::tm counts years from 1900 and months from 0: tm_year 125, tm_mon 0, tm_mday 5 at
        // midnight gives "2025-01-05 00:00:00".
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900,
                      t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
        return Value(std::string(buf));
      }
      default:
        return Value(r.get<std::string>(i));
    }
  }

  // Tests the driver-specific exception types before soci_error, their common base, which would
  // match them too and hide the driver's codes.
  Error Translate(const std::exception& e) {
    // SOCI appends the statement and its bound values; values never leave this layer.
    std::string text = e.what();
    if (auto cut = text.find(" while executing \""); cut != std::string::npos) text.resize(cut);
    if (auto cut = text.find(" while preparing \""); cut != std::string::npos) text.resize(cut);
    if (const auto* me = dynamic_cast<const soci::mysql_soci_error*>(&e)) {
      switch (me->err_num_) {
        case ER_DUP_ENTRY:
          return Error::WithText(kErrUniqueViolation, text);
        // Covers both directions: changing or deleting a parent row still referenced, and storing
        // a child row without its parent.
        case ER_ROW_IS_REFERENCED:
        case ER_NO_REFERENCED_ROW:
        case ER_ROW_IS_REFERENCED_2:
        case ER_NO_REFERENCED_ROW_2:
          return Error::WithText(kErrForeignKeyViolation, text);
        case ER_QUERY_INTERRUPTED:
          return Error::WithText(kErrInterrupted, text);
        case ER_SERVER_SHUTDOWN:
        case ER_CONNECTION_KILLED:
          return Lost(text);
        default:
          break;
      }
      // Connection failures whose code is not named above.
      if (me->get_error_category() == soci::soci_error::connection_error) return Lost(text);
      return Error::New(text);
    }
    if (const auto* oe = dynamic_cast<const soci::odbc_soci_error*>(&e)) {
      // SQLSTATE class 08: the connection failed or was closed.
      if (std::string_view(reinterpret_cast<const char*>(oe->odbc_error_code())).starts_with("08"))
        return Lost(text);
    }
    if (const auto* se = dynamic_cast<const soci::soci_error*>(&e)) {
      if (se->get_error_category() == soci::soci_error::connection_error) return Lost(text);
      if (se->get_error_category() == soci::soci_error::constraint_violation) {
        bool fk = text.find("FOREIGN KEY") != std::string::npos;
        return Error::WithText(fk ? kErrForeignKeyViolation : kErrUniqueViolation, text);
      }
    }
    return Error::New(text);
  }

  // The connection is gone: it is closed when released, and the caller learns why.
  Error Lost(std::string text) {
    // Set before the error returns, so the pool already sees it when the caller gives the
    // connection back.
    healthy_ = false;
    return Error::WithText(kErrUnavailable, std::move(text));
  }

  Options options_;
  std::unique_ptr<soci::session> session_;
  unsigned long thread_id_ = 0;
  // MySQL/MariaDB: the connection's socket, -1 elsewhere.
  int socket_ = -1;
  bool healthy_ = true;
};

}  // namespace

// Rewrites each ? outside quotes: "a = ? AND b = '?' AND c = ?" becomes "a = :p1 AND b = '?' AND c
// = :p2". A doubled quote inside a literal closes and reopens it at once, so the state stays
// right.
std::string NamedPlaceholders(std::string_view sql) {
  std::string out;
  // Headroom only: ":p1" is two characters longer than "?", so 16 covers eight placeholders before
  // the string may have to grow.
  out.reserve(sql.size() + 16);
  // The character that opened the current quoted part, or 0 outside one; only the same character
  // ends it.
  char quote = 0;
  int n = 0;
  for (char c : sql) {
    if (quote) {
      if (c == quote) quote = 0;
      out += c;
    } else if (c == '\'' || c == '"' || c == '`') {
      quote = c;
      out += c;
    } else if (c == '?') {
      out += ":p" + std::to_string(++n);
    } else {
      out += c;
    }
  }
  return out;
}

Result<std::unique_ptr<Conn>> ConnectSoci(const Options& options) {
  std::unique_ptr<soci::session> session;
  try {
    if (options.dialect == Dialect::kMysql) {
      std::string cs = "charset=utf8mb4";
      auto add = [&cs](std::string_view key, std::string_view value) {
        cs += " " + std::string(key) + "=" + MysqlQuoted(value);
      };
      add("host", options.host);
      add("user", options.user);
      add("password", options.password);
      if (!options.database.empty()) add("db", options.database);
      cs += " port=" + std::to_string(options.port);
      // The cast drops fractions: 1500 ms gives 1, while 500 ms gives 0 and leaves the key out, so
      // the client library's default applies.
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(options.connect_timeout).count();
      if (secs > 0) cs += " connect_timeout=" + std::to_string(secs);
      const auto io = std::chrono::duration_cast<std::chrono::seconds>(options.io_timeout).count();
      if (io > 0)
        cs += " read_timeout=" + std::to_string(io) + " write_timeout=" + std::to_string(io);
      session = std::make_unique<soci::session>(*soci::factory_mysql(), cs);
    } else {
      // Braces keep a ';' inside a value, such as a password, from ending the attribute.
      std::string cs =
          "DRIVER=" + OdbcBraced(options.odbc_driver) + ";SERVER=" + OdbcBraced(options.host) +
          ";PORT=" + std::to_string(options.port) + ";UID=" + OdbcBraced(options.user) +
          ";PWD=" + OdbcBraced(options.password) + ";";
      if (!options.database.empty()) cs += "DATABASE=" + OdbcBraced(options.database) + ";";
      session = std::make_unique<soci::session>(*soci::factory_odbc(), cs);
    }
  } catch (const std::exception& e) {
    // The driver's text may quote the connect string; keep only its first line.
    std::string text = e.what();
    if (auto nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
    return Fail(Error::WithText(kErrUnavailable, text));
  }
  auto conn = std::make_unique<SociConn>(options, std::move(session));
  // Runs before anyone else gets the connection. The first failing statement destroys `conn`,
  // which closes the session, so a half-prepared connection is never returned.
  for (const auto& stmt : options.on_connect) {
    if (auto r = conn->Exec(stmt, {}); !r) return Fail(r.error());
  }
  return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace veyra::sql
