/*
 * Sends commands to connected controllers, over one gRPC stream each, and waits for the answers.
 * Worker is the stream's reactor: Send queues a command, one at a time is written, its answer is
 * read, and the end of that read starts the next write. Waiting callers and gRPC callbacks share
 * this state under mu_ and meet on cv_. Controller builds the commands on top of Send, updates the
 * agent from the answer and, in the Sync variants, waits for the wanted state. ControllerCache
 * finds a connected controller by its id.
 */
#include "module/agency/internal/controller/connected.h"

#include <google/protobuf/util/json_util.h>
#include <openssl/rand.h>

#include <utility>

#include "common/utils/random.h"
#include "module/agency/internal/types/config_yaml.h"
#include "module/agency/internal/types/errors.h"
#include "platform/httpclient/client.h"
#include "platform/json/writer.h"

namespace veyra::module::agency::controller {
namespace {

using ::agency::ControlCommand;
using ::agency::ControlResponse;
using Clock = std::chrono::steady_clock;

constexpr const char* kDeadlineExceeded = "Deadline exceeded";
constexpr const char* kCanceled = "Canceled";

ControllerAcknowledgment AckOf(const ControlResponse& r) {
  return {r.agentid(), r.timestamp(), {r.state(), r.reason()}};
}

ControlResponse Missing(const char* reason) {
  ControlResponse r;
  r.set_state(::agency::UNKNOWN);
  r.set_reason(reason);
  return r;
}

std::vector<boot::Field> AgentFields(const types::Agent& agent) {
  return {boot::F("agent", agent.ID()), boot::F("name", agent.record.Name)};
}

}  // namespace

// Os and Arch become path segments of the download URL in Install, so a slash or a ".." segment
// must not get through. std::isalnum needs the unsigned char, as negative values are undefined
// behaviour.
bool ValidPlatformName(const std::string& text) {
  if (text.empty() || text.size() > 64 || text == "." || text == "..") return false;
  for (unsigned char c : text) {
    if (!std::isalnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// Draws 64 random bytes at a time until the text is full. Without the redraw, bytes 248 to 255
// would map to a to h once more and give those eight letters 5 chances in 256 instead of 4.
Result<std::string> GenerateSecret(size_t length) {
  static constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // Bytes from 248 up are drawn again, so that each of the 62 characters is equally likely.
  constexpr unsigned kLimit = 62 * 4;
  std::string out;
  unsigned char buf[64];
  while (out.size() < length) {
    if (RAND_bytes(buf, sizeof buf) != 1) return Fail(utils::kErrRandom);
    for (unsigned char b : buf) {
      if (b >= kLimit || out.size() == length) continue;
      out.push_back(kAlphabet[b % 62]);
    }
  }
  return out;
}

// A request that fails altogether counts as a malformed URL, a status other than 200 as missing
// metadata.
MetadataFunc HttpsMetadata(const Settings& settings) {
  return [settings](const std::string& url) -> Result<std::string> {
    httpclient::Request req;
    req.url = url;
    req.timeout = settings.download_timeout;
    req.ca_file = settings.download_ca;
    req.max_body = 1 << 20;
    auto res = httpclient::Do(req);
    if (!res) return Fail(types::kErrMalformedURL);
    if (res->status != 200) return Fail(types::kErrMissingMetadata);
    return std::move(res->body);
  };
}

// --- Worker ---

Worker::Worker(boot::Logger logger, Metadata metadata, std::string peer, Settings settings)
    : logger_(std::move(logger)),
      metadata_(std::move(metadata)),
      peer_(std::move(peer)),
      settings_(std::move(settings)) {}

// self_ makes the worker own itself, which keeps it alive while gRPC still calls it; OnDone breaks
// the cycle.
void Worker::Begin(std::function<void()> done) {
  done_ = std::move(done);
  self_ = shared_from_this();
}

// Blocks in two stages, each up to settings_.ack: until the command leaves the queue, then,
// counted anew from taken_at, until it is answered. With an ack of 10 seconds, a command taken
// after 8 may wait until second 18. Running out of time gives an UNKNOWN acknowledgment, not an
// error; a stream that ends before the command is taken gives kErrAgentTerminated.
Result<ControllerAcknowledgment> Worker::Send(const ControlCommand& command) {
  auto p = std::make_shared<Pending>();
  p->command = command;
  p->start = Clock::now();
  std::unique_lock lock(mu_);
  if (ended_) return Fail(types::kErrAgentTerminated);
  queue_.push_back(p);
  if (!in_flight_ && TakeNext()) {
    // gRPC reads the command until OnWriteDone, and current_ holds it that long even if this
    // caller gives up waiting.
    auto cur = current_;
    lock.unlock();
    StartWrite(&cur->command);
    lock.lock();
  }
  const auto missing = ControllerAcknowledgment{0, 0, {::agency::UNKNOWN, kDeadlineExceeded}};
  if (!cv_.wait_until(lock, p->start + settings_.ack, [&] { return p->taken || p->terminated; })) {
    p->abandoned = true;
    return missing;
  }
  if (!p->taken) return Fail(types::kErrAgentTerminated);
  if (!cv_.wait_until(lock, p->taken_at + settings_.ack, [&] { return p->answered; })) {
    p->abandoned = true;
    return missing;
  }
  return AckOf(p->answer);
}

// Needs mu_ held. Makes the next live command current, or clears in_flight_ so that a later Send
// starts the writing itself. Commands whose waiter gave up are dropped; one that queued for
// settings_.work or longer is answered UNKNOWN without being sent.
bool Worker::TakeNext() {
  while (!queue_.empty()) {
    auto p = std::move(queue_.front());
    queue_.pop_front();
    if (p->abandoned) continue;
    p->taken = true;
    p->taken_at = Clock::now();
    cv_.notify_all();
    if (p->taken_at - p->start >= settings_.work) {
      p->answer = Missing(kDeadlineExceeded);
      p->answered = true;
      continue;
    }
    current_ = std::move(p);
    in_flight_ = true;
    return true;
  }
  current_.reset();
  in_flight_ = false;
  return false;
}

void Worker::AnswerCurrent(const std::string& reason) {
  if (!current_ || current_->answered) return;
  current_->answer = Missing(reason.c_str());
  current_->answered = true;
  cv_.notify_all();
}

void Worker::OnWriteDone(bool ok) {
  if (!ok) {
    End(::grpc::Status(::grpc::StatusCode::CANCELLED, types::kErrAgentTerminated.Text()));
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    // The timer must be set before the read starts: OnReadDone could otherwise come first, and an
    // alarm set after it would end a stream that had answered.
    StartTimer();
  }
  StartRead(&response_);
}

void Worker::StartTimer() {
  // OnReadDone raises seq_, so an alarm that fired just as the answer came finds another number
  // and does nothing. The weak pointer keeps a pending alarm from prolonging the worker's life.
  const uint64_t seq = ++seq_;
  alarm_ = std::make_unique<::grpc::Alarm>();
  alarm_->Set(std::chrono::system_clock::now() + settings_.ack,
              [weak = weak_from_this(), seq](bool fired) {
                if (!fired) return;
                if (auto self = weak.lock()) self->AnswerTimedOut(seq);
              });
}

void Worker::AnswerTimedOut(uint64_t seq) {
  {
    std::lock_guard lock(mu_);
    if (seq != seq_ || ended_) return;
    // The command it did not answer fails for that reason, whichever of its waiter and this
    // alarm comes first.
    AnswerCurrent(kDeadlineExceeded);
  }
  logger_.Warn("controller did not answer in time, ending its stream",
               {boot::F("id", metadata_.Id), boot::F("peer", peer_)});
  End(::grpc::Status(::grpc::StatusCode::DEADLINE_EXCEEDED, kDeadlineExceeded));
}

void Worker::OnReadDone(bool ok) {
  std::unique_lock lock(mu_);
  ++seq_;
  if (alarm_) alarm_->Cancel();
  if (!ok) {
    lock.unlock();
    End(::grpc::Status(::grpc::StatusCode::CANCELLED, types::kErrAgentTerminated.Text()));
    return;
  }
  if (response_.failure) {
    // An answer that does not decode breaks the conversation like a failed stream.
    lock.unlock();
    End(grpc::UndecodableMessage(*response_.failure));
    return;
  }
  // No id is compared: the answer belongs to current_ because only one command is in flight.
  if (current_ && !current_->answered) {
    current_->answer = response_.message;
    current_->answered = true;
    cv_.notify_all();
  }
  if (ended_ || !TakeNext()) return;
  auto cur = current_;
  lock.unlock();
  StartWrite(&cur->command);
}

void Worker::OnCancel() {
  End(::grpc::Status(::grpc::StatusCode::CANCELLED, types::kErrAgentTerminated.Text()));
}

void Worker::Close() { End(::grpc::Status(::grpc::StatusCode::ABORTED, "controller deleted")); }

// Several callbacks may report the end of one stream; the first sets ended_, and its status goes
// to Finish, which may be called only once. The command in flight is answered UNKNOWN with
// Canceled, while queued ones were never sent and fail with kErrAgentTerminated. Takes mu_, so
// callers must have released it.
void Worker::End(const ::grpc::Status& status) {
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    AnswerCurrent(kCanceled);
    for (auto& p : queue_) p->terminated = true;
    queue_.clear();
    cv_.notify_all();
  }
  Finish(status);
}

void Worker::OnDone() {
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    if (alarm_) alarm_->Cancel();
    AnswerCurrent(kCanceled);
    cv_.notify_all();
  }
  // done_ runs while self_ still holds the worker. Moving self_ to a local puts off a possible
  // destruction until the function ends.
  if (done_) done_();
  auto keep = std::move(self_);  // may be the last reference
}

// Picks the oldest unclaimed wait for the agent; the claimed flag keeps two log streams from
// serving the same request.
std::shared_ptr<Worker::LogWait> Worker::ClaimLogs(uint64_t agent) {
  std::lock_guard lock(mu_);
  for (const auto& w : log_waits_) {
    if (w->agent == agent && !w->claimed) {
      w->claimed = true;
      return w;
    }
  }
  return nullptr;
}

void Worker::DeliverLogs(LogWait& wait, Result<std::string> log) {
  std::lock_guard lock(mu_);
  if (!wait.log) wait.log = std::move(log);
  cv_.notify_all();
}

Result<std::string> Worker::Logs(uint64_t agent) {
  auto wait = std::make_shared<LogWait>();
  wait->agent = agent;
  {
    std::lock_guard lock(mu_);
    // Registered before the command goes out, because the log stream may arrive before the
    // STREAMING answer has been handled.
    log_waits_.push_back(wait);
  }
  // The lambda catches the early returns, a failed Send included, so that the wait is erased below
  // on every path.
  auto result = [&]() -> Result<std::string> {
    ControlCommand command;
    command.mutable_logs()->set_agentid(agent);
    VEYRA_TRY_ASSIGN(ack, Send(command));
    if (ack.State.Status != ::agency::STREAMING) {
      std::string text =
          "controller did not stream the logs: " + ::agency::AgentState_Name(ack.State.Status);
      if (!ack.State.Reason.empty()) text += " (" + ack.State.Reason + ")";
      return Fail(Error::WithText(types::kErrLogsNotDelivered, text));
    }
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, settings_.ack, [&] { return wait->log.has_value(); })) {
      return Fail(types::kErrDeadlineExceeded);
    }
    return std::move(*wait->log);
  }();
  std::lock_guard lock(mu_);
  std::erase(log_waits_, wait);
  return result;
}

// --- Controller ---

Controller::Controller(std::shared_ptr<Worker> worker, std::shared_ptr<StateSynchronizer> sync,
                       std::shared_ptr<events::Publisher> pub, Settings settings,
                       MetadataFunc metadata, std::function<Result<std::string>(size_t)> secret)
    : worker_(std::move(worker)),
      sync_(std::move(sync)),
      pub_(std::move(pub)),
      settings_(std::move(settings)),
      metadata_(std::move(metadata)),
      secret_(std::move(secret)) {}

void Controller::Answered(types::Agent& agent, const models::AgentState& state) const {
  agent.SetState(state);
  agent.state_reports = sync_->Reports();
}

// Builds the download address from the agent type and the controller's platform: type t on linux
// and amd64 gives /agents/t/latest/linux/amd64, with metadata.json and t.agent.tar.gz beneath it.
// The metadata document becomes the install options.
Result<ControllerAcknowledgment> Controller::Install(types::Agent& agent,
                                                     const InstallCredentials& creds) {
  const Metadata& md = metadata();
  if (!ValidPlatformName(md.Os) || !ValidPlatformName(md.Arch) || settings_.download_host.empty()) {
    return Fail(types::kErrMalformedURL);
  }
  const std::string& type = agent.record.Type;
  const std::string base =
      "https://" + settings_.download_host + "/agents/" + type + "/latest/" + md.Os + "/" + md.Arch;
  VEYRA_TRY_ASSIGN(doc, metadata_(base + "/metadata.json"));
  ::google::protobuf::Struct options;
  if (auto st = ::google::protobuf::util::JsonStringToMessage(doc, &options); !st.ok()) {
    return Fail(Error::New(std::string(st.message())));
  }
  if (!creds.Username.empty() && !creds.Password.empty()) {
    (*options.mutable_fields())["username"].set_string_value(creds.Username);
    (*options.mutable_fields())["password"].set_string_value(creds.Password);
  }
  const std::string url = base + "/" + type + ".agent" + (md.Os == "windows" ? ".zip" : ".tar.gz");
  ::google::protobuf::Struct shown = options;
  // Only the logged copy loses the password; options keeps it for the command.
  shown.mutable_fields()->erase("password");
  auto fields = AgentFields(agent);
  fields.push_back(boot::F("url", url));
  fields.push_back(boot::F("options", shown.ShortDebugString()));
  worker_->logger().Debug("Install command", fields);

  ::agency::ControlCommand command;
  auto* install = command.mutable_install();
  install->set_agentid(agent.ID());
  install->set_url(url);
  *install->mutable_options() = std::move(options);
  VEYRA_TRY_ASSIGN(ack, worker_->Send(command));
  Answered(agent, ack.State);
  return ack;
}

// Asks for a new secret on each start and overwrites both controller keys in the config. The
// record keeps that secret even when a later step fails, and a failed publish stops the command
// from being sent.
Result<ControllerAcknowledgment> Controller::Start(types::Agent& agent, nlohmann::json config) {
  VEYRA_TRY_ASSIGN(secret, secret_(32));
  agent.record.SecretKey = secret;
  config["controller-secret"] = secret;
  config["controller-id"] = agent.ControllerID();
  VEYRA_TRY_ASSIGN(yaml, types::ConfigYaml(config));
  VEYRA_TRY(pub_->PublishAgencyEvent(agent, ::event::AgentStartType));
  nlohmann::json shown = config;
  shown.erase("controller-secret");
  shown.erase("token");
  auto fields = AgentFields(agent);
  fields.push_back(boot::F("config", json::Write(shown)));
  worker_->logger().Debug("Start command", fields);

  ::agency::ControlCommand command;
  command.mutable_start()->set_agentid(agent.ID());
  command.mutable_start()->set_configuration(yaml);
  VEYRA_TRY_ASSIGN(ack, worker_->Send(command));
  Answered(agent, ack.State);
  return ack;
}

Result<ControllerAcknowledgment> Controller::Stop(types::Agent& agent) {
  worker_->logger().Debug("Stop command", AgentFields(agent));
  ::agency::ControlCommand command;
  command.mutable_stop()->set_agentid(agent.ID());
  VEYRA_TRY_ASSIGN(ack, worker_->Send(command));
  Answered(agent, ack.State);
  return ack;
}

Result<ControllerAcknowledgment> Controller::Status(types::Agent& agent) {
  worker_->logger().Debug("Status command", AgentFields(agent));
  ::agency::ControlCommand command;
  command.mutable_status()->set_agentid(agent.ID());
  VEYRA_TRY_ASSIGN(ack, worker_->Send(command));
  Answered(agent, ack.State);
  // Returns the state that SetState left in the record rather than the one in the controller's
  // answer.
  ack.State = agent.record.State;
  return ack;
}

Result<ControllerAcknowledgment> Controller::Delete(types::Agent& agent) {
  worker_->logger().Debug("Delete command", AgentFields(agent));
  ::agency::ControlCommand command;
  command.mutable_delete_()->set_agentid(agent.ID());
  VEYRA_TRY_ASSIGN(ack, worker_->Send(command));
  // Checked before Answered, so a delete that did not succeed leaves the agent's recorded state as
  // it was.
  if (ack.State.Status != ::agency::DELETED) return Fail(types::kErrDeletingAgent);
  Answered(agent, ack.State);
  return ack;
}

// Subscribes before op runs, since a state change arriving between the acknowledgment and the wait
// would otherwise be missed. The acknowledged status is pushed in first, because it may already be
// the wanted one. A failed op skips the wait, a failed wait replaces the acknowledgment, and both
// paths unsubscribe.
Result<ControllerAcknowledgment> Controller::Synced(types::Agent& agent, types::AgentStateBit bit,
                                                    bool removed, const Op& op) {
  auto sub = sync_->Subscribe();
  auto ack = op();
  if (ack) {
    StateSynchronizer::PushInitial(*sub, ack->AgentId, ack->State.Status);
    if (auto st = sync_->WaitForState(agent.record, bit, *sub, removed); !st) {
      ack = Fail(st.error());
    }
  }
  sync_->Unsubscribe(sub);
  return ack;
}

Result<ControllerAcknowledgment> Controller::InstallSync(types::Agent& agent,
                                                         const InstallCredentials& creds) {
  return Synced(agent, types::kBitInstalled, false, [&] { return Install(agent, creds); });
}

Result<ControllerAcknowledgment> Controller::StartSync(types::Agent& agent, nlohmann::json config) {
  return Synced(agent, types::kBitRunning, false, [&] { return Start(agent, std::move(config)); });
}

Result<ControllerAcknowledgment> Controller::StopSync(types::Agent& agent) {
  return Synced(agent, types::kBitRunning, true, [&] { return Stop(agent); });
}

// --- ControllerCache ---

bool ControllerCache::Add(const std::shared_ptr<Controller>& controller) {
  std::unique_lock lock(mu_);
  // An existing controller with this id stays in place, and the newcomer gets false.
  return controllers_.emplace(controller->metadata().Id, controller).second;
}

void ControllerCache::Delete(const Controller& controller) {
  std::unique_lock lock(mu_);
  auto it = controllers_.find(controller.metadata().Id);
  // Comparing addresses keeps a controller that Add turned down from removing the one registered
  // under the same id.
  if (it != controllers_.end() && it->second.get() == &controller) controllers_.erase(it);
}

Result<std::shared_ptr<Controller>> ControllerCache::Find(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = controllers_.find(id);
  if (it == controllers_.end()) return Fail(types::kErrControllerNotFound);
  return it->second;
}

std::map<std::string, std::shared_ptr<Controller>> ControllerCache::FindAll() const {
  std::shared_lock lock(mu_);
  return controllers_;
}

void ControllerCache::CloseAll() {
  // FindAll returns a copy, so Close runs without mu_ held and Delete can take it meanwhile; the
  // copied pointers keep the controllers alive during the loop.
  for (auto& [id, c] : FindAll()) c->Close();
}

}  // namespace veyra::module::agency::controller
