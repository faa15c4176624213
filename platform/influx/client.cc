#include "platform/influx/client.h"

#include <openssl/evp.h>

#include <cmath>
#include <cstdio>

#include "platform/httpclient/client.h"
#include "platform/json/parse.h"
#include "platform/url/url.h"

namespace veyra::influx {
namespace {

// Appends `text` with a backslash before every character of `special`.
void Escaped(std::string& out, std::string_view text, std::string_view special) {
  for (char c : text) {
    if (special.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
}

// Names in the line protocol. The server takes a backslash as itself, except in front of a
// comma, a blank, an equals sign or a double quote, where it reads an escape. Of those, a comma
// and a blank (and in keys an equals sign) are always escaped. Backslashes just before one of
// them are not carried faithfully: a measurement name with any is refused (the server stores it
// where no query finds it); in a key they are read one fewer, and before a comma, blank or
// equals sign only an even number of them can be written. False for a name that cannot be
// carried, one that ends with a backslash included (the blank after it would be escaped).
bool EscapedName(std::string& out, std::string_view text, bool measurement) {
  const std::string_view escaped = measurement ? ", " : ",= ";
  size_t run = 0;  // backslashes just before the character at hand
  for (char c : text) {
    if (run > 0 && std::string_view(", =\"").find(c) != std::string_view::npos) {
      if (measurement) return false;
      if (c == '"') {
        out += '\\';
      } else if (run % 2 == 1) {
        return false;
      }
    }
    if (escaped.find(c) != std::string_view::npos) out += '\\';
    out += c;
    run = c == '\\' ? run + 1 : 0;
  }
  return run == 0;
}

bool HasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != text.npos; }

std::string Base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(n);
  return out;
}

Error NoAnswer(const Error& transport) {
  return Error::WithText(transport.Is(httpclient::kErrTimedOut) ? kErrTimedOut : kErrNoAnswer,
                         transport.Text());
}

bool NoDatabase(std::string_view text) { return text.starts_with("database not found"); }

// The server's own text from an answer such as {"error":"..."}, else the status; kErrNoAnswer
// for a status that says the server cannot serve now, kErrNoDatabase for a missing database.
Error ServerError(const httpclient::Response& res) {
  auto doc = json::Parse(res.body);
  std::string text = "influx answered status " + std::to_string(res.status);
  if (doc.is_object() && doc.contains("error") && doc["error"].is_string()) {
    text = doc["error"].get<std::string>();
  }
  if (res.status >= 500) return Error::WithText(kErrNoAnswer, text);
  if (res.status == 404 && NoDatabase(text)) return Error::WithText(kErrNoDatabase, text);
  return Error::New(text);
}

}  // namespace

Result<std::string> Line(const Point& point) {
  if (point.fields.empty()) return Fail("point without fields");
  if (HasLineBreak(point.measurement)) return Fail("measurement name holds a line break");
  std::string out;
  if (!EscapedName(out, point.measurement, true)) {
    return Fail("measurement name cannot be written: " + point.measurement);
  }
  for (const auto& [key, value] : point.tags) {
    if (HasLineBreak(key) || HasLineBreak(value)) return Fail("tag holds a line break");
    out += ',';
    bool carried = EscapedName(out, key, false);
    out += '=';
    carried = carried && EscapedName(out, value, false);
    if (!carried) return Fail("tag cannot be written: " + key + "=" + value);
  }
  char sep = ' ';
  for (const auto& [key, value] : point.fields) {
    if (HasLineBreak(key)) return Fail("field name holds a line break");
    out += sep;
    sep = ',';
    if (!EscapedName(out, key, false)) {
      return Fail("field name cannot be written: " + key);
    }
    out += '=';
    if (const auto* d = std::get_if<double>(&value)) {
      if (!std::isfinite(*d)) return Fail("field value is not a finite number");
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.17g", *d);
      out += buf;
    } else if (const auto* b = std::get_if<bool>(&value)) {
      out += *b ? "true" : "false";
    } else {
      out += '"';
      Escaped(out, std::get<std::string>(value), "\"\\");
      out += '"';
    }
  }
  out += ' ';
  out += std::to_string(point.time);
  return out;
}

std::string QuoteIdentifier(std::string_view name) {
  std::string out = "\"";
  Escaped(out, name, "\"\\");
  return out + "\"";
}

Result<std::unique_ptr<Client>> Client::New(Options options) {
  auto url = url::Parse(options.address);
  if (!url || (url->scheme != "http" && url->scheme != "https") || url->host.empty()) {
    return Fail("influx address must be an http or https URL");
  }
  while (!options.address.empty() && options.address.back() == '/') options.address.pop_back();
  return std::unique_ptr<Client>(new Client(std::move(options)));
}

std::vector<std::pair<std::string, std::string>> Client::Headers() const {
  std::vector<std::pair<std::string, std::string>> headers;
  if (!options_.user.empty() || !options_.password.empty()) {
    headers.emplace_back("Authorization",
                         "Basic " + Base64(options_.user + ":" + options_.password));
  }
  return headers;
}

Duration Client::Limit(Duration timeout) const {
  return timeout > Duration::zero() && timeout < options_.timeout ? timeout : options_.timeout;
}

Result<std::vector<QueryResult>> Client::Query(std::string_view command, std::string_view database,
                                               Duration timeout, std::string_view epoch) const {
  httpclient::Request req;
  req.method = "POST";
  req.url = options_.address + "/query";
  req.headers = Headers();
  req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  req.body = "q=" + url::QueryEscape(command);
  if (!database.empty()) req.body += "&db=" + url::QueryEscape(database);
  if (!epoch.empty()) req.body += "&epoch=" + url::QueryEscape(epoch);
  req.timeout = Limit(timeout);
  auto res = httpclient::Do(req);
  if (!res) return Fail(NoAnswer(res.error()));
  if (res->status != 200) return Fail(ServerError(*res));
  auto doc = json::Parse(res->body);
  if (!doc.is_object() || !doc.contains("results") || !doc["results"].is_array()) {
    return Fail("influx answer is not understood");
  }
  std::vector<QueryResult> results;
  for (const auto& r : doc["results"]) {
    if (!r.is_object()) return Fail("influx answer is not understood");
    if (r.contains("error") && r["error"].is_string()) {
      std::string text = r["error"].get<std::string>();
      if (NoDatabase(text)) return Fail(Error::WithText(kErrNoDatabase, std::move(text)));
      return Fail(std::move(text));
    }
    QueryResult& result = results.emplace_back();
    if (!r.contains("series")) continue;
    for (const auto& s : r["series"]) {
      Series& series = result.series.emplace_back();
      if (s.contains("name") && s["name"].is_string()) series.name = s["name"];
      if (s.contains("columns") && s["columns"].is_array()) {
        for (const auto& c : s["columns"]) {
          series.columns.push_back(c.is_string() ? c.get<std::string>() : std::string());
        }
      }
      if (s.contains("values") && s["values"].is_array()) {
        for (const auto& row : s["values"]) {
          if (!row.is_array()) return Fail("influx answer is not understood");
          series.values.emplace_back(row.begin(), row.end());
        }
      }
    }
  }
  return results;
}

Status Client::Write(std::string_view database, std::string_view precision,
                     const std::vector<Point>& points) const {
  std::string body;
  for (const auto& p : points) {
    auto line = Line(p);
    if (!line) return Fail(line.error());
    body += *line;
    body += '\n';
  }
  return WriteLines(database, precision, std::move(body));
}

Status Client::WriteLines(std::string_view database, std::string_view precision, std::string body,
                          Duration timeout) const {
  httpclient::Request req;
  req.method = "POST";
  req.url = options_.address + "/write?db=" + url::QueryEscape(database) +
            "&precision=" + url::QueryEscape(precision);
  req.headers = Headers();
  req.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  req.body = std::move(body);
  req.timeout = Limit(timeout);
  auto res = httpclient::Do(req);
  if (!res) return Fail(NoAnswer(res.error()));
  if (res->status != 204) return Fail(ServerError(*res));
  return Ok();
}

}  // namespace veyra::influx
