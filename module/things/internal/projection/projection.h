// The things service's own view of every thing: a thing repository fed by the thing events of the
// bus, from which every read is answered, and the commands through which every change is asked
// of the commander.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "cmd/command.pb.h"
#include "common/boot/logger/logger.h"
#include "common/cmdclient/commando.h"
#include "common/model/repository.h"
#include "common/utils/params.h"
#include "module/things/internal/data/documents.h"
#include "module/things/internal/projection/synchronizer.h"

namespace veyra::module::things::projection {

using google::protobuf::Struct;
using google::protobuf::Value;
using utils::Params;

// The body of an action request: action name to its optional input.
using ActionSchedule = std::map<std::string, std::optional<Value>>;

// A thing id written in decimal; kErrInvalidId otherwise.
Result<uint64_t> ParseId(const std::string& text);

// What a CSV import needs beyond the projection.
struct CsvAccess {
  // The id of the stored thing named `name` in `tenant`; the thing model's kErrNotFound when
  // there is none.
  std::function<Result<uint64_t>(const std::string& name, uint64_t tenant)> resolve;
  // Whether the caller may change the thing `id`, which existed before the import; kErrForbidden
  // when not. Asked at most once per thing and import.
  std::function<Status(uint64_t id)> may_configure;
};

class Projection;

// The list of things of `Projection::Things`, encoded a few things at a time: together the parts
// are the bytes of `data::Encode` of that list. A thing removed after the list was made is left
// out.
class ThingList {
 public:
  // Appends the next part to `out`; false after the last one. Fails as documents fail.
  Result<bool> Next(std::string& out);

 private:
  friend class Projection;
  ThingList(Projection* projection, bool small, std::vector<uint64_t> ids)
      : projection_(projection), small_(small), ids_(std::move(ids)) {}

  Projection* projection_;
  bool small_;
  std::vector<uint64_t> ids_;
  size_t next_ = 0;
  bool started_ = false;
  bool written_ = false;
};

class Projection {
 public:
  // `load` fills the repository before it serves (the module passes the database load); the
  // synchroniser's hook runs after each applied event, then `hook`. A failing load fails this.
  static Result<std::unique_ptr<Projection>> New(cmdclient::SendCommandFunc send,
                                                 std::vector<model::RepositoryOption> load,
                                                 model::PostExecute hook, boot::Logger logger,
                                                 TimeoutFunc timeout);
  ~Projection();

  // The bus callback: applies the event; a refused one is logged and dropped.
  void Handle(const std::shared_ptr<const ::event::Event>& core);
  // The same for events delivered together, applied with one hand-over to the repository; the
  // next list is taken while this one is applied.
  void HandleAll(const std::vector<std::shared_ptr<const ::event::Event>>& cores);

  Result<Payload> Things(const Params& params);
  // The same list, to be encoded as it is sent; fails at once as `Things` would for its ids. The
  // list refers to this projection.
  Result<ThingList> ListThings(const Params& params);
  Result<Payload> Thing(const Params& params, uint64_t id);
  Result<Payload> PropertyValues(const Params& params, uint64_t id);
  Result<Payload> PropertyValue(const Params& params, uint64_t id, const std::string& name);
  Result<Payload> ActionsMap(const Params& params, uint64_t id);
  Result<Payload> ActionQueue(const Params& params, uint64_t id, const std::string& name,
                              size_t count);
  Result<Payload> ActionRequest(const Params& params, uint64_t id, const std::string& name,
                                const std::string& item);
  Result<Payload> EventsMap(const Params& params, uint64_t id);
  Result<Payload> EventQueue(const Params& params, uint64_t id, const std::string& name,
                             size_t count);

  // The things under "ids", in that order, each once, as a CSV file of one row per property.
  Result<std::string> ThingsPropertiesToCSV(const Params& params);
  // Creates and changes things and properties, row by row, from the CSV `file` for `tenant`.
  // A file that cannot be read as CSV fails whole at the first such failure (rows before it stay
  // applied); a row that fails is recorded as "line N: ..." and the next one is read. The
  // recorded failures come back together. Stops early once `ctx` ends.
  Status ProcessCSV(const Params& params, std::istream& file, const Context& ctx, uint64_t tenant,
                    const CsvAccess& access);

  Result<Payload> CreateThing(const Params& params, const Struct& description, uint64_t tenant);
  Result<Payload> UpdateThing(const Params& params, uint64_t id, const Struct& changes);
  Status DeleteThing(const Params& params, uint64_t id);
  Result<Payload> CloneThing(const Params& params, uint64_t id, const Struct& request);
  Result<Payload> CreateProperty(const Params& params, uint64_t id, const Struct& description);
  Result<Payload> UpdateProperty(const Params& params, uint64_t id, const std::string& name,
                                 const Struct& changes);
  Status DeleteProperty(const Params& params, uint64_t id, const std::string& name);
  Result<Payload> WriteIntent(const Params& params, uint64_t id, const std::string& name,
                              const Struct& body);
  Result<Payload> ScheduleAction(const Params& params, uint64_t id, const std::string& name,
                                 const ActionSchedule& body);
  Status ActionCancel(const Params& params, uint64_t id, const std::string& name,
                      const std::string& item);

  model::Repository& Repository() { return *repository_; }
  Synchronizer& Sync() { return *synchronizer_; }

 private:
  Projection(CmdProxy proxy, boot::Logger logger, TimeoutFunc timeout);
  Result<Payload> Write(const Params& params, uint64_t id, std::string name,
                        ::cmd::CommandType type, const google::protobuf::Message* payload,
                        uint64_t tenant = 0);
  Result<model::wot::Thing> Get(uint64_t id);
  friend class ThingList;
  // The things under "ids" in that order, each once.
  Result<std::vector<model::wot::Thing>> Select(const Params& params);
  struct Import;
  Status ProcessRecord(const Params& params, Import& import, size_t row);

  CmdProxy proxy_;
  boot::Logger logger_;
  // Declared before the repository so that it outlives the repository's thread and its hook.
  std::unique_ptr<Synchronizer> synchronizer_;
  std::unique_ptr<model::Repository> repository_;
  // Applies what the bus delivers together; made with the repository.
  std::unique_ptr<model::ListApplier> applier_;
};

}  // namespace veyra::module::things::projection
