/*
 * Admits controllers, keeps their command streams, and takes log uploads and state reports for
 * their agents. A command stream is checked by ExtractMetadata, wrapped in a Worker and a
 * Controller, put into the controller cache and followed by a catch-up task for its agents.
 * Uploads and reports arrive as separate calls, so Connected ties them back to a stream by
 * controller id and peer host. Each accepted LogUpload claims one waiting request from the worker
 * and reserves memory in a counter that uploads share; by the end of its call it has handed that
 * request an outcome and released the memory.
 */
#include "module/agency/internal/control/server.h"

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

#include "module/agency/internal/types/errors.h"
#include "platform/grpc/backstop.h"
#include "platform/grpc/server.h"

namespace veyra::module::agency::control {
namespace {

using ::agency::ControlCommand;
using ::agency::ControlResponse;

using ResponseIn = grpc::Decoded<ControlResponse>;
using LogsIn = grpc::Decoded<::agency::Logs>;

// The first value under `key` (call metadata keys arrive in lower case).
std::optional<std::string> First(const ::grpc::CallbackServerContext& ctx, const char* key) {
  const auto& md = ctx.client_metadata();
  auto it = md.find(key);
  if (it == md.end()) return std::nullopt;
  // The value is a string_ref into the call's memory without a terminating zero, so it is copied
  // by length.
  return std::string(it->second.data(), it->second.size());
}

::grpc::Status Precondition(const Error& err) {
  return ::grpc::Status(::grpc::StatusCode::FAILED_PRECONDITION, err.Text());
}

std::vector<boot::Field> Fields(const controller::Metadata& md, const std::string& peer) {
  return {boot::F("name", md.Name), boot::F("arch", md.Arch), boot::F("id", md.Id),
          boot::F("mac", md.Mac),   boot::F("os", md.Os),     boot::F("peer", peer)};
}

template <typename T>
Result<T> ParseNumber(const std::string& text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that does not fit, so the end is compared too: "12x"
  // would otherwise pass as 12. Empty or overflowing text sets ec, and an unsigned T rejects "-1".
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Fail("invalid number \"" + text + "\"");
  }
  return value;
}

// One log upload. Only an upload that a waiting logs request of the named, connected
// controller expects is taken, one per request; others are refused. The announced length counts
// against the memory of all uploads together from the start, but the buffer grows with what
// arrives and a short upload is padded to its announced length only when it ends.
class LogUpload final : public ::grpc::ServerReadReactor<LogsIn> {
 public:
  LogUpload(Server& server, ::grpc::CallbackServerContext* ctx, api::Ack* response)
      : server_(server), response_(response) {
    Begin(ctx);
  }

  void OnReadDone(bool ok) override;
  void OnDone() override {
    // An outcome still owed here would leave the logs request waiting, so it gets a failure.
    if (wait_) Deliver(Failed("the upload ended"));
    // announced_ is set before the reservation is tried, so only reserved_ tells whether there is
    // something to give back.
    if (reserved_) server_.ReleaseLogMemory(announced_);
    delete this;
  }

 private:
  // Runs in the constructor and either starts the first read or finishes the call. The header
  // checks come before the claim, so a malformed call does not use up the one upload a request
  // accepts.
  void Begin(::grpc::CallbackServerContext* ctx) {
    if (ctx->client_metadata().empty()) return Refuse(types::kErrMissingMetadataHeader.Text());
    auto len = First(*ctx, "logslen");
    auto agent = First(*ctx, "agentid");
    auto controller = First(*ctx, "controllerid");
    if (!len) return Refuse(types::kErrInvalidMetadataKey.Text());
    auto length = ParseNumber<int64_t>(*len);
    if (!length) return Refuse(length.error().Text());
    // Zero and log_limit itself are allowed: with a limit of 1024, a length of 1024 goes on and
    // 1025 is refused.
    if (*length < 0 || *length > server_.deps().log_limit) {
      return Refuse(types::kErrInvalidMetadataKey.Text());
    }
    if (!agent) return Refuse(types::kErrInvalidMetadataKey.Text());
    auto id = ParseNumber<uint64_t>(*agent);
    if (!id) return Refuse(id.error().Text());
    if (!controller) return Refuse(types::kErrInvalidMetadataKey.Text());
    agent_ = *id;
    controller_id_ = *controller;
    announced_ = *length;
    // An unknown controller, another host and an agent without a waiting request all leave wait_
    // empty and get the same answer.
    auto target = server_.Connected(*controller, PeerHost(grpc::Peer(*ctx)));
    if (target) wait_ = (*target)->worker()->ClaimLogs(agent_);
    if (!wait_) return Refuse(kNotExpected);
    // Set before the reservation is tried, because Abandon delivers the failure through worker_.
    worker_ = (*target)->worker();
    if (!server_.ReserveLogMemory(announced_)) return Abandon(kNoMemory);
    reserved_ = true;
    StartRead(&piece_);
  }

  // Finishes the call without touching wait_, so once a request is claimed, Abandon has to be used
  // instead.
  void Refuse(const std::string& text) {
    response_->set_status(api::FAILURE);
    response_->set_msg(text);
    Finish(::grpc::Status(::grpc::StatusCode::UNKNOWN, text));
  }

  // Refuses the upload and fails the request it serves with the reason.
  void Abandon(const std::string& text) {
    Deliver(Failed(text));
    Refuse(text);
  }

  static Result<std::string> Failed(const std::string& text) {
    return Fail(Error::WithText(types::kErrLogsNotDelivered, "log upload failed: " + text));
  }

  // Needs worker_ and wait_ to be set. Clearing wait_ marks the outcome as handed over, so OnDone
  // does not deliver a second one.
  void Deliver(Result<std::string> log) {
    worker_->DeliverLogs(*wait_, std::move(log));
    wait_.reset();
  }

  static constexpr const char* kNotExpected = "no logs request waits for this upload";
  static constexpr const char* kNoMemory = "log uploads hold all the memory they may have";

  Server& server_;
  api::Ack* response_;
  uint64_t agent_ = 0;
  std::string controller_id_;
  int64_t announced_ = 0;
  bool reserved_ = false;
  std::shared_ptr<controller::Worker> worker_;
  std::shared_ptr<controller::Worker::LogWait> wait_;  // until the upload's outcome is handed over
  std::string buffer_;
  LogsIn piece_;
};

void LogUpload::OnReadDone(bool ok) {
  if (!ok) {
    // Taken before the padding, so that the log line shows the bytes that really came.
    const auto received = buffer_.size();
    // The checks on each piece keep the buffer within announced_, so this can only lengthen it:
    // "abcd" announced as 1000 gets 996 zero bytes.
    buffer_.resize(static_cast<size_t>(announced_), '\0');
    Deliver(std::move(buffer_));
    response_->set_status(api::SUCCESS);
    response_->set_msg("OK");
    Finish(::grpc::Status::OK);
    server_.deps().logger.Debug("Log received",
                                {boot::F("agent", agent_), boot::F("bytes", received),
                                 boot::F("controller", controller_id_)});
    return;
  }
  // A piece that does not decode ends the upload.
  if (piece_.failure) return Abandon(piece_.failure->Text());
  const ::agency::Logs& piece = piece_.message;
  const auto& content = piece.content();
  const auto position = static_cast<int64_t>(buffer_.size());
  // Both the length a piece states and the bytes it carries must fit. With 3 announced and 2 held,
  // a piece of 2 bytes gives 4 and fails the claimed request.
  if (piece.length() < 0 || position + piece.length() > announced_ ||
      position + static_cast<int64_t>(content.size()) > announced_) {
    return Abandon("unexpected EOF");
  }
  // Grown by doubling, but never beyond the announced length.
  if (buffer_.capacity() < buffer_.size() + content.size()) {
    // With capacity and size at 100, 10 bytes arriving and 150 announced, doubling asks for 200
    // and the bound makes it 150. The check above guarantees that the bounded size still holds
    // this piece.
    buffer_.reserve(std::min(static_cast<size_t>(announced_),
                             std::max(2 * buffer_.capacity(), buffer_.size() + content.size())));
  }
  buffer_.append(content);
  // The next read overwrites piece_, so it starts only after the content has been copied.
  StartRead(&piece_);
}

}  // namespace

// "ipv6:[::1]:5000" loses the scheme at the first colon, the port at the last one and then the
// brackets, which leaves "::1". Text without a colon or brackets comes back unchanged.
std::string PeerHost(const std::string& peer) {
  std::string rest = peer;
  if (auto colon = rest.find(':'); colon != std::string::npos) rest = rest.substr(colon + 1);
  if (auto colon = rest.rfind(':'); colon != std::string::npos) rest = rest.substr(0, colon);
  if (rest.size() >= 2 && rest.front() == '[' && rest.back() == ']') {
    rest = rest.substr(1, rest.size() - 2);
  }
  return rest;
}

Result<std::shared_ptr<controller::Controller>> Server::Connected(const std::string& id,
                                                                  const std::string& peer) const {
  VEYRA_TRY_ASSIGN(c, deps_.repository->ControllerParts().cache->Find(id));
  // Only hosts are compared, since an upload or report may use another connection, and so another
  // port, than the stream.
  if (c->worker()->peer() != peer) return Fail(types::kErrControllerNotFound);
  return c;
}

std::variant<controller::Metadata, ::grpc::Status> Server::ExtractMetadata(
    const ::grpc::CallbackServerContext& ctx) {
  controller::Metadata md;
  auto name = First(ctx, "name");
  auto arch = First(ctx, "arch");
  auto id = First(ctx, "id");
  if (!name || !arch || !id) return Precondition(types::kErrInvalidMetadataKey);
  const auto& parts = deps_.repository->ControllerParts();
  // An early refusal, made before the token is looked at. Two streams with one id can both get
  // past it; the Add in CommandStream decides between them.
  if (parts.cache->Find(*id)) return Precondition(types::kErrControllerAlreadyExists);
  auto mac = First(ctx, "mac");
  auto os = First(ctx, "os");
  if (!mac || !os) return Precondition(types::kErrInvalidMetadataKey);
  // The values go by position and five of them are strings, so a swapped pair would still compile.
  md = {*arch, *os, *mac, *id, *name, false};
  if (!parts.associator) return ::grpc::Status(::grpc::StatusCode::INTERNAL, "no controller store");
  // A controller that is already registered needs no token, which is how it reconnects after its
  // one-time token is used.
  if (parts.associator->FindController(*id)) return md;
  auto token = First(ctx, "token");
  if (!token) return Precondition(types::kErrInvalidMetadataKey);
  if (auto st = parts.associator->VerifyToken(*token, *id); !st) {
    deps_.logger.Warn("controller registration refused", {boot::F("error", st.error())});
    // A bad token is answered with FAILED_PRECONDITION; any other failure of the check gives
    // INTERNAL with its own text.
    if (st.error().Is(types::kErrInvalidToken)) return Precondition(types::kErrInvalidToken);
    return ::grpc::Status(::grpc::StatusCode::INTERNAL, st.error().Text());
  }
  return md;
}

Server::Server(Deps deps) : DecodingService("agency.AgentControl"), deps_(std::move(deps)) {
  Bidi("ReceiveControlCommand", &Server::CommandStream);
  ClientStream("SendAgentLogs", &Server::LogsUpload);
  Unary("SendAgentState", &Server::SendAgentState);
}

::grpc::ServerBidiReactor<ResponseIn, ControlCommand>* Server::CommandStream(
    ::grpc::CallbackServerContext* ctx) {
  auto report = [this](std::string_view what) {
    deps_.logger.Error("controller stream failed", {boot::F("error", std::string(what))});
  };
  ::grpc::ServerBidiReactor<ResponseIn, ControlCommand>* reactor = nullptr;
  auto status = grpc::Backstop(report, [&]() -> ::grpc::Status {
    auto extracted = ExtractMetadata(*ctx);
    if (auto* refused = std::get_if<::grpc::Status>(&extracted)) return *refused;
    auto md = std::get<controller::Metadata>(extracted);
    const std::string peer = PeerHost(grpc::Peer(*ctx));
    auto worker = std::make_shared<controller::Worker>(deps_.logger, md, peer, deps_.settings);
    const auto& parts = deps_.repository->ControllerParts();
    auto ctl = std::make_shared<controller::Controller>(worker, parts.sync, deps_.publisher,
                                                        deps_.settings, deps_.metadata);
    // Added before Begin, so that the end callback given there finds the controller in the cache.
    if (!parts.cache->Add(ctl)) return Precondition(types::kErrControllerAlreadyExists);
    deps_.logger.Info("Controller connected", Fields(md, peer));
    worker->Begin(
        [cache = parts.cache, weak = std::weak_ptr(ctl), logger = deps_.logger, md, peer] {
          // ctl is built on the worker that keeps this callback, so a strong pointer here would
          // tie the two into a cycle. The cache and logger are captured by value, and the callback
          // does not need the Server.
          if (auto c = weak.lock()) cache->Delete(*c);
          logger.Info("Controller disconnected", Fields(md, peer));
        });
    // The task holds ctl, so the controller outlives the catch-up even if its stream ends
    // meanwhile.
    RunTask([this, md, ctl] { CheckReconnection(md, ctl); });
    // Each refusal above returns with reactor still null, and the code below then ends the stream
    // with that status.
    reactor = worker.get();
    return ::grpc::Status::OK;
  });
  if (reactor != nullptr) return reactor;
  return new grpc::EndedBidi<ResponseIn, ControlCommand>(status);
}

// Goes through the agents one after another and waits for each answer. A failure skips the rest of
// that agent's steps only; if the agents cannot be listed, nothing is done.
void Server::CheckReconnection(const controller::Metadata& md,
                               const std::shared_ptr<controller::Controller>& ctl) {
  auto agents = deps_.repository->AgentCache()->FindAll({});
  if (!agents) return;
  for (auto& a : *agents) {
    if (a.ControllerID() != md.Id) continue;
    const auto flags = a.Flag();
    if (types::HasFlag(flags, types::kBitInstalled)) {
      // An agent that could not be installed is not started either.
      if (!ctl->InstallSync(a, {})) continue;
    }
    if (types::HasFlag(flags, types::kBitRunning)) {
      auto config = deps_.repository->GetConfiguration(a.ID());
      if (!config) continue;
      // The keys are compared instead of checking StartSync's result, so a changed secret is
      // stored even when the start itself fails.
      const std::string before = a.record.SecretKey;
      (void)ctl->StartSync(a, *config);  // the stored state follows the controller's reports
      // The gateway has the new secret now: store it too, or the agent would be refused after
      // a restart.
      if (a.record.SecretKey != before) {
        if (auto st = deps_.repository->SetSecret(a.ID(), a.record.SecretKey); !st) {
          deps_.logger.Error("cannot store the agent secret",
                             {boot::F("agent", a.ID()), boot::F("error", st.error())});
        }
      }
    }
  }
}

void Server::RunTask(std::function<void()> fn) {
  // A refused task is dropped, not retried: the controller stays connected, but its agents are not
  // caught up.
  if (!tasks_.Submit(std::move(fn))) {
    deps_.logger.Warn("controller catch-up not started: the server is stopping or busy");
  }
}

// The destructor calls this too, so it runs twice when the owner has closed the server before.
void Server::Close() { tasks_.Stop(); }

bool Server::ReserveLogMemory(int64_t bytes) {
  // With a log_limit of 1024 the bound is 4096: four full uploads fit exactly, and a fifth would
  // reach 5120.
  const int64_t bound = kLogUploadsTogether * deps_.log_limit;
  int64_t held = log_memory_.load();
  do {
    // A failed exchange reloads held, so the bound is checked again against what other uploads
    // have reserved meanwhile.
    if (held + bytes > bound) return false;
  } while (!log_memory_.compare_exchange_weak(held, held + bytes));
  return true;
}

// Must be called once for each successful reservation, with the same number of bytes.
void Server::ReleaseLogMemory(int64_t bytes) { log_memory_ -= bytes; }

::grpc::ServerReadReactor<LogsIn>* Server::LogsUpload(::grpc::CallbackServerContext* ctx,
                                                      api::Ack* response) {
  // The reactor deletes itself in OnDone.
  return new LogUpload(*this, ctx, response);
}

::grpc::ServerUnaryReactor* Server::SendAgentState(::grpc::CallbackServerContext* ctx,
                                                   const ControlResponse* request,
                                                   api::Ack* response) {
  auto* reactor = ctx->DefaultReactor();
  auto report = [this](std::string_view what) {
    deps_.logger.Error("state report failed", {boot::F("error", std::string(what))});
  };
  auto status = grpc::Backstop(report, [&]() -> ::grpc::Status {
    deps_.logger.Debug("Status Received",
                       {boot::F("agent", request->agentid()),
                        boot::F("status", ::agency::AgentState_Name(request->state())),
                        boot::F("reason", request->reason())});
    // Failure is filled in first, so the early return below needs no answer of its own. A refused
    // report still ends with status OK; the Ack carries the refusal.
    response->set_status(api::FAILURE);
    response->set_msg("ERROR");
    auto agent = deps_.repository->Find(request->agentid());
    if (!agent || !Connected(agent->ControllerID(), PeerHost(grpc::Peer(*ctx)))) {
      return ::grpc::Status::OK;
    }
    if (deps_.repository->SetAgentStateNotify(request->agentid(),
                                              {request->state(), request->reason()})) {
      response->set_status(api::SUCCESS);
      response->set_msg("OK");
    }
    return ::grpc::Status::OK;
  });
  reactor->Finish(status);
  return reactor;
}

}  // namespace veyra::module::agency::control
