// A small InfluxDB 1.x client over HTTP: creating databases and reading with InfluxQL queries,
// writing points in the line protocol. Credentials travel in an Authorization header, never in
// an address or a log line. Every request has the client's time limit. Safe for use by several
// threads.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/duration.h"
#include "platform/base/error.h"

namespace veyra::influx {

struct Options {
  // "http://host:port" or "https://host:port".
  std::string address{};
  std::string user{};
  std::string password{};
  // The time limit of every request.
  Duration timeout = std::chrono::seconds(5);
};

using FieldValue = std::variant<double, bool, std::string>;

struct Point {
  std::string measurement;
  std::vector<std::pair<std::string, std::string>> tags;
  std::vector<std::pair<std::string, FieldValue>> fields;
  // In the precision of the write.
  int64_t time = 0;
};

// One series of a result: its columns and rows of cells as the server gave them (numbers as
// JSON numbers, times as RFC 3339 text when no precision was asked).
struct Series {
  std::string name;
  std::vector<std::string> columns;
  std::vector<std::vector<nlohmann::json>> values;
};

struct QueryResult {
  std::vector<Series> series;
};

// The point in the line protocol, without its line feed. A point without fields, or with a
// name that the protocol cannot carry (one that holds a line feed or carriage return or ends
// with a backslash; a measurement name with a backslash before a comma, blank, equals sign or
// double quote; a key with an odd number of them before a comma, blank or equals sign), is
// refused.
Result<std::string> Line(const Point& point);

// An identifier for InfluxQL in double quotes, with backslash and double quote escaped.
std::string QuoteIdentifier(std::string_view name);

// The server did not take the request, and may take it when asked again: it could not be
// reached, did not answer within the time limit, or answered that it cannot serve now (a status
// from 500 up). The text says which.
inline const Error kErrNoAnswer = Error::New("influx server did not answer");
// A kErrNoAnswer for a request whose time limit ran out: the server may have taken it.
inline const Error kErrTimedOut =
    Error::Wrap(kErrNoAnswer, "influx server did not answer within the time limit");
// The database the request names does not exist (a server started again on empty storage, a
// DROP DATABASE): the request was not taken either, and is taken once the database is made
// again. Kept apart from kErrNoAnswer so that a caller can make it.
inline const Error kErrNoDatabase = Error::New("influx database not found");

class Client {
 public:
  // Refuses an address that is not an http or https URL.
  static Result<std::unique_ptr<Client>> New(Options options);

  // Runs an InfluxQL command, in `database` when it is not empty. A statement the server refuses
  // is an error with the server's text; kErrNoAnswer when the server did not take it,
  // kErrNoDatabase when the database does not exist. `timeout`, when positive and shorter than
  // the client's, limits this request. `epoch` ("ns", "u", "ms", ...), when given, has times
  // answered as integers in that precision instead of RFC 3339 text. Several statements
  // separated by ";" give one result each, in their order.
  Result<std::vector<QueryResult>> Query(std::string_view command, std::string_view database = {},
                                         Duration timeout = {}, std::string_view epoch = {}) const;
  // Writes the points in one request; `precision` is "ns", "u", "ms", "s", "m" or "h". A request
  // the server did not take fails with kErrNoAnswer (kErrNoDatabase for a missing database), one
  // it refused with the server's text.
  Status Write(std::string_view database, std::string_view precision,
               const std::vector<Point>& points) const;
  // The same with the points' lines (Line), each followed by a line feed; `timeout` as for Query.
  Status WriteLines(std::string_view database, std::string_view precision, std::string body,
                    Duration timeout = {}) const;

 private:
  explicit Client(Options options) : options_(std::move(options)) {}
  std::vector<std::pair<std::string, std::string>> Headers() const;
  Duration Limit(Duration timeout) const;
  Options options_;
};

}  // namespace veyra::influx
