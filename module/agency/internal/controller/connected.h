// Connected controllers. A controller's command stream carries one exchange at a time: the
// server writes a ControlCommand and takes the controller's next ControlResponse as its answer.
// Callers queue their commands on the stream's `Worker` and wait, each wait bounded: a command
// that waited longer than the work time-out is not sent, and a controller that does not answer
// in time loses its stream, so a late answer is never taken for the next command's.
#pragma once

#include <grpcpp/alarm.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "agency/agency.pb.h"
#include "common/boot/logger/logger.h"
#include "module/agency/internal/controller/state_sync.h"
#include "module/agency/internal/events/publisher.h"
#include "module/agency/internal/types/agent.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/grpc/decoded.h"

namespace veyra::module::agency::controller {

// A controller's description, as it gave it when it connected.
struct Metadata {
  std::string Arch;
  std::string Os;
  std::string Mac;
  std::string Id;
  std::string Name;
  bool Online = false;
};

// An agent's state as a command's answer gives it.
struct ControllerAcknowledgment {
  uint64_t AgentId = 0;
  int64_t Timestamp = 0;
  models::AgentState State;
};

struct InstallCredentials {
  std::string Username;
  std::string Password;
};

struct Settings {
  // How long a command may wait to be sent.
  Duration work = std::chrono::minutes(1);
  // How long a caller waits for the stream to take its command, and then for the answer.
  Duration ack = std::chrono::seconds(70);
  // The agent download server ("host" or "host:port"), reached over HTTPS.
  std::string download_host = {};
  // Extra certificate authorities for it; empty: the system's.
  std::string download_ca = {};
  Duration download_timeout = std::chrono::seconds(30);
};

// Reads a document from an address: the body of a 200 answer.
using MetadataFunc = std::function<Result<std::string>(const std::string& url)>;
// The HTTPS download with the settings' authorities and time limit.
MetadataFunc HttpsMetadata(const Settings& settings);

// `length` letters and digits from the cryptographic source.
Result<std::string> GenerateSecret(size_t length);

// The server side of one command stream.
class Worker final : public ::grpc::ServerBidiReactor<grpc::Decoded<::agency::ControlResponse>,
                                                      ::agency::ControlCommand>,
                     public std::enable_shared_from_this<Worker> {
 public:
  Worker(boot::Logger logger, Metadata metadata, std::string peer, Settings settings);

  // Keeps the worker alive until gRPC is done with the stream; `done` then runs once.
  void Begin(std::function<void()> done);

  const Metadata& metadata() const { return metadata_; }
  const boot::Logger& logger() const { return logger_; }
  // The host part of the stream's peer address.
  const std::string& peer() const { return peer_; }

  // Sends the command and waits for its answer. kErrAgentTerminated when the stream has ended
  // before the command was taken; UNKNOWN "Deadline exceeded" (agent 0) when the command is
  // not taken or answered in time; UNKNOWN "Canceled" when the stream fails meanwhile.
  Result<ControllerAcknowledgment> Send(const ::agency::ControlCommand& command);
  // Ends the stream with ABORTED "controller deleted". Later calls do nothing.
  void Close();

  // Log uploads: a logs request waits for the upload of its agent, and takes one upload only.
  struct LogWait {
    uint64_t agent = 0;
    bool claimed = false;  // an upload serves it
    std::optional<Result<std::string>> log;
  };
  // The waiting logs request of `agent` that no upload serves yet, now served by the caller's;
  // null when there is none.
  std::shared_ptr<LogWait> ClaimLogs(uint64_t agent);
  // Hands an upload's log, or why it failed, to the request it serves.
  void DeliverLogs(LogWait& wait, Result<std::string> log);
  // Sends the logs command and waits for the upload. An answer other than STREAMING fails with
  // kErrLogsNotDelivered naming the controller's state and reason.
  Result<std::string> Logs(uint64_t agent);

  void OnWriteDone(bool ok) override;
  void OnReadDone(bool ok) override;
  void OnCancel() override;
  void OnDone() override;

 private:
  struct Pending {
    ::agency::ControlCommand command;
    std::chrono::steady_clock::time_point start;
    bool taken = false;
    std::chrono::steady_clock::time_point taken_at;
    bool answered = false;
    bool terminated = false;
    bool abandoned = false;
    ::agency::ControlResponse answer;
  };
  // With mu_ held: moves the next command worth sending into current_; false when none is.
  bool TakeNext();
  // With mu_ held: answers the current command UNKNOWN with `reason`.
  void AnswerCurrent(const std::string& reason);
  void StartTimer();
  void AnswerTimedOut(uint64_t seq);
  void End(const ::grpc::Status& status);

  boot::Logger logger_;
  const Metadata metadata_;
  const std::string peer_;
  const Settings settings_;
  std::shared_ptr<Worker> self_;
  std::function<void()> done_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Pending>> queue_;
  std::shared_ptr<Pending> current_;
  grpc::Decoded<::agency::ControlResponse> response_;
  std::unique_ptr<::grpc::Alarm> alarm_;
  uint64_t seq_ = 0;
  bool in_flight_ = false;
  bool ended_ = false;
  std::vector<std::shared_ptr<LogWait>> log_waits_;
};

// One connected controller: the agent operations it carries out on its host.
class Controller {
 public:
  Controller(std::shared_ptr<Worker> worker, std::shared_ptr<StateSynchronizer> sync,
             std::shared_ptr<events::Publisher> pub, Settings settings, MetadataFunc metadata,
             std::function<Result<std::string>(size_t)> secret = GenerateSecret);

  const Metadata& metadata() const { return worker_->metadata(); }
  const std::shared_ptr<Worker>& worker() const { return worker_; }
  void Close() { worker_->Close(); }

  // The operations write the answer's state into `agent` through the state filter.
  Result<ControllerAcknowledgment> Install(types::Agent& agent, const InstallCredentials& creds);
  Result<ControllerAcknowledgment> InstallSync(types::Agent& agent,
                                               const InstallCredentials& creds);
  // Draws the agent's new secret into `agent`, adds it and the controller id to `config`,
  // announces the start and sends the configuration as YAML.
  Result<ControllerAcknowledgment> Start(types::Agent& agent, nlohmann::json config);
  Result<ControllerAcknowledgment> StartSync(types::Agent& agent, nlohmann::json config);
  Result<ControllerAcknowledgment> Stop(types::Agent& agent);
  Result<ControllerAcknowledgment> StopSync(types::Agent& agent);
  // The answer with the filtered state.
  Result<ControllerAcknowledgment> Status(types::Agent& agent);
  // kErrDeletingAgent unless the answer is DELETED; the agent's state then stays.
  Result<ControllerAcknowledgment> Delete(types::Agent& agent);
  Result<std::string> Logs(const types::Agent& agent) { return worker_->Logs(agent.ID()); }

 private:
  using Op = std::function<Result<ControllerAcknowledgment>()>;
  // Sets the answer's state on `agent`; the reports that arrived before the answer are older.
  void Answered(types::Agent& agent, const models::AgentState& state) const;
  Result<ControllerAcknowledgment> Synced(types::Agent& agent, types::AgentStateBit bit,
                                          bool removed, const Op& op);

  std::shared_ptr<Worker> worker_;
  std::shared_ptr<StateSynchronizer> sync_;
  std::shared_ptr<events::Publisher> pub_;
  Settings settings_;
  MetadataFunc metadata_;
  std::function<Result<std::string>(size_t)> secret_;
};

// The connected controllers by id.
class ControllerCache {
 public:
  // False when a controller with the id is connected already.
  bool Add(const std::shared_ptr<Controller>& controller);
  // Removes exactly this controller's entry.
  void Delete(const Controller& controller);
  // kErrControllerNotFound when none is connected under the id.
  Result<std::shared_ptr<Controller>> Find(const std::string& id) const;
  std::map<std::string, std::shared_ptr<Controller>> FindAll() const;
  // Ends every stream.
  void CloseAll();

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Controller>> controllers_;
};

// "os" and "arch" go into download addresses only when they are plain names: 1 to 64 letters,
// digits, ".", "_" or "-", and neither "." nor "..".
bool ValidPlatformName(const std::string& text);

}  // namespace veyra::module::agency::controller
