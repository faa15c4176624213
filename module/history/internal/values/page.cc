#include "module/history/internal/values/page.h"

#include <google/protobuf/util/message_differencer.h>

#include <nlohmann/json.hpp>
#include <utility>
#include <variant>

#include "common/utils/value.h"
#include "platform/json/writer.h"

namespace veyra::module::history::values {
namespace {

nlohmann::json TimeJson(int64_t ts, const std::string& format) {
  return std::visit([](auto v) { return nlohmann::json(std::move(v)); },
                    ConvertTimeToFormat(ts, format));
}

const json::WriteOptions kIndented{.indent = 2, .trailing_newline = true};

}  // namespace

bool HistoricalValue::operator==(const HistoricalValue& other) const {
  if (MeasureTS != other.MeasureTS || Value.has_value() != other.Value.has_value()) return false;
  return !Value || google::protobuf::util::MessageDifferencer::Equals(*Value, *other.Value);
}

Result<std::string> Encode(const PropertyHistory& page) {
  nlohmann::json doc = nlohmann::json::object();
  doc["amount"] = page.Amount;
  if (page.Cursor) {
    nlohmann::json cursor = nlohmann::json::object();
    if (!page.Cursor->After.empty()) cursor["after"] = page.Cursor->After;
    if (!page.Cursor->Before.empty()) cursor["before"] = page.Cursor->Before;
    doc["cursor"] = std::move(cursor);
  } else {
    doc["cursor"] = nullptr;
  }
  doc["id"] = page.ThingId;
  nlohmann::json items = nlohmann::json::array();
  for (const auto& sample : page.Items) {
    nlohmann::json item = nlohmann::json::object();
    item["measure_time"] = TimeJson(sample.MeasureTS, page.Format);
    if (sample.Value) {
      auto value = utils::ValueJson(*sample.Value);
      if (!value) return Fail(value.error());
      item["value"] = std::move(*value);
    } else {
      item["value"] = nullptr;
    }
    items.push_back(std::move(item));
  }
  doc["items"] = std::move(items);
  doc["query"] = {{"end", TimeJson(UnixSeconds(page.Query.End), page.Format)},
                  {"start", TimeJson(UnixSeconds(page.Query.Start), page.Format)}};
  return json::Write(doc, kIndented);
}

std::string EncodeError(const std::string& text) {
  return json::Write(nlohmann::json{{"error", text}}, kIndented);
}

}  // namespace veyra::module::history::values
