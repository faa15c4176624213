/*
 * Keeps the service's readable copy of things and asks for changes to them. Bus events enter
 * through Handle and HandleAll and update the repository, whose hook passes each applied event on
 * to the synchroniser. Reads fetch a thing by id and render it as a JSON payload, alone or in a
 * list. Changes become commands in Write, which answers with the commander's reply or waits for
 * the event that brings the change back. The change methods leave the repository alone, so a read
 * shows a change once its event has been applied.
 */
#include "module/things/internal/projection/projection.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <utility>

#include "common/utils/clock.h"
#include "common/utils/value.h"
#include "module/things/internal/projection/errors.h"
#include "platform/json/writer.h"

namespace veyra::module::things::projection {
namespace {

namespace wot = model::wot;
using boot::F;

Result<Payload> ThingDocument(const Params& params, const wot::Thing& thing) {
  if (params.Has("small")) return data::ThingSmall(thing);
  return data::Thing(thing);
}

}  // namespace

Result<uint64_t> ParseId(const std::string& text) {
  uint64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // The whole text must be consumed: "12x" stops at the x, and a value beyond 64 bits gives an
  // error code. For an unsigned target from_chars takes no sign or leading blank, so "-1" and " 1"
  // fail too, while "007" is 7.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return tl::unexpected(kErrInvalidId);
  }
  return id;
}

// The synchroniser receives a copy of proxy_, not the moved-from parameter. This relies on proxy_
// being declared, and so initialised, before synchronizer_.
Projection::Projection(CmdProxy proxy, boot::Logger logger, TimeoutFunc timeout)
    : proxy_(std::move(proxy)),
      logger_(std::move(logger)),
      synchronizer_(std::make_unique<Synchronizer>(proxy_, std::move(timeout))) {}

Projection::~Projection() {
  // The repository's thread runs the synchroniser's hook; it ends first.
  repository_.reset();
}

Result<std::unique_ptr<Projection>> Projection::New(cmdclient::SendCommandFunc send,
                                                    std::vector<model::RepositoryOption> load,
                                                    model::PostExecute hook, boot::Logger logger,
                                                    TimeoutFunc timeout) {
  // The constructor is private, so make_unique could not call it. The time-out function is handed
  // over twice because the proxy and the synchroniser each keep their own.
  std::unique_ptr<Projection> p(
      new Projection(CmdProxy(std::move(send), timeout), std::move(logger), timeout));
  Synchronizer* sync = p->synchronizer_.get();
  // The hook has to be in the options before the repository is made, so it captures a plain
  // pointer. The synchroniser lives on the heap, and its address stays the same when `p` is
  // returned.
  load.push_back(model::WithPostExecute(
      [sync](const event::Event& e, const wot::Thing& thing) { sync->Receive(e, thing); }));
  if (hook) load.push_back(model::WithPostExecute(std::move(hook)));
  auto repository = model::NewRepository(std::move(load));
  // On this path `p` is destroyed without a repository; resetting the empty pointer in the
  // destructor does nothing.
  if (!repository) return Fail(repository.error());
  p->repository_ = std::move(*repository);
  // The applier refers to the repository, so it can only be made now. It reports one list of
  // statuses, of which only the failures are logged; the logger is copied into the callback.
  p->applier_ = std::make_unique<model::ListApplier>(
      *p->repository_, [logger = p->logger_](std::vector<Status> statuses) {
        for (const auto& st : statuses) {
          if (!st) logger.Warn("cannot apply event", {F("error", st.error())});
        }
      });
  return p;
}

void Projection::Handle(const std::shared_ptr<const ::event::Event>& core) {
  if (auto st = repository_->Apply(core); !st) {
    logger_.Warn("cannot apply event", {F("error", st.error())});
  }
}

void Projection::HandleAll(const std::vector<std::shared_ptr<const ::event::Event>>& cores) {
  (*applier_)(cores);
}

Result<wot::Thing> Projection::Get(uint64_t id) { return repository_->Get(id); }

// The first id that is malformed or cannot be fetched fails the whole selection, and what was
// gathered so far is dropped. No ids give an empty selection.
Result<std::vector<wot::Thing>> Projection::Select(const Params& params) {
  auto [ids, present] = params.Values("ids");
  std::set<uint64_t> seen;
  std::vector<wot::Thing> selection;
  for (const auto& text : ids) {
    auto id = ParseId(text);
    if (!id) return Fail(id.error());
    // Duplicates are found by number, not by text, so "1" and "01" count as the same thing. For
    // the ids 2, 1, 2 the result is thing 2, then thing 1.
    if (!seen.insert(*id).second) continue;
    auto thing = Get(*id);
    if (!thing) return Fail(thing.error());
    selection.push_back(std::move(*thing));
  }
  return selection;
}

Result<Payload> Projection::Things(const Params& params) {
  auto selected = Select(params);
  if (!selected) return Fail(selected.error());
  std::vector<wot::Thing>& selection = *selected;
  // The answer is in id order whatever the query's order. Select has removed duplicates, so no two
  // elements compare equal and the order is fully determined.
  std::sort(selection.begin(), selection.end(),
            [](const wot::Thing& a, const wot::Thing& b) { return a.Id < b.Id; });
  // Starting from an array makes an empty selection an empty list.
  Payload out = Payload::array();
  for (const auto& thing : selection) {
    auto doc = ThingDocument(params, thing);
    if (!doc) return doc;
    out.push_back(std::move(*doc));
  }
  return out;
}

// Checks that each thing exists but keeps only its id, so no thing is held in memory for the whole
// list. Next fetches each one when its turn comes.
Result<ThingList> Projection::ListThings(const Params& params) {
  auto [texts, present] = params.Values("ids");
  std::vector<uint64_t> ids;
  ids.reserve(texts.size());
  // Checked in the order of the query, so that the failure is the one `Things` meets first.
  for (const auto& text : texts) {
    auto id = ParseId(text);
    if (!id) return Fail(id.error());
    auto held = repository_->Exists(*id);
    if (!held) return Fail(held.error());
    if (!*held) return Fail(wot::kErrNotFound);
    ids.push_back(*id);
  }
  // std::unique drops only neighbouring duplicates, so the sort must come first: 2, 1, 2 becomes
  // 1, 2, 2 and then 1, 2.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ThingList(this, params.Has("small"), std::move(ids));
}

// The position survives between calls in next_. With 20 ids the first call writes the bracket and
// up to 16 things and returns true; the second writes the last 4, closes the list and returns
// false. An empty list is complete after one call. Once false has been returned it must not be
// called again, as that would append another closing bracket.
Result<bool> ThingList::Next(std::string& out) {
  // Things per part: a part stays small while the repository's lock is taken once per thing.
  constexpr size_t kThingsPerPart = 16;
  if (!started_) {
    out += '[';
    started_ = true;
  }
  // The end is fixed once per call, and a skipped thing still uses up its place, so a part can
  // hold fewer than 16 things, even none, and still return true.
  for (size_t end = std::min(ids_.size(), next_ + kThingsPerPart); next_ < end; ++next_) {
    auto thing = projection_->Get(ids_[next_]);
    if (!thing) {
      // The thing was there when ListThings checked it and has been removed since. Any other
      // failure ends the list.
      if (thing.error().SameAs(wot::kErrNotFound)) continue;
      return Fail(thing.error());
    }
    // The explicit Result gives both arms of the conditional the same type.
    auto doc = small_ ? Result<Payload>(data::ThingSmall(*thing)) : data::Thing(*thing);
    if (!doc) return Fail(doc.error());
    // The comma depends on whether something was written, not on next_: if the first thing was
    // skipped, the second must still come without one.
    if (written_) out += ',';
    out += json::Write(*doc);
    written_ = true;
  }
  if (next_ < ids_.size()) return true;
  out += "]\n";
  return false;
}

Result<Payload> Projection::Thing(const Params& params, uint64_t id) {
  auto thing = Get(id);
  if (!thing) return Fail(thing.error());
  return ThingDocument(params, *thing);
}

// One value that cannot be rendered fails the whole map, not just its own entry.
Result<Payload> Projection::PropertyValues(const Params&, uint64_t id) {
  auto thing = Get(id);
  if (!thing) return Fail(thing.error());
  Payload out = Payload::object();
  for (const auto& [name, property] : thing->Properties) {
    auto value = data::ValueJson(property.Value.get());
    if (!value) return value;
    out[name] = std::move(*value);
  }
  return out;
}

Result<Payload> Projection::PropertyValue(const Params&, uint64_t id, const std::string& name) {
  auto thing = Get(id);
  if (!thing) return Fail(thing.error());
  auto property = thing->Property(name);
  if (!property) return Fail(property.error());
  auto value = data::ValueJson((*property)->Value.get());
  if (!value) return value;
  Payload out = Payload::object();
  out[name] = std::move(*value);
  out["measure_time"] = (*property)->LastMeasurementTime;
  return out;
}

Result<Payload> Projection::ActionsMap(const Params&, uint64_t id) {
  auto thing = Get(id);
  if (!thing) return Fail(thing.error());
  Payload out = Payload::object();
  for (auto& [name, action] : thing->Actions) {
    const wot::ActionItem* latest = action.Latest();
    // An action that has no latest item keeps its name in the map, with null as its value.
    out[name] = latest ? data::ActionItem(*latest) : Payload(nullptr);
  }
  return out;
}

Result<Payload> Projection::ActionQueue(const Params&, uint64_t id, const std::string& name,
                                        size_t count) {
  auto thing = Get(id);
  if (!thing) return Fail(thing.error());
  auto action = thing->Action(name);
  if (!action) return Fail(action.error());
  // A count of 1 changes the shape of the answer: the bare latest item, or null when there is
  // none, instead of what data::ActionQueue makes of the queue.
  if (count == 1) {
    const wot::ActionItem* latest = (*action)->Latest();
    return latest ? data::ActionItem(*latest) : Payload(nullptr);
  }
  // `thing` is this call's own value, so its queue can be moved out.
  return data::ActionQueue(std::move((*action)->Queue), count);
}

Result<Payload> Projection::ActionRequest(const Params&, uint64_t id, const std::string& name,
                                          const std::string& item) {
  auto thing = Get(id);
  if (!thing) return Fail(thing.error());
  auto action = thing->Action(name);
  if (!action) return Fail(action.error());
  const auto& queue = (*action)->Queue;
  // Searched from the back, so if an id occurs twice the item nearest the end is returned.
  for (auto it = queue.rbegin(); it != queue.rend(); ++it) {
    if (it->Id == item) return data::ActionItem(*it);
  }
  return tl::unexpected(wot::kErrNotFound);
}

Result<Payload> Projection::EventsMap(const Params&, uint64_t id) {
  auto thing = Get(id);
  if (!thing) return Fail(thing.error());
  Payload out = Payload::object();
  for (auto& [name, event] : thing->Events) {
    const wot::EventItem* latest = event.Latest();
    // An event without items stays in the map as null, as in ActionsMap.
    if (!latest) {
      out[name] = nullptr;
      continue;
    }
    auto doc = data::EventItem(*latest);
    if (!doc) return doc;
    out[name] = std::move(*doc);
  }
  return out;
}

Result<Payload> Projection::EventQueue(const Params&, uint64_t id, const std::string& name,
                                       size_t count) {
  auto thing = Get(id);
  if (!thing) return Fail(thing.error());
  auto event = thing->Event(name);
  if (!event) return Fail(event.error());
  if (count == 1) {
    const wot::EventItem* latest = (*event)->Latest();
    // A successful answer holding JSON null, not a failure: the event exists but has no item yet.
    if (!latest) return nullptr;
    return data::EventItem(*latest);
  }
  return data::EventQueue(std::move((*event)->Queue), count);
}

// The single path by which the change methods below reach the commander. The payload is serialised
// into the command here, so the pointer only has to stay valid for this call.
Result<Payload> Projection::Write(const Params& params, uint64_t id, std::string name,
                                  ::cmd::CommandType type, const google::protobuf::Message* payload,
                                  uint64_t tenant) {
  ::cmd::Command command;
  command.mutable_id()->set_thingid(id);
  command.mutable_id()->set_name(std::move(name));
  command.set_type(type);
  auto* metadata = command.mutable_metadata();
  metadata->set_timestamp(utils::UnixMilli());
  metadata->set_senderid("things");
  // Only a creation carries the tenant; for the other types the parameter, 0 by default, is
  // ignored.
  if (type == ::cmd::CreateThingType) metadata->set_tenantid(tenant);
  // Without a payload the command's body stays unset, as for deletions.
  if (payload != nullptr && !payload->SerializeToString(command.mutable_command())) {
    return tl::unexpected(Error::New("cannot serialize command payload"));
  }
  // With "async" the commander's reply is the answer, so the change may not be readable yet.
  // Otherwise the synchroniser decides by command type whether to wait.
  if (params.Has("async")) return proxy_.Send(command);
  return synchronizer_->Send(std::move(command));
}

Result<Payload> Projection::CreateThing(const Params& params, const Struct& description,
                                        uint64_t tenant) {
  // The thing does not exist yet, so the command goes out with id 0 and no name.
  return Write(params, 0, "", ::cmd::CreateThingType, &description, tenant);
}

Result<Payload> Projection::UpdateThing(const Params& params, uint64_t id, const Struct& changes) {
  // The same command type serves UpdateProperty. The empty name marks a change to the thing
  // itself, and Outcome relies on the event's name to tell the two apart.
  return Write(params, id, "", ::cmd::ChangeConfigPropertiesType, &changes);
}

// The synchroniser does not wait for deletions, so after success the thing may still be readable
// until its event has been applied.
Status Projection::DeleteThing(const Params& params, uint64_t id) {
  auto r = Write(params, id, "", ::cmd::DeleteThingType, nullptr);
  if (!r) return Fail(r.error());
  return {};
}

Result<Payload> Projection::CloneThing(const Params& params, uint64_t id, const Struct& request) {
  return Write(params, id, "", ::cmd::CloneThingType, &request);
}

Result<Payload> Projection::CreateProperty(const Params& params, uint64_t id,
                                           const Struct& description) {
  return Write(params, id, "", ::cmd::CreatePropertyType, &description);
}

Result<Payload> Projection::UpdateProperty(const Params& params, uint64_t id,
                                           const std::string& name, const Struct& changes) {
  return Write(params, id, name, ::cmd::ChangeConfigPropertiesType, &changes);
}

Status Projection::DeleteProperty(const Params& params, uint64_t id, const std::string& name) {
  auto r = Write(params, id, name, ::cmd::DeletePropertyType, nullptr);
  if (!r) return Fail(r.error());
  return {};
}

// The body repeats the property's name: for "level" it must be {"level": 3}, and only the 3 is
// sent.
Result<Payload> Projection::WriteIntent(const Params& params, uint64_t id, const std::string& name,
                                        const Struct& body) {
  // This must precede the access to begin(), which may not be dereferenced on an empty map. An
  // empty body and one with two fields get the same error.
  if (body.fields_size() != 1) return tl::unexpected(kErrMissingValue);
  const auto& [key, value] = *body.fields().begin();
  if (key != name) return tl::unexpected(kErrWrongPropName);
  return Write(params, id, name, ::cmd::WritePropertyType, &value);
}

// An empty `name` accepts whichever action the body names; otherwise the two must agree. The
// command carries the name from the body.
Result<Payload> Projection::ScheduleAction(const Params& params, uint64_t id,
                                           const std::string& name, const ActionSchedule& body) {
  // An empty body is refused here too, which keeps the dereference below valid.
  if (body.size() != 1) return tl::unexpected(kErrMultipleActions);
  const auto& [key, input] = *body.begin();
  if (!name.empty() && key != name) return tl::unexpected(kErrWrongAction);
  // A missing input and an explicit null are treated alike: the command goes out without a
  // payload. The pointer refers into `body`, which outlives the call to Write.
  const Value* payload = input && input->kind_case() != Value::kNullValue ? &*input : nullptr;
  return Write(params, id, key, ::cmd::ScheduleActionType, payload);
}

Status Projection::ActionCancel(const Params& params, uint64_t id, const std::string& name,
                                const std::string& item) {
  // The item's id travels as a string value in the command's payload; the command's own id names
  // the thing and the action.
  Value value;
  value.set_string_value(item);
  auto r = Write(params, id, name, ::cmd::CancelActionType, &value);
  if (!r) return Fail(r.error());
  return {};
}

}  // namespace veyra::module::things::projection
