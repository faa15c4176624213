// The thing queries of the app service, the value cache (the last value of every stored property
// since start) and the event handler (the streams that follow each property), both fed by the
// thing events of the bus.
#pragma once

#include <google/protobuf/struct.pb.h>
#include <grpcpp/support/byte_buffer.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/database/connector.h"
#include "event/event.pb.h"
#include "platform/base/error.h"
#include "platform/grpc/stream_sender.h"
#include "property/property.pb.h"

namespace veyra::model {
class LoadedThings;
}

namespace veyra::module::appservice {

struct PropertyRow {
  uint64_t thing_id = 0;
  std::string name;
  std::string type;
};

// The thing queries; each runs in one transaction.
class PropertyDatabase {
 public:
  virtual ~PropertyDatabase() = default;
  // The database layer's not-found failure when the thing is not stored.
  virtual Status FindThing(uint64_t id) = 0;
  virtual Result<std::vector<PropertyRow>> LoadProperties() = 0;
  virtual Result<std::vector<PropertyRow>> Properties(uint64_t thing_id,
                                                      const std::vector<std::string>& names) = 0;
};

// With `loaded`, the stored properties are read from its things while it holds them.
std::unique_ptr<PropertyDatabase> NewDatabase(
    std::shared_ptr<database::Connector> db, std::shared_ptr<model::LoadedThings> loaded = nullptr);

// Consumes the thing events of the bus.
class EventProcessor {
 public:
  using EventPtr = std::shared_ptr<const ::event::Event>;
  virtual ~EventProcessor() = default;
  virtual Status ProcessEvent(const EventPtr& event) = 0;
};

class Cache : public EventProcessor {
 public:
  static Result<std::shared_ptr<Cache>> New(PropertyDatabase& db);
  // The last value seen since start (none before the first); kErrNotFound for a property that
  // is not stored.
  Result<std::optional<::google::protobuf::Value>> GetValue(uint64_t thing_id,
                                                            const std::string& name) const;
  Status ProcessEvent(const EventPtr& event) override;

 private:
  // A property without a value seen holds null. A thing's properties are kept in a list by
  // name rather than a tree, which would cost a node per property of every thing.
  struct Slot {
    std::string name;
    std::unique_ptr<const ::google::protobuf::Value> value;
  };
  using Slots = std::vector<Slot>;

  mutable std::shared_mutex mtx_;
  std::unordered_map<uint64_t, Slots> properties_;
};

// A notification in its wire form, encoded once and shared by every stream that sends it.
using EncodedNotification = veyra::grpc::Message;

// A stream as the event handler sees it. No call waits for the stream's client.
class EventListener {
 public:
  virtual ~EventListener() = default;
  virtual void UpdateDataModel(const ::property::ThingState& state) = 0;
  virtual void UpdateValue(const ::property::Update& update) = 0;
  // The update together with its notification, encoded once for all listeners of the property.
  virtual void UpdateEncodedValue(const ::property::Update& update, const EncodedNotification&) {
    UpdateValue(update);
  }
};

class EventHandler : public EventProcessor {
 public:
  using Things = ::google::protobuf::RepeatedPtrField<::property::Thing>;
  void Add(const Things& things, const std::shared_ptr<EventListener>& listener);
  void Remove(const Things& things, const std::shared_ptr<EventListener>& listener);
  Status ProcessEvent(const EventPtr& event) override;
  bool Empty() const;

 private:
  // Whether some listener follows the property.
  bool Listened(const api::ID& id) const;
  void DistributeState(const ::property::ThingState& state) const;
  void DistributeUpdate(const ::property::Update& update) const;

  mutable std::shared_mutex mtx_;
  std::map<uint64_t, std::map<std::string, std::set<std::shared_ptr<EventListener>>>> listeners_;
};

}  // namespace veyra::module::appservice
