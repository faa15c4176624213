/*
 * Answers the scripting calls by moving their blocking work to a worker pool while gRPC reactors
 * keep the calls open. A call first has its id and secret parsed; a pool task then checks them and
 * runs the operation in Impl, whose outcome ends the call or, for a subscription, leaves its
 * stream open. Changes go out as commands through Send, and Produce also registers its command
 * ids, which Applied crosses off as their last events arrive. Subscription streams sit in a table
 * that Enter fills, PropertyUpdate reads and the watch thread prunes. Pool tasks share ownership
 * of Impl, so it outlives them.
 */
#include "module/workflow/internal/tunnel/server.h"

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/database/models/transform.h"
#include "common/model/wot/errors.h"
#include "common/utils/clock.h"
#include "common/utils/multi_error.h"
#include "module/workflow/internal/tunnel/descriptions.h"
#include "platform/base/worker_pool.h"
#include "platform/context/context.h"
#include "platform/grpc/backstop.h"
#include "platform/grpc/stream_sender.h"
#include "platform/protobuf/decode.h"

namespace veyra::module::workflow::tunnel {

using google::protobuf::Struct;
using google::protobuf::Value;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kSender = "workflow";
// How often the watch looks for stalled streams and removes ended ones.
constexpr auto kWatchInterval = std::chrono::milliseconds(250);
// Threads for the blocking part of calls; each call holds one only while it runs.
constexpr size_t kWorkerThreads = 256;

::grpc::Status ToStatus(const Error& e) {
  // Only this error gets a code of its own; a client can tell the others apart just by their text.
  if (e.Is(cmdclient::kErrUnavailable)) {
    return ::grpc::Status(::grpc::StatusCode::UNAVAILABLE, e.Text());
  }
  return ::grpc::Status(::grpc::StatusCode::UNKNOWN, e.Text());
}

// Ends a call whose task the pool did not take; without it the reactor would never finish and the
// client would be left waiting.
const ::grpc::Status kBusy(::grpc::StatusCode::UNAVAILABLE, "server is busy");

struct Credentials {
  uint64_t id = 0;
  std::string secret;
};

// Metadata keys may repeat, so exactly one "id" and one "secret" are required: a missing key and a
// repeated one fail alike, and there is never a choice between two values.
Result<Credentials> ParseMetadata(const std::multimap<::grpc::string_ref, ::grpc::string_ref>& md) {
  if (md.empty()) return Fail(kErrNoMetadata);
  auto ids = md.equal_range("id");
  if (std::distance(ids.first, ids.second) != 1) return Fail(kErrParseId);
  VEYRA_TRY_ASSIGN(
      id, ParseUint(std::string_view(ids.first->second.data(), ids.first->second.size()), 32));
  auto secrets = md.equal_range("secret");
  if (std::distance(secrets.first, secrets.second) != 1) return Fail(kErrParseSecret);
  // The secret is copied because the string_ref points into the call's metadata, while the
  // credentials move on into a pool task.
  return Credentials{id, std::string(secrets.first->second.data(), secrets.first->second.size())};
}

// A unary call whose context ends when the client cancels, the call ends or `parent` ends.
class UnaryCall : public ::grpc::ServerUnaryReactor {
 public:
  // ctx_ starts as a copy of `parent` because std::tie can only assign to members that already
  // exist; the derived context replaces it at once.
  explicit UnaryCall(const Context& parent) : ctx_(parent) {
    std::tie(ctx_, cancel_) = WithCancel(parent);
  }
  // Only ends the context, so that a wait on it returns early; the call still needs the Finish of
  // its pool task.
  void OnCancel() override { cancel_(); }
  // The last callback gRPC makes on a reactor, so it may delete itself here. Nothing may touch the
  // reactor afterwards.
  void OnDone() override {
    cancel_();
    delete this;
  }
  const Context& ctx() const { return ctx_; }

 private:
  Context ctx_;
  CancelFunc cancel_;
};

// Writes a list of messages, then finishes.
template <typename T>
class ListWriter : public ::grpc::ServerWriteReactor<T> {
 public:
  // Takes the list over because StartWrite keeps only a pointer: a message must stay in place
  // until its OnWriteDone, so items_ must not change once writing has begun.
  void Begin(std::vector<T> items) {
    items_ = std::move(items);
    Next();
  }
  void OnWriteDone(bool ok) override {
    // A failed write must still lead to Finish, since OnDone, which frees the writer, comes only
    // after it.
    if (!ok) {
      this->Finish(::grpc::Status(::grpc::StatusCode::UNKNOWN, "sending failed"));
      return;
    }
    Next();
  }
  void OnDone() override { delete this; }

 private:
  void Next() {
    if (next_ < items_.size()) {
      // One write is under way at a time, and next_ moves on before it starts because OnWriteDone
      // may come on another thread. With two items, Begin writes the first, the first OnWriteDone
      // writes the second and the next one finishes with OK; an empty list finishes at once.
      this->StartWrite(&items_[next_++]);
    } else {
      this->Finish(::grpc::Status::OK);
    }
  }
  std::vector<T> items_;
  size_t next_ = 0;
};

// A Produce call's commands whose last events are not applied yet, and its signal once all are.
struct ProduceWait {
  // One object is shared by all command ids of a call, and produce_mu guards this set.
  std::set<std::string> pending;
  CancelFunc signal;
};

}  // namespace

Result<uint64_t> ParseUint(std::string_view text, int bits) {
  const std::string quoted = "strconv.ParseUint: parsing \"" + std::string(text) + "\": ";
  bool digits = !text.empty();
  // Checked before from_chars so that a sign, a space or a trailing letter is a syntax error even
  // when the digits before it would overflow.
  for (char c : text) digits = digits && c >= '0' && c <= '9';
  if (!digits) return Fail(quoted + "invalid syntax");
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The test of `bits` comes first because shifting a 64-bit value by 64 is undefined. For 32
  // bits, 4294967295 >> 32 is 0 and passes, while 4294967296 >> 32 is 1 and is out of range.
  if (ec == std::errc::result_out_of_range || (bits < 64 && n >> bits != 0)) {
    return Fail(quoted + "value out of range");
  }
  if (ec != std::errc() || end != text.data() + text.size()) return Fail(quoted + "invalid syntax");
  return n;
}

// State shared by the gRPC callbacks, the pool's tasks, the event delivery and the watch thread.
// It must be owned by a shared_ptr, since Unary calls shared_from_this.
struct ScriptingServer::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(ServiceDeps d)
      : deps(std::move(d)), pool(WorkerPoolOptions{.max_threads = kWorkerThreads}) {
    std::tie(running, stop) = WithCancel(Context::Background());
  }

  ServiceDeps deps;
  // Ends at Stop, and with it every call's wait.
  Context running = Context::Background();
  CancelFunc stop;
  WorkerPool pool;
  // Atomic because calls on several pool threads draw ids at once; the first command gets "1". The
  // ids must stay distinct, as produce_waits is keyed by them.
  std::atomic<uint64_t> cmd_id{0};

  // Writes the subscription streams.
  grpc::StreamSender sender;
  // Thing id to property name to the streams of that property.
  mutable std::shared_mutex table_mu;
  std::map<uint64_t, std::map<std::string, std::vector<std::shared_ptr<grpc::OutStream>>>> table;

  // The Produce calls waiting for the last events of their commands, by command id.
  std::mutex produce_mu;
  std::map<std::string, std::shared_ptr<ProduceWait>> produce_waits;

  // The watch thread holds this mutex during a whole pass and takes table_mu inside it, so never
  // take watch_mu while holding table_mu.
  std::mutex watch_mu;
  std::condition_variable watch_cv;
  bool stopping = false;
  std::thread watcher;

  void Report(std::string_view what) const { deps.logger.Error(what); }

  // Runs `fn` (script id, call context) on the pool after the script's credentials are checked
  // and finishes the call with its outcome.
  template <typename Fn>
  ::grpc::ServerUnaryReactor* Unary(::grpc::CallbackServerContext* call, Fn fn) {
    auto* reactor = new UnaryCall(running);
    auto creds = ParseMetadata(call->client_metadata());
    if (!creds) {
      reactor->Finish(ToStatus(creds.error()));
      return reactor;
    }
    // Holding `self` keeps Impl alive while the task is queued or running. The bare reactor
    // pointer stays valid because OnDone, which deletes it, cannot come before Finish.
    auto run = [self = shared_from_this(), reactor, creds = std::move(*creds), fn = std::move(fn)] {
      // The operation's context ends at the first of four events: the client cancels, the service
      // stops, call_limit passes, or the task itself calls cancel.
      auto [ctx, cancel] = WithTimeout(reactor->ctx(), self->deps.call_limit);
      auto status =
          grpc::Backstop([&](std::string_view what) { self->Report(what); },
                         [&]() -> ::grpc::Status {
                           // Credentials are checked on the pool and before `fn`, so a refused
                           // script causes no lookup and no command.
                           if (auto st = self->deps.authorizer(creds.id, creds.secret); !st) {
                             return ToStatus(st.error());
                           }
                           if (auto st = fn(ctx, creds.id); !st) {
                             return ToStatus(st.error());
                           }
                           return ::grpc::Status::OK;
                         });
      cancel();
      // Must stay the last use of the reactor: after Finish, OnDone may delete it on another
      // thread at any moment.
      reactor->Finish(status);
    };
    // A task that was not taken never runs, so Finish is still called only once.
    if (!pool.Submit(std::move(run))) reactor->Finish(kBusy);
    return reactor;
  }

  Result<uint64_t> Tenant(uint64_t script) {
    VEYRA_TRY_ASSIGN(row, deps.db->Find(script));
    return row.TenantID;
  }

  // The thing id of a request, confirmed to be a thing of the script's tenant.
  Result<uint64_t> OwnThing(uint64_t script, std::string_view text) {
    VEYRA_TRY_ASSIGN(id, ParseUint(text, 64));
    VEYRA_TRY_ASSIGN(tenant, Tenant(script));
    VEYRA_TRY_ASSIGN(own, deps.db->ThingOfTenant(id, tenant));
    // A thing outside the tenant is reported as not found rather than forbidden, so the answer
    // does not confirm that it exists.
    if (!own) return Fail(model::wot::kErrNotFound);
    return id;
  }

  ::cmd::Command NewCommand(::cmd::CommandType type, const google::protobuf::Message& payload) {
    ::cmd::Command c;
    c.set_command_id(std::to_string(++cmd_id));
    c.set_type(type);
    (void)payload.SerializeToString(c.mutable_command());  // a Struct always encodes
    auto* m = c.mutable_metadata();
    m->set_timestamp(utils::UnixMilli());
    m->set_senderid(kSender);
    return c;
  }

  // Sends a command; an answer with a status other than OK fails with the answer's message.
  Result<::cmd::Response> Send(const Context& ctx, const ::cmd::Command& c) {
    VEYRA_TRY_ASSIGN(answer, deps.send_command(ctx, c));
    // Tells a command that was answered but refused from one that could not be sent; the line
    // above has already returned the latter's error.
    if (answer.status() != ::google::rpc::OK) return Fail(answer.msg());
    return answer;
  }

  Status Produce(const Context& ctx, uint64_t script, const Struct& request, Struct& response);
  Result<std::vector<Struct>> Discover(uint64_t script, const Struct& filter);
  Status Read(uint64_t script, const ::scripting::ReadRequest& request, Struct& response);
  Status Write(const Context& ctx, uint64_t script, const ::scripting::WriteRequest& request);
  Status InvokeAction(const Context& ctx, uint64_t script,
                      const ::scripting::ActionRequest& request);

  void Enter(uint64_t thing, const std::string& name,
             const std::shared_ptr<grpc::OutStream>& stream) {
    std::unique_lock lock(table_mu);
    // The client may have left while the checks ran on the pool. A stream that ends just after
    // this test is entered and then removed by a later watch pass.
    if (stream->done()) return;
    table[thing][name].push_back(stream);
  }

  void PropertyUpdate(const ::event::Event& e) {
    // A shared lock is enough because the table is only read here. It is held through Send so that
    // neither Enter nor the watch changes the list while it is in use.
    std::shared_lock lock(table_mu);
    auto thing = table.find(e.id().thingid());
    if (thing == table.end()) return;
    auto subs = thing->second.find(e.id().name());
    // The watch empties lists but leaves their keys in the table, so a property that was once
    // followed can have an entry without streams.
    if (subs == thing->second.end() || subs->second.empty()) return;
    ::api::ValueUpdated update;
    // Decoding waits until a subscriber is found, so events that nobody follows cost two lookups.
    // An event that cannot be decoded is logged and dropped, and the streams stay open.
    if (Status decoded = protobuf::Decode(e.event(), update); !decoded) {
      deps.logger.Error("cannot unmarshal event", {boot::F("error", decoded.error())});
      return;
    }
    // One encoding for every stream of the property.
    sender.Send(subs->second, grpc::Encode(update.value()), deps.queue_limit);
  }

  void Applied(const ::event::Event& e) {
    // A command may cause several events; only the one marked as last counts towards its
    // completion.
    if (!e.last_event()) return;
    std::lock_guard lock(produce_mu);
    auto it = produce_waits.find(e.command_id());
    if (it == produce_waits.end()) return;
    // Moved out first because the erase below destroys the map's element and makes `it` invalid.
    auto awaited = std::move(it->second);
    produce_waits.erase(it);
    awaited->pending.erase(e.command_id());
    // With a thing and two properties, three commands are pending and the third last event
    // signals, in whatever order they come. The signal is given while produce_mu is held, so a
    // hook on it must not take that mutex; Produce's hook only cancels a context.
    if (awaited->pending.empty()) awaited->signal();
  }

  // Removes the ended streams and ends the stalled ones, until Stop.
  void WatchStreams() {
    std::unique_lock wait(watch_mu);
    // The wait returns false when the interval passes, which starts a pass, and true once
    // `stopping` is set, which ends the thread. Testing the flag also covers a Stop that came
    // before the wait began.
    while (!watch_cv.wait_for(wait, kWatchInterval, [&] { return stopping; })) {
      // Streams are copied out so that Watch runs without table_mu and does not hold up event
      // delivery or new subscriptions.
      std::vector<std::shared_ptr<grpc::OutStream>> live;
      {
        std::unique_lock lock(table_mu);
        for (auto& [thing, names] : table) {
          for (auto& [name, subs] : names) {
            std::erase_if(subs, [](const auto& s) { return s->done(); });
            live.insert(live.end(), subs.begin(), subs.end());
          }
        }
      }
      const auto now = Clock::now();
      for (const auto& sub : live) sub->Watch(now, deps.send_limit);
    }
  }
};

// Creates the thing, then its properties, waits until the last events of all these commands are
// applied and answers with the thing as the repository holds it. The whole description is checked
// before the first command goes out, so a malformed one creates nothing.
Status ScriptingServer::Impl::Produce(const Context& ctx, uint64_t script, const Struct& request,
                                      Struct& response) {
  VEYRA_TRY_ASSIGN(tenant, Tenant(script));
  Struct description = request;
  auto& fields = *description.mutable_fields();
  // Actions and events are dropped without an error: this call creates only the thing and its
  // properties.
  fields.erase("actions");
  fields.erase("events");
  std::vector<Struct> properties;
  if (auto it = fields.find("properties"); it != fields.end()) {
    if (it->second.kind_case() != Value::kStructValue) return Fail(kErrParseProperties);
    for (const auto& [key, p] : it->second.struct_value().fields()) {
      // An empty description {} is refused as well as one that is not an object.
      if (p.kind_case() != Value::kStructValue || p.struct_value().fields().empty()) {
        return Fail(kErrParsePropertyDescription);
      }
      // The key becomes the property's "name" and replaces one given inside the description:
      // "temp": {"type": "number"} is sent as {"type": "number", "name": "temp"}.
      Struct payload = p.struct_value();
      (*payload.mutable_fields())["name"].set_string_value(key);
      properties.push_back(std::move(payload));
    }
    // Erased only after the loop, which reads from this entry. The thing's own command then
    // carries no properties, as each has a command of its own.
    fields.erase(it);
  }

  std::vector<::cmd::Command> commands;
  // Must be the first command, because its answer supplies the thing id that the property commands
  // need.
  commands.push_back(NewCommand(::cmd::CreateThingType, description));
  commands.back().mutable_metadata()->set_tenantid(tenant);
  for (const auto& p : properties) commands.push_back(NewCommand(::cmd::CreatePropertyType, p));

  // Entered before the first command is sent, so that no event of them can pass unseen.
  auto awaited = std::make_shared<ProduceWait>();
  // Derived from Background and not from `ctx`, so that `completed` ends only when all events are
  // applied; otherwise a timeout would look like success.
  auto [completed, signal] = WithCancel(Context::Background());
  awaited->signal = signal;
  {
    std::lock_guard lock(produce_mu);
    for (const auto& c : commands) {
      awaited->pending.insert(c.command_id());
      produce_waits[c.command_id()] = awaited;
    }
  }
  // Removes what Applied has not yet removed, so that a failed or timed-out call leaves no entry
  // behind. Erasing an id that is already gone does nothing.
  auto forget = [&] {
    std::lock_guard lock(produce_mu);
    for (const auto& c : commands) produce_waits.erase(c.command_id());
  };

  uint64_t thing = 0;
  for (auto& c : commands) {
    // Leaves the loop instead of returning, so that the code below cleans up and reports the
    // context's error. The unsent commands stay pending, so the call cannot count as completed.
    if (ctx.Done()) break;
    if (c.type() == ::cmd::CreatePropertyType) c.mutable_id()->set_thingid(thing);
    auto answer = Send(ctx, c);
    if (!answer) {
      forget();
      return Fail(answer.error());
    }
    if (c.type() == ::cmd::CreateThingType) thing = answer->id().thingid();
  }
  // Ends with the completion or with the call.
  auto [either, cancel_either] = WithCancel(ctx);
  // Joins two ends into one wait: `either` is a child of `ctx` and so ends with it, and this hook
  // ends it when the events are complete.
  uint64_t hook = completed.OnDone([cancel = cancel_either] { cancel(); });
  either.Wait();
  completed.RemoveOnDone(hook);
  cancel_either();
  forget();
  // `either` ends in both cases, so only `completed` tells success from a cancelled or expired
  // call.
  if (!completed.Done()) return Fail(ctx.Err().value_or(kErrCanceled));
  VEYRA_TRY_ASSIGN(created, deps.repo->Get(thing));
  response = ToStruct(created);
  return Ok();
}

Result<std::vector<Struct>> ScriptingServer::Impl::Discover(uint64_t script, const Struct& filter) {
  VEYRA_TRY_ASSIGN(tenant, Tenant(script));
  // The tenant condition is added first and whatever the filter holds, so a filter cannot leave it
  // out.
  store::ThingQuery query = {{"tenant_id", sql::Value(tenant)}};
  auto text = [](const Value& v) {
    return v.kind_case() == Value::kStringValue ? v.string_value() : std::string();
  };
  for (const auto& [key, v] : filter.fields()) {
    if (key == "id" || key == "name" || key == "title" || key == "description") {
      // A value that is not a string becomes an empty text, and its condition is still added. Keys
      // not named here are ignored.
      query.emplace_back(key, sql::Value(text(v)));
    } else if (key == "@type") {
      // A list is joined in its given order: ["Sensor", "Light"] becomes "Sensor;Light". A single
      // string is used as it is.
      std::string types;
      if (v.kind_case() == Value::kListValue) {
        for (int i = 0; i < v.list_value().values_size(); ++i) {
          if (i > 0) types += ";";
          types += text(v.list_value().values(i));
        }
      } else {
        types = text(v);
      }
      query.emplace_back("thing_types", sql::Value(types));
    }
  }
  VEYRA_TRY_ASSIGN(rows, deps.db->QueryThings(query));
  // No match is an error for the script, not an empty stream.
  if (rows.empty()) return Fail(model::wot::kErrNotFound);
  std::vector<Struct> out;
  out.reserve(rows.size());
  for (const auto& row : rows)
    out.push_back(ToStruct(database::models::TransformThingFromGorm(row)));
  return out;
}

Status ScriptingServer::Impl::Read(uint64_t script, const ::scripting::ReadRequest& request,
                                   Struct& response) {
  VEYRA_TRY_ASSIGN(id, OwnThing(script, request.thingid()));
  VEYRA_TRY_ASSIGN(thing, deps.repo->Get(id));
  auto& fields = *response.mutable_fields();
  for (const auto& name : request.properties()) {
    Value v;
    // Null is the answer for a property that the thing lacks or whose read gives no value, so
    // every requested name appears in the response.
    v.set_null_value(google::protobuf::NULL_VALUE);
    if (auto p = thing.Property(name); p) {
      if (auto value = (*p)->Read()) v = std::move(*value);
    }
    fields[name] = std::move(v);
  }
  return Ok();
}

Status ScriptingServer::Impl::Write(const Context& ctx, uint64_t script,
                                    const ::scripting::WriteRequest& request) {
  VEYRA_TRY_ASSIGN(id, OwnThing(script, request.thingid()));
  // All values are checked before the first command is sent, so an incomplete request writes
  // nothing.
  for (const auto& [name, v] : request.properties().fields()) {
    if (v.kind_case() == Value::KIND_NOT_SET) return Fail(kErrIncompleteRequest);
  }
  utils::MultiError errors;
  for (const auto& [name, v] : request.properties().fields()) {
    auto c = NewCommand(::cmd::WritePropertyType, v);
    c.mutable_id()->set_thingid(id);
    c.mutable_id()->set_name(name);
    // A failed write does not stop the others; the errors are gathered and reported together after
    // the loop. A request without properties sends nothing and succeeds.
    errors.Append(Send(ctx, c));
  }
  if (auto e = errors.Return()) return Fail(*e);
  return Ok();
}

Status ScriptingServer::Impl::InvokeAction(const Context& ctx, uint64_t script,
                                           const ::scripting::ActionRequest& request) {
  if (!request.has_id()) return Fail(kErrIncompleteRequest);
  VEYRA_TRY_ASSIGN(id, OwnThing(script, request.id().thingid()));
  Value parameter;
  // A parameter that is absent or has no kind set is sent as an explicit null, so the command
  // always carries a Value.
  if (request.has_parameter() && request.parameter().kind_case() != Value::KIND_NOT_SET) {
    parameter = request.parameter();
  } else {
    parameter.set_null_value(google::protobuf::NULL_VALUE);
  }
  auto c = NewCommand(::cmd::ScheduleActionType, parameter);
  c.mutable_id()->set_thingid(id);
  c.mutable_id()->set_name(request.id().name());
  // Success means that the commander answered the request with OK; nothing here waits for the
  // action to run or for its result.
  VEYRA_TRY(Send(ctx, c));
  return Ok();
}

ScriptingServer::ScriptingServer(ServiceDeps deps)
    : DecodingService("scripting.Scripting"), impl_(std::make_shared<Impl>(std::move(deps))) {
  Unary("Produce", &ScriptingServer::Produce);
  ServerStream("Discover", &ScriptingServer::Discover);
  ServerStream("SubscribeProperty", &ScriptingServer::PropertyStream);
  Unary("Read", &ScriptingServer::Read);
  Unary("Write", &ScriptingServer::Write);
  Unary("InvokeAction", &ScriptingServer::InvokeAction);
  // The thread gets a bare pointer, which is enough because Stop, also called by the destructor,
  // joins it before impl_ is released.
  impl_->watcher = std::thread([impl = impl_.get()] { impl->WatchStreams(); });
}

ScriptingServer::~ScriptingServer() { Stop(); }

void ScriptingServer::Stop() {
  // Comes first so that tasks waiting for the commander or for events can return before the pool
  // is stopped.
  impl_->stop();
  {
    // The flag is set under the mutex so that the watcher cannot miss the notification between
    // testing it and going to sleep, which would delay the join by an interval.
    std::lock_guard lock(impl_->watch_mu);
    impl_->stopping = true;
  }
  impl_->watch_cv.notify_all();
  // Stop can run twice, by an explicit call and by the destructor; joinable keeps the second from
  // joining again.
  if (impl_->watcher.joinable()) impl_->watcher.join();
  impl_->sender.Stop();
  impl_->pool.Stop();
}

size_t ScriptingServer::Subscriptions() const {
  std::shared_lock lock(impl_->table_mu);
  size_t n = 0;
  for (const auto& [thing, names] : impl_->table) {
    for (const auto& [name, subs] : names) {
      // Ended streams stay in the table until the next watch pass, so they are left out of the
      // count here.
      for (const auto& s : subs) n += s->done() ? 0 : 1;
    }
  }
  return n;
}

void ScriptingServer::PropertyUpdate(const ::event::Event& e) { impl_->PropertyUpdate(e); }

void ScriptingServer::Applied(const ::event::Event& e) { impl_->Applied(e); }

::grpc::ServerUnaryReactor* ScriptingServer::Produce(::grpc::CallbackServerContext* ctx,
                                                     const Struct* request, Struct* response) {
  // The bare `impl` is enough inside `fn`, since the task that Unary builds around it holds a
  // shared_ptr.
  return impl_->Unary(ctx,
                      [impl = impl_.get(), request, response](const Context& c, uint64_t script) {
                        return impl->Produce(c, script, *request, *response);
                      });
}

::grpc::ServerUnaryReactor* ScriptingServer::Read(::grpc::CallbackServerContext* ctx,
                                                  const ::scripting::ReadRequest* request,
                                                  Struct* response) {
  return impl_->Unary(ctx,
                      [impl = impl_.get(), request, response](const Context&, uint64_t script) {
                        return impl->Read(script, *request, *response);
                      });
}

::grpc::ServerUnaryReactor* ScriptingServer::Write(::grpc::CallbackServerContext* ctx,
                                                   const ::scripting::WriteRequest* request,
                                                   ::scripting::Void*) {
  return impl_->Unary(ctx, [impl = impl_.get(), request](const Context& c, uint64_t script) {
    return impl->Write(c, script, *request);
  });
}

::grpc::ServerUnaryReactor* ScriptingServer::InvokeAction(::grpc::CallbackServerContext* ctx,
                                                          const ::scripting::ActionRequest* request,
                                                          Value* response) {
  return impl_->Unary(
      ctx, [impl = impl_.get(), request, response](const Context& c, uint64_t script) -> Status {
        VEYRA_TRY(impl->InvokeAction(c, script, *request));
        // The script gets null as its result, since InvokeAction yields only success or failure.
        response->set_null_value(google::protobuf::NULL_VALUE);
        return Ok();
      });
}

::grpc::ServerWriteReactor<Struct>* ScriptingServer::Discover(::grpc::CallbackServerContext* ctx,
                                                              const Struct* request) {
  auto creds = ParseMetadata(ctx->client_metadata());
  if (!creds) return new grpc::EndedWriter<Struct>(ToStatus(creds.error()));
  auto* writer = new ListWriter<Struct>();
  // Takes a copy of the filter, so the task does not depend on the request message, and a
  // shared_ptr to Impl, as this path does not go through Unary.
  auto run = [impl = impl_, writer, creds = std::move(*creds), filter = *request] {
    std::vector<Struct> items;
    auto status =
        grpc::Backstop([&](std::string_view what) { impl->Report(what); },
                       [&]() -> ::grpc::Status {
                         if (auto st = impl->deps.authorizer(creds.id, creds.secret); !st) {
                           return ToStatus(st.error());
                         }
                         auto found = impl->Discover(creds.id, filter);
                         if (!found) return ToStatus(found.error());
                         items = std::move(*found);
                         return ::grpc::Status::OK;
                       });
    // Exactly one of Begin and Finish is called. Either can lead to OnDone and delete the writer,
    // so the task must not use it afterwards.
    if (status.ok()) {
      writer->Begin(std::move(items));
    } else {
      writer->Finish(status);
    }
  };
  if (!impl_->pool.Submit(std::move(run))) writer->Finish(kBusy);
  return writer;
}

::grpc::ServerWriteReactor<::grpc::ByteBuffer>* ScriptingServer::PropertyStream(
    ::grpc::CallbackServerContext* ctx, const ::scripting::ID* request) {
  auto creds = ParseMetadata(ctx->client_metadata());
  if (!creds) return new grpc::EndedWriter<::grpc::ByteBuffer>(ToStatus(creds.error()));
  // Only a reference, but the task's capture of `id` copies the message.
  const ::scripting::ID& id = *request;
  // Opened before the checks because gRPC needs the reactor returned at once; the task decides
  // later whether the stream stays. The status given here is for a client that leaves a value
  // untaken too long.
  auto [reactor, stream] = impl_->sender.Open(
      ctx, ::grpc::Status(::grpc::StatusCode::CANCELLED, kErrSendTimeout.Text()));
  auto run = [impl = impl_, stream = stream, creds = std::move(*creds), id] {
    auto status =
        grpc::Backstop([&](std::string_view what) { impl->Report(what); },
                       [&]() -> ::grpc::Status {
                         if (auto st = impl->deps.authorizer(creds.id, creds.secret); !st) {
                           return ToStatus(st.error());
                         }
                         auto thing = impl->OwnThing(creds.id, id.thingid());
                         if (!thing) return ToStatus(thing.error());
                         // Values from before this point are not sent, and neither is the current
                         // one: the stream starts with the next update. The name is not checked
                         // against the thing, so one that never gets an update leaves the stream
                         // silent.
                         impl->Enter(*thing, id.name(), stream);
                         return ::grpc::Status::OK;
                       });
    // On success the stream stays open and the task returns its thread to the pool.
    if (!status.ok()) stream->End(status);
  };
  if (!impl_->pool.Submit(std::move(run))) stream->End(kBusy);
  return reactor;
}

}  // namespace veyra::module::workflow::tunnel
