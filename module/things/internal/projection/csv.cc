// The CSV export and import of things and their properties.
#include "platform/csv/csv.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <map>
#include <set>

#include "common/model/wot/errors.h"
#include "common/utils/multi_error.h"
#include "module/things/internal/data/serialization/property_record.h"
#include "module/things/internal/projection/errors.h"
#include "module/things/internal/projection/projection.h"

namespace veyra::module::things::projection {
namespace {

namespace wot = model::wot;
using serialization::PropertyRecord;

// The header's first column and the delimiter after it, within the first bytes of a file.
constexpr size_t kDelimiterWindow = 10;

Result<char> FindDelimiter(std::istream& file) {
  char head[kDelimiterWindow];
  file.read(head, sizeof head);
  auto got = static_cast<size_t>(file.gcount());
  if (file.bad()) return Fail("csv: reading failed");
  if (got == 0) return Fail(csv::kErrEOF);
  file.clear();
  file.seekg(0);
  if (!file) return Fail("csv: cannot go back to the start of the file");
  static const RE2 delimiter(R"(\s*thing\s*([|,;]))");
  std::string found;
  if (!RE2::PartialMatch(std::string_view(head, got), delimiter, &found)) {
    return Fail(kErrFaultyHeader);
  }
  return found.front();
}

// The id in the answer to a creation: a number, or decimal text when it did not wait.
Result<uint64_t> CreatedId(const Payload& doc) {
  if (doc.is_object()) {
    auto it = doc.find("id");
    if (it != doc.end() && it->is_number_unsigned()) return it->get<uint64_t>();
    if (it != doc.end() && it->is_string()) return ParseId(it->get<std::string>());
  }
  return Fail("creation answered without a thing id");
}

}  // namespace

struct Projection::Import {
  const CsvAccess& access;
  uint64_t tenant;
  PropertyRecord record;
  // The things met so far by name, and which of them were there before the import.
  std::map<std::string, uint64_t> ids;
  std::set<uint64_t> existing;
  // The caller's permission to change each existing thing, asked once.
  std::map<uint64_t, Status> permits;
};

Result<std::string> Projection::ThingsPropertiesToCSV(const Params& params) {
  auto things = Select(params);
  if (!things) return Fail(things.error());
  std::string out(csv::kByteOrderMark);
  csv::Writer writer(out, ';');
  const auto& columns = serialization::Columns();
  writer.Write(std::vector<std::string>(columns.begin(), columns.end()));
  for (const auto& thing : *things) {
    for (const auto& record : serialization::PropertyRecords(thing)) writer.Write(record.Cells());
  }
  return out;
}

Status Projection::ProcessCSV(const Params& params, std::istream& file, const Context& ctx,
                              uint64_t tenant, const CsvAccess& access) {
  auto delimiter = FindDelimiter(file);
  if (!delimiter) return Fail(delimiter.error());
  csv::Reader reader(file, *delimiter);
  csv::Decoder decoder(reader);
  VEYRA_TRY(decoder.ReadHeader());
  Import import{
      .access = access, .tenant = tenant, .record = {}, .ids = {}, .existing = {}, .permits = {}};
  utils::MultiError errors;
  for (size_t row = 1; !ctx.Done(); ++row) {
    auto cells = decoder.Next(serialization::Columns());
    if (!cells) return Fail(cells.error());
    if (!*cells) break;
    auto record = PropertyRecord::FromCells(**cells);
    if (!record) return Fail(record.error());
    import.record = std::move(*record);
    if (auto st = ProcessRecord(params, import, row); !st) {
      errors.Append(Error::Wrap(st.error(), fmt::format("line {}: {}", row, st.error().Text())));
    }
  }
  if (auto err = errors.Return()) return Fail(*err);
  return Ok();
}

Status Projection::ProcessRecord(const Params& params, Import& import, size_t) {
  const PropertyRecord& r = import.record;
  auto known = import.ids.find(r.Thing);
  uint64_t id = 0;
  if (known != import.ids.end()) {
    id = known->second;
  } else {
    auto stored = import.access.resolve(r.Thing, import.tenant);
    if (stored) {
      id = *stored;
      import.existing.insert(id);
    } else if (stored.error().Is(wot::kErrNotFound)) {
      auto created = CreateThing(params, r.ThingData(), import.tenant);
      if (created) {
        auto new_id = CreatedId(*created);
        if (!new_id) return Fail(new_id.error());
        id = *new_id;
      } else if (created.error().Is(kErrCommandConflict)) {
        // Another import (or any client) is making the thing: it is changed as a thing that was
        // there before, once its name is stored.
        Result<uint64_t> made = Fail(wot::kErrNotFound);
        (void)synchronizer_->Await([&] {  // `made` says why not
          made = import.access.resolve(r.Thing, import.tenant);
          return made || !made.error().Is(wot::kErrNotFound);
        });
        if (!made) return Fail(made.error());
        id = *made;
        import.existing.insert(id);
      } else {
        return Fail(created.error());
      }
    } else {
      return Fail(stored.error());
    }
    import.ids.emplace(r.Thing, id);
  }
  auto thing = Get(id);
  if (!thing && thing.error().Is(wot::kErrNotFound) && import.existing.count(id) != 0) {
    // Stored, but made so lately by another client that the projection does not hold it yet.
    (void)synchronizer_->Await([&] {  // `thing` says why not
      thing = Get(id);
      return static_cast<bool>(thing);
    });
  }
  if (!thing) return Fail(thing.error());
  if (!r.EqualThingTypes(thing->Type)) return Fail(kErrWrongThingType);

  // Changing a thing that was there before needs the right to configure it; creating one in
  // this import does not.
  auto may_change = [&]() -> Status {
    if (import.existing.count(id) == 0) return Ok();
    auto permit = import.permits.find(id);
    if (permit == import.permits.end()) {
      permit = import.permits.emplace(id, import.access.may_configure(id)).first;
    }
    return permit->second;
  };
  auto property = thing->Property(r.Property);
  if (property) {
    auto difference = r.PropertyDifference(**property);
    if (!difference) return Fail(difference.error());
    if (!*difference) return Ok();
    VEYRA_TRY(may_change());
    auto changed = UpdateProperty(params, id, r.Property, **difference);
    if (!changed) return Fail(changed.error());
    return Ok();
  }
  VEYRA_TRY(may_change());
  auto created = CreateProperty(params, id, r.PropertyData());
  if (!created) return Fail(created.error());
  return Ok();
}

}  // namespace veyra::module::things::projection
