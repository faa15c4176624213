/*
 * Holds the rules of 2021 that convert the data of single technologies, such as OPC UA, Modbus or
 * CoAP. Things are picked by a technology name found in their thing_types. Configuration rules
 * share RewriteConfigurations, which decodes the stored structure, lets a callback change it and
 * writes it back; other rules turn properties and actions into events or attributes. The rules
 * build on each other: an OPC UA interval goes from the configuration to the properties and from
 * there to a thing attribute, so they have to run in the order of their stamps.
 */
#include "common/database/migration/v2021/technologies.h"

#include <re2/re2.h>

#include <charconv>
#include <functional>
#include <map>
#include <set>

#include "common/database/migration/v2021/stored.h"
#include "common/database/models/encoding.h"
#include "common/database/models/records.h"
#include "common/utils/strings.h"
#include "platform/sql/automigrate.h"
#include "platform/url/url.h"

namespace veyra::database::migration::v2021 {
namespace {

using google::protobuf::Struct;
using google::protobuf::Value;

// The rows of a technology's things: `thing_types` names the technology anywhere in its list.
constexpr const char* kOfThings = "thing_id IN (SELECT id FROM things WHERE thing_types LIKE ?)";

// The name may stand anywhere in the list, so "coap" becomes "%coap%". A technology whose name
// contains another's would be matched along with it.
std::string Like(std::string_view technology) { return "%" + std::string(technology) + "%"; }

// --- statements by name -------------------------------------------------------------------------

// The statements are fixed texts of this program; the names in them are patterns of LIKE.
std::string OfThingsLiteral(std::string_view technology) {
  // The same condition as kOfThings with the pattern written into the text, because the statement
  // lists carry no parameters.
  return "thing_id IN (SELECT id FROM things WHERE thing_types LIKE '%" + std::string(technology) +
         "%')";
}

// Two names "a" and "b" give "(name LIKE 'a' OR name LIKE 'b')". The brackets keep the OR from
// escaping the AND in front of it, without which rows of other technologies would be hit. The list
// needs at least one name, and a name must not contain a quote. An underscore stands for any one
// character.
std::string NamesLiteral(const std::vector<std::string>& names) {
  std::string out = "(";
  for (size_t i = 0; i < names.size(); ++i) {
    out += (i ? " OR " : "") + ("name LIKE '" + names[i] + "'");
  }
  return out + ")";
}

std::string DeleteNamed(const std::string& table, std::string_view technology,
                        const std::vector<std::string>& names) {
  return "DELETE FROM " + table + " WHERE " + OfThingsLiteral(technology) + " AND " +
         NamesLiteral(names);
}

// The old name is a LIKE pattern, the new one a plain text that is written as it stands.
std::string RenameProperty(std::string_view technology, const std::string& from,
                           const std::string& to) {
  return "UPDATE properties SET name = '" + to + "' WHERE " + OfThingsLiteral(technology) +
         " AND " + NamesLiteral({from});
}

Status RunStatements(sql::Tx& tx, const std::vector<std::string>& statements) {
  for (const auto& stmt : statements) VEYRA_TRY(tx.Run(stmt));
  return Ok();
}

// Used for technologies whose polling rate becomes a setting: the action that set it goes, and
// "_rate" lives on as "last_poll". ModbusAttributes relies on that new name to skip the property.
std::vector<std::string> RateStatements(std::string_view technology) {
  return {DeleteNamed("actions", technology, {"set_rate"}),
          RenameProperty(technology, "_rate", "last_poll")};
}

// --- configuration rewrites ---------------------------------------------------------------------

using Change = std::function<Status(uint64_t thing_id, Struct& config)>;

// Runs the change once for each configuration of the technology. The change gets a decoded copy
// and may also write other rows through the transaction; the copy is stored only after it
// succeeds. The first error ends the whole rule, so one bad configuration stops the others as
// well.
Status RewriteConfigurations(sql::Tx& tx, std::string_view technology, const Change& change) {
  auto rows = tx.Query(std::string("SELECT thing_id, name, value FROM thing_attributes WHERE name "
                                   "LIKE ? AND ") +
                           kOfThings,
                       {"configuration", Like(technology)});
  if (!rows) return Fail(rows.error());
  for (const auto& row : *rows) {
    uint64_t thing = row["thing_id"].Uint();
    auto value = models::DecodeValue(row["value"].Text());
    // Three cases end here: text that can't be decoded, text that decodes to no value, and a value
    // that is not a structure, such as a list. Skipping such a thing would leave it in the old
    // form unnoticed.
    if (!value || !value->has_value() || (*value)->kind_case() != Value::kStructValue) {
      return Fail(CriticalError("the configuration of thing " + std::to_string(thing) +
                                " is not a structure"));
    }
    Struct config = (*value)->struct_value();
    VEYRA_TRY(change(thing, config));
    Value out;
    *out.mutable_struct_value() = std::move(config);
    // LIKE ignores case on some databases, so the row is addressed by the name it really has
    // rather than by "configuration".
    VEYRA_TRY(tx.Run("UPDATE thing_attributes SET value = ? WHERE thing_id = ? AND name = ?",
                     {Stored(out), thing, row["name"].Text()}));
  }
  return Ok();
}

// A missing key and a value of another kind both read as 0, even the string "5". Callers can't
// tell these from a true 0 and carry on with it.
double NumberOf(const Struct& s, const std::string& key) {
  auto it = s.fields().find(key);
  if (it == s.fields().end() || it->second.kind_case() != Value::kNumberValue) return 0;
  return it->second.number_value();
}

// As NumberOf, with the empty string for a key that is missing or holds no string.
std::string StringOf(const Struct& s, const std::string& key) {
  auto it = s.fields().find(key);
  if (it == s.fields().end() || it->second.kind_case() != Value::kStringValue) return "";
  return it->second.string_value();
}

void Set(Struct& s, const std::string& key, Value v) { (*s.mutable_fields())[key] = std::move(v); }
void Erase(Struct& s, const std::string& key) { s.mutable_fields()->erase(key); }

// The key and the number are captured by value, because the change runs long after this call has
// returned. A value already under the key is overwritten.
Change SetKey(const std::string& key, double n) {
  return [key, n](uint64_t, Struct& s) {
    Set(s, key, NumberValue(n));
    return Ok();
  };
}

Change DeleteKey(const std::string& key) {
  return [key](uint64_t, Struct& s) {
    Erase(s, key);
    return Ok();
  };
}

// The rate moves into the thing attribute "sampling_interval".
TxFunc MoveRate(std::string technology) {
  // The technology is copied into the function, which outlives this call. The inner callback may
  // hold the transaction by reference, as it is used only while the rewrite runs.
  return [technology](sql::Tx& tx) {
    return RewriteConfigurations(tx, technology, [&tx](uint64_t thing, Struct& s) {
      // A configuration without a rate yields an interval of 0. For Modbus and S7 an earlier rule
      // has set every rate to 1000, so 1000 is what arrives here unless it was changed since.
      double rate = NumberOf(s, "rate");
      Erase(s, "rate");
      return InsertThingAttribute(tx, thing, "sampling_interval", Stored(NumberValue(rate)));
    });
  };
}

// A device-wide setting becomes an attribute of every property of the thing.
TxFunc MoveIntoProperties(std::string key) {
  return [key](sql::Tx& tx) {
    return RewriteConfigurations(tx, "opc.ua", [&tx, &key](uint64_t thing, Struct& s) -> Status {
      // The value is read before the key is erased. A thing with three properties and an interval
      // of 500 ends up with three attributes "interval" of 500; a thing that lacks the key gets
      // attributes of 0.
      double v = NumberOf(s, key);
      Erase(s, key);
      auto props = tx.Query("SELECT name FROM properties WHERE thing_id = ?", {thing});
      if (!props) return Fail(props.error());
      for (const auto& p : *props) {
        VEYRA_TRY(
            InsertPropertyAttribute(tx, thing, p["name"].Text(), key, Stored(NumberValue(v))));
      }
      return Ok();
    });
  };
}

// Writes {"address": ..., "port": ...} under "endpoint" and replaces an endpoint that is already
// there.
void SetEndpoint(Struct& s, const std::string& address, double port) {
  Value endpoint;
  auto& fields = *endpoint.mutable_struct_value()->mutable_fields();
  fields["address"] = StringValue(address);
  fields["port"] = NumberValue(port);
  Set(s, "endpoint", std::move(endpoint));
}

// The address keys give way to one "endpoint" of address and port.
TxFunc Endpoint(std::string technology, std::string address_key, std::string port_key,
                double fixed_port) {
  // The outer function copies all four arguments because it runs later. The inner one can refer to
  // those copies, since it does not outlive the call.
  return [=](sql::Tx& tx) {
    return RewriteConfigurations(tx, technology, [&](uint64_t, Struct& s) {
      std::string address = StringOf(s, address_key);
      // An empty port_key says that the configuration has no port of its own, and fixed_port
      // applies: the S7 address "plc" becomes "plc" with port 102. With a port_key, fixed_port is
      // ignored and a missing port reads as 0.
      double port = port_key.empty() ? fixed_port : NumberOf(s, port_key);
      Erase(s, address_key);
      if (!port_key.empty()) Erase(s, port_key);
      SetEndpoint(s, address, port);
      return Ok();
    });
  };
}

Status ModbusEndpoint(sql::Tx& tx) {
  return RewriteConfigurations(tx, "modbus.tcp", [](uint64_t, Struct& s) -> Status {
    std::string address = StringOf(s, "address");
    std::vector<std::string> parts;
    size_t start = 0;
    // Cuts the address at each colon; the piece after the last one is added below. "plc:502" gives
    // "plc" and "502", while an address without a colon gives a single piece.
    for (size_t colon; (colon = address.find(':', start)) != std::string::npos; start = colon + 1) {
      parts.push_back(address.substr(start, colon - start));
    }
    parts.push_back(address.substr(start));
    // Exactly one colon is accepted. An empty or missing address has one piece and fails here too,
    // as does an address with two colons.
    if (parts.size() != 2) return Fail(kErrModbusAddress);
    auto port = ParseDecimal(parts[1]);
    if (!port) {
      // The reason from ParseDecimal is appended to the text of the known error, so the message
      // says which port could not be read and why.
      return Fail(Error::WithText(kErrModbusPort, kErrModbusPort.Text() + port.error().Text()));
    }
    Erase(s, "address");
    SetEndpoint(s, parts[0], static_cast<double>(*port));
    return Ok();
  });
}

Status OpcUaEndpoint(sql::Tx& tx) {
  return RewriteConfigurations(tx, "opc.ua", [](uint64_t, Struct& s) -> Status {
    std::string u = StringOf(s, "url");
    Erase(s, "url");
    auto parsed = url::Parse(u);
    if (!parsed) {
      return Fail(Error::WithText(kErrOpcUaUrl, kErrOpcUaUrl.Text() + parsed.error().Text()));
    }
    std::string p;
    const std::string& host = parsed->host;
    // Only digits after the last colon count as a port: "plant:4841" gives "4841". A bracketed
    // IPv6 host without a port leaves something like "1]", which is not all digits, so it is not
    // cut apart.
    if (auto colon = host.rfind(':'); colon != std::string::npos) {
      std::string rest = host.substr(colon + 1);
      if (!rest.empty() && rest.find_first_not_of("0123456789") == std::string::npos) {
        p = rest;
      }
    }
    // Applies when the url names no port.
    double port = 4840;
    if (!p.empty()) {
      const std::string needle = ":" + p;
      // The port now has its own field and is taken out of the url, which stays the address with
      // its scheme and path. Every occurrence of ":4841" is removed, not only the one after the
      // host. The loop ends because each pass shortens the text.
      for (size_t at; (at = u.find(needle)) != std::string::npos;) u.erase(at, needle.size());
      if (auto n = ParseDecimal(p)) port = static_cast<double>(*n);
    }
    SetEndpoint(s, u, port);
    return Ok();
  });
}

// AGE-762: "address" becomes "endpoint", and "ip" inside it and inside "multicast" becomes
// "address".
Status CoapIpFields(sql::Tx& tx) {
  return RewriteConfigurations(tx, "coap", [](uint64_t thing, Struct& s) -> Status {
    // Renames "ip" to "address" in the structure under the given key, in place. Without an "ip"
    // the address is still written, as a value with no kind set. A key that is missing or holds no
    // structure fails the rule.
    auto inner = [&](const std::string& key) -> Status {
      auto it = s.mutable_fields()->find(key);
      if (it == s.mutable_fields()->end() || it->second.kind_case() != Value::kStructValue) {
        return Fail(CriticalError("\"" + key + "\" of the configuration of thing " +
                                  std::to_string(thing) + " is not a structure"));
      }
      auto& fields = *it->second.mutable_struct_value()->mutable_fields();
      Value ip;
      if (auto found = fields.find("ip"); found != fields.end()) ip = found->second;
      fields["address"] = std::move(ip);
      fields.erase("ip");
      return Ok();
    };
    auto address = s.fields().find("address");
    if (address == s.fields().end() || address->second.kind_case() != Value::kStructValue) {
      return Fail(CriticalError("\"address\" of the configuration of thing " +
                                std::to_string(thing) + " is not a structure"));
    }
    // A copy is taken before Set, which may add a key to the very map that the iterator points
    // into.
    Value endpoint = address->second;
    Set(s, "endpoint", std::move(endpoint));
    Erase(s, "address");
    // The endpoint must be in place before its "ip" is renamed. An "address" of {"ip": x, "port":
    // 5683} ends as an "endpoint" of {"address": x, "port": 5683}. The "multicast" structure is
    // required as well.
    VEYRA_TRY(inner("endpoint"));
    return inner("multicast");
  });
}

// --- events and properties ---------------------------------------------------------------------

Result<std::vector<uint64_t>> ThingsOf(sql::Tx& tx, std::string_view technology) {
  auto rows = tx.Query("SELECT id FROM things WHERE thing_types LIKE ?", {Like(technology)});
  if (!rows) return Fail(rows.error());
  std::vector<uint64_t> out;
  for (const auto& r : *rows) out.push_back(r.at(0).Uint());
  return out;
}

// Each thing of the technology gets the event, whether or not it had the action that is deleted at
// the end.
Status MqttEvents(sql::Tx& tx) {
  auto things = ThingsOf(tx, "mqtt.generic");
  if (!things) return Fail(things.error());
  for (uint64_t id : *things) {
    VEYRA_TRY(InsertEvent(
        tx, {id, "changed_identifier", "Identifier",
             "Notifies if the device identifier was changed", "IdentifierUpdateEvent", "object"}));
  }
  return tx.Run(DeleteNamed("actions", "mqtt.generic", {"update_identifier"}));
}

Status Quillo4Wot(sql::Tx& tx) {
  const std::string tech = "ovrant.quillo4mobile";
  // "channel_status" and "configured_logic" are the names that Quillo4Channels later leaves out,
  // so the two places have to agree.
  VEYRA_TRY(RunStatements(tx, {DeleteNamed("actions", tech,
                                           {"activate_autodelivery", "deactivate_autodelivery",
                                            "interval_update", "update_identifiers"}),
                               RenameProperty(tech, "_channel_status", "channel_status"),
                               RenameProperty(tech, "_configured_logic", "configured_logic")}));
  // Only things that had the property "_configuration_delivery" get the delivery event in its
  // place. The event for changed identifiers further down goes to each thing of the technology.
  auto props = tx.Query(
      std::string("SELECT thing_id, name FROM properties WHERE ") + kOfThings + " AND name LIKE ?",
      {Like(tech), "_configuration_delivery"});
  if (!props) return Fail(props.error());
  for (const auto& p : *props) {
    VEYRA_TRY(InsertEvent(
        tx,
        {p["thing_id"].Uint(), "configuration_delivery", "Configuration delivery",
         "Notifies when the configuration was delivered", "ConfigDeliveryUpdateEvent", "object"}));
    VEYRA_TRY(tx.Run("DELETE FROM properties WHERE thing_id = ? AND name = ?",
                     {p["thing_id"], p["name"]}));
  }
  auto things = ThingsOf(tx, tech);
  if (!things) return Fail(things.error());
  for (uint64_t id : *things) {
    VEYRA_TRY(InsertEvent(tx, {id, "changed_identifiers", "Identifiers",
                               "Notifies if the device identifiers were changed",
                               "IdentifiersUpdateEvent", "object"}));
  }
  return Ok();
}

Status Quillo4Csq(sql::Tx& tx) {
  // Things that already have a CSQ property are left out, so theirs keeps its title and value, and
  // a repeated run adds nothing.
  auto things = tx.Query(
      "SELECT id FROM things WHERE thing_types LIKE ? AND id NOT IN (SELECT DISTINCT thing_id "
      "FROM properties WHERE name LIKE ?)",
      {Like("ovrant.quillo4mobile"), "CSQ"});
  if (!things) return Fail(things.error());
  for (const auto& t : *things) {
    // The new property starts without a reading: its value is empty and both times are 0.
    VEYRA_TRY(
        tx.Run("INSERT INTO properties (thing_id, name, title, description, unit, read_only, "
               "type, value, value_intent, minimum, maximum, last_measurement_time, "
               "last_received_time) VALUES (?, ?, ?, ?, '', ?, ?, '', '', '', '', 0, 0)",
               {t.at(0), "CSQ", "Quality Signal", "Device quality signal", true, "int32"}));
  }
  return Ok();
}

Status ModbusAttributes(sql::Tx& tx) {
  // The names still spell out the register, as in "AI:40:2". "last_poll" does not follow that
  // pattern and would fail the rule for want of an address part.
  auto props = tx.Query(std::string("SELECT thing_id, name FROM properties WHERE ") + kOfThings +
                            " AND name NOT LIKE ?",
                        {Like("modbus.tcp"), "last_poll"});
  if (!props) return Fail(props.error());
  for (const auto& p : *props) {
    // "AI:40:2" yields the area "Input Registers", the address 40 and the quantity 2. The property
    // keeps its name; the attributes only repeat its parts in a readable form.
    for (const char* attribute : {"area", "address", "quantity"}) {
      auto value = EncodePropertyValue(attribute, p["name"].Text());
      if (!value) return Fail(value.error());
      VEYRA_TRY(
          InsertPropertyAttribute(tx, p["thing_id"].Uint(), p["name"].Text(), attribute, *value));
    }
  }
  return Ok();
}

// Takes back the per-property "interval" that MoveIntoProperties wrote and gives the thing one
// "sampling_interval" instead. The old numbers are not read, as properties of one thing could
// differ.
Status OpcUaSamplingInterval(sql::Tx& tx) {
  auto rows = tx.Query(std::string("SELECT thing_id, property_name, name FROM property_attributes "
                                   "WHERE name = ? AND ") +
                           kOfThings,
                       {"interval", Like("opc.ua")});
  if (!rows) return Fail(rows.error());
  std::vector<uint64_t> things;
  std::set<uint64_t> seen;
  for (const auto& r : *rows) {
    VEYRA_TRY(
        tx.Run("DELETE FROM property_attributes WHERE thing_id = ? AND property_name = ? AND "
               "name = ?",
               {r["thing_id"], r["property_name"], r["name"]}));
    // A thing shows up once for each of its properties. The set lets it into the list the first
    // time only, and the list keeps the order of the rows.
    if (seen.insert(r["thing_id"].Uint()).second) things.push_back(r["thing_id"].Uint());
  }
  for (uint64_t thing : things) {
    auto present = tx.Query("SELECT 1 FROM thing_attributes WHERE thing_id = ? AND name = ?",
                            {thing, "sampling_interval"});
    if (!present) return Fail(present.error());
    // An interval that the thing already has wins over the fixed 1000.
    if (!present->empty()) continue;
    VEYRA_TRY(InsertThingAttribute(tx, thing, "sampling_interval", Stored(NumberValue(1000))));
  }
  return Ok();
}

// --- free property names ------------------------------------------------------------------------

Status OpcUaNodeIds(sql::Tx& tx) {
  // Each part may be missing, so any name matches. "ns=2;s=Temp" splits into "ns=2;", "s=" and
  // "Temp", whereas a bare "Temp" leaves the first two empty and is the identifier as a whole.
  static const RE2 kNodeId(R"((ns=\d+;)?(i=|s=|g=|b=)?(.*))");
  static const std::map<std::string, std::string> kIdTypes = {
      {"s=", "String"}, {"i=", "Numeric"}, {"g=", "Guid"}, {"b=", "Opaque"}};
  auto props = tx.Query(std::string("SELECT thing_id, name FROM properties WHERE ") + kOfThings,
                        {Like("opc.ua")});
  if (!props) return Fail(props.error());
  for (const auto& p : *props) {
    uint64_t thing = p["thing_id"].Uint();
    std::string name = p["name"].Text();
    std::string ns, prefix, identifier;
    RE2::PartialMatch(name, kNodeId, &ns, &prefix, &identifier);
    if (!ns.empty()) {
      // Cuts "ns=" from the front and ";" from the end: "ns=12;" has six characters, and the two
      // from position 3 are "12". A number too large for 64 bits is stored as 0.
      auto n = ParseDecimal(std::string_view(ns).substr(3, ns.size() - 4));
      std::string value = Stored(NumberValue(n ? static_cast<double>(*n) : 0));
      // The attribute of exactly this property: a LIKE on the name would let "_" and "%" in
      // one property's name reach another property's attribute.
      auto found = tx.Query(
          "SELECT name FROM property_attributes WHERE thing_id = ? AND property_name = ? AND name "
          "LIKE ?",
          {thing, name, "namespace"});
      if (!found) return Fail(found.error());
      // MoveIntoProperties has usually left a namespace taken from the device configuration. The
      // one in the name is more exact and replaces it; a name without "ns=" keeps the device's.
      if (found->empty()) {
        VEYRA_TRY(InsertPropertyAttribute(tx, thing, name, "namespace", value));
      } else {
        VEYRA_TRY(
            tx.Run("UPDATE property_attributes SET value = ? WHERE thing_id = ? AND "
                   "property_name = ? AND name = ?",
                   {value, thing, name, found->front().at(0).Text()}));
      }
    }
    // A name without a type prefix is not in the map and counts as a string identifier.
    auto type = kIdTypes.find(prefix);
    VEYRA_TRY(InsertPropertyAttribute(
        tx, thing, name, "identifier_type",
        Stored(StringValue(type == kIdTypes.end() ? "String" : type->second))));
    VEYRA_TRY(
        InsertPropertyAttribute(tx, thing, name, "identifier", Stored(StringValue(identifier))));
  }
  return Ok();
}

Status Quillo4Channels(sql::Tx& tx) {
  // The three names left out are properties of the device itself. Each other name is a channel,
  // and storing it as "channelId" lets the property be renamed later without losing the channel.
  auto props =
      tx.Query(std::string("SELECT thing_id, name FROM properties WHERE ") + kOfThings +
                   " AND name NOT IN (?, ?, ?)",
               {Like("ovrant.quillo4mobile"), "CSQ", "configured_logic", "channel_status"});
  if (!props) return Fail(props.error());
  for (const auto& p : *props) {
    VEYRA_TRY(InsertPropertyAttribute(tx, p["thing_id"].Uint(), p["name"].Text(), "channelId",
                                      Stored(StringValue(p["name"].Text()))));
  }
  return Ok();
}

// Every property gets an attribute holding its name, unless it has one.
TxFunc NameAttribute(std::string technology, std::string attribute) {
  return [technology, attribute](sql::Tx& tx) -> Status {
    auto props = tx.Query(std::string("SELECT thing_id, name FROM properties WHERE ") + kOfThings,
                          {Like(technology)});
    if (!props) return Fail(props.error());
    for (const auto& p : *props) {
      // The check makes a repeated run harmless and keeps an attribute that was set by other
      // means.
      auto present = tx.Query(
          "SELECT 1 FROM property_attributes WHERE thing_id = ? AND property_name = ? AND name = ?",
          {p["thing_id"], p["name"], attribute});
      if (!present) return Fail(present.error());
      if (!present->empty()) continue;
      VEYRA_TRY(InsertPropertyAttribute(tx, p["thing_id"].Uint(), p["name"].Text(), attribute,
                                        Stored(StringValue(p["name"].Text()))));
    }
    return Ok();
  };
}

// A database last migrated by an older release may lack the attribute tables or some columns
// that the rules write; they get them in their present form first.
Status EnsureTables(sql::Tx& tx) {
  // TechnologyRules runs this before each rule that is a function. Rules made of plain statements
  // go without it, as they only delete rows.
  return sql::AutoMigrate(
      tx,
      {&models::Properties::M().table(), &models::Events::M().table(),
       &models::ThingAttributes::M().table(), &models::PropertyAttributes::M().table()},
      {.foreign_keys = false});
}

}  // namespace

// Reads a whole text as a decimal number with an optional sign: "+5" gives 5 and "-5" gives -5.
// Spaces, an empty text, a lone sign and trailing letters are errors, as is a number beyond 64
// bits. Some callers fail on an error, others fall back to 0, so the reason is put into the
// message.
Result<int64_t> ParseDecimal(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  auto invalid = [&](const char* why) {
    return Fail(Error::New("parsing \"" + std::string(text) + "\": " + why));
  };
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return invalid("invalid syntax");
  }
  // from_chars accepts a minus but no plus, so the plus is removed first. The text can't be empty
  // here, which makes front() valid.
  std::string_view parse = text.front() == '+' ? text.substr(1) : text;
  int64_t out = 0;
  auto [end, ec] = std::from_chars(parse.data(), parse.data() + parse.size(), out);
  if (ec != std::errc() || end != parse.data() + parse.size()) return invalid("value out of range");
  return out;
}

// Derives one attribute from a Modbus property name of the form area, address, quantity: "DO:12:3"
// gives "Coils", 12 and 3. The result is already in stored form and can be inserted directly.
Result<std::string> EncodePropertyValue(std::string_view attribute, std::string_view property) {
  static const std::map<std::string, std::string> kAreas = {{"DO", "Coils"},
                                                            {"DI", "Discrete Input"},
                                                            {"AO", "Holding Registers"},
                                                            {"AI", "Input Registers"}};
  auto pieces = utils::SplitString(property, ':');
  // Guards the index into the pieces. A name with too few parts is an error, unlike a part that is
  // present but unreadable.
  auto need = [&](size_t n) -> Status {
    if (pieces.size() >= n) return Ok();
    return Fail(CriticalError("the name of property \"" + std::string(property) +
                              "\" has no part for its " + std::string(attribute)));
  };
  if (attribute == "area") {
    VEYRA_TRY(need(1));
    auto area = kAreas.find(pieces[0]);
    // An unknown area code is stored as an empty text and does not stop the rule.
    return Stored(StringValue(area == kAreas.end() ? "" : area->second));
  }
  if (attribute == "address" || attribute == "quantity") {
    size_t index = attribute == "address" ? 1 : 2;
    VEYRA_TRY(need(index + 1));
    auto n = ParseDecimal(pieces[index]);
    // A part that is no number becomes 0, so "DO:x:3" has the address 0.
    return Stored(NumberValue(n ? static_cast<double>(*n) : 0));
  }
  // Any other attribute name gets a stored null.
  Value null;
  null.set_null_value(google::protobuf::NULL_VALUE);
  return Stored(null);
}

std::vector<RuleSpec> TechnologyRules() {
  auto rule = [](const char* stamp, const char* title, TxFunc fn) {
    // Wraps the function so that the tables it writes to exist in their present form, whichever
    // rule happens to be the first to run on an old database.
    return RuleSpec{title, std::string(stamp), {}, [fn](sql::Tx& tx) -> Status {
                      VEYRA_TRY(EnsureTables(tx));
                      return fn(tx);
                    }};
  };
  auto rewrite = [](std::string technology, Change change) -> TxFunc {
    return
        [technology, change](sql::Tx& tx) { return RewriteConfigurations(tx, technology, change); };
  };
  // Statements first, then a fixed rate of 1000 in each configuration, whatever was there before.
  // MoveRate picks that value up in a later rule.
  auto rates = [](std::string technology) -> TxFunc {
    return [technology](sql::Tx& tx) -> Status {
      VEYRA_TRY(RunStatements(tx, RateStatements(technology)));
      return RewriteConfigurations(tx, technology, SetKey("rate", 1000));
    };
  };
  // Several entries depend on earlier ones: the rate must be set before it is moved out, the OPC
  // UA namespace and interval must reach the properties before they are refined or dropped, and
  // CSQ must exist before the channels are named. A new rule belongs where its stamp puts it.
  return {
      {"AGE-180: remove rebuild action for mqtt.generic",
       std::string("21.01.21 14:00"),
       {DeleteNamed("actions", "mqtt.generic", {"enable_rebuild", "disable_rebuild"})},
       nullptr},
      {"AGE-379: RFID WoT/v3 migration",
       std::string("17.03.21 11:30"),
       {DeleteNamed("actions", "ovrant.rfid", {"power"}),
        DeleteNamed("properties", "ovrant.rfid", {"_scan_state"})},
       nullptr},
      rule("24.03.21 15:00", "AGE-380: Quillo4 WoT/v3 migration", Quillo4Wot),
      rule("25.03.21 12:00", "AGE-376: S7 WoT/v3 migration", rates("siemens.s7")),
      rule("30.03.21 16:00", "AGE-378: mqtt WoT/v3 migration", MqttEvents),
      rule("31.03.21 16:00", "AGE-377: modbus WoT/v3 migration", rates("modbus.tcp")),
      rule("11.08.21 09:00", "AGE-760: CoAP: Remove service discovery from configuration",
           rewrite("coap", DeleteKey("service-discovery"))),
      rule("11.08.21 13:00", "AGE-720: Quillo4: Deprecate auto.delivery configuration field",
           rewrite("ovrant.quillo4mobile", DeleteKey("auto.delivery"))),
      rule("12.08.21 11:00", "AGE-773: GenericMQTT: Deprecate format",
           rewrite("mqtt.generic", DeleteKey("format"))),
      rule("26.08.21 11:59", "AGE-707: Quillo4: Move CSQ property into thing schema", Quillo4Csq),
      rule("26.08.21 12:00", "AGE-762: CoAP: Rename ip fields", CoapIpFields),
      rule("30.08.21 12:00", "AGE-765: ModbusTCP: Divide address and port", ModbusEndpoint),
      rule("02.09.21 12:00", "AGE-763: ModbusTCP: Add new property attributes", ModbusAttributes),
      rule("13.09.21 11:00", "AGE-769: OPCUA: Move namespace into properties",
           MoveIntoProperties("namespace")),
      rule("15.09.21 13:00", "AGE-770: OPCUA: Move interval into properties",
           MoveIntoProperties("interval")),
      rule("28.09.21 10:55", "AGE-764: ModbusTCP: Move rate out from device configuration",
           MoveRate("modbus.tcp")),
      rule("29.09.21 07:18", "AGE-761: CoAP: Move rate out from device configuration",
           MoveRate("coap")),
      rule("29.09.21 11:35", "AGE-768: s7: Move rate out from device configuration",
           MoveRate("siemens.s7")),
      rule("19.10.21 10:00", "AGE-938: RFID: Adopt endpoint format",
           Endpoint("ovrant.rfid", "address", "", 9000)),
      rule("19.10.21 11:05", "AGE-939: PTL: Adopt endpoint format",
           Endpoint("ovrant.ptl", "address", "port", 0)),
      rule("19.10.21 11:25", "AGE-937: OPCUA: Adopt endpoint format", OpcUaEndpoint),
      rule("19.10.21 11:53", "AGE-912: s7: Adopt endpoint format",
           Endpoint("siemens.s7", "address", "", 102)),
      rule("26.10.21 11:00", "AGE-914: OPCUA: Adopt sampling_interval naming",
           OpcUaSamplingInterval),
      rule("27.10.21 12:57", "AGE-940: Brannic: Adopt endpoint format",
           Endpoint("ovrant.brannic", "broker", "port", 0)),
      rule("16.11.21 11:26", "AGE-967: OPCUA: Free property names", OpcUaNodeIds),
      rule("18.11.21 11:54", "AGE-966: Quillo4: Free property names", Quillo4Channels),
      rule("24.11.21 13:55", "AGE-969: Generic: Free property names",
           NameAttribute("mqtt.generic", "item")),
      rule("25.11.21 11:55", "AGE-968: S7: Free property names",
           NameAttribute("siemens.s7", "addressing")),
  };
}

}  // namespace veyra::database::migration::v2021
