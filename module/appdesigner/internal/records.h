// The records the app designer's API, repositories, file store and bundle writer exchange, their
// JSON forms (members in field order, optional members left out when zero) and the designer's
// fixed failures.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/input_limits.h"

namespace veyra::module::appdesigner {

using Json = nlohmann::ordered_json;

inline const Error kErrNotFound = Error::New("not found");
inline const Error kErrMediaNotFound = Error::New("resource not found");
inline const Error kErrMissingModel = Error::New("model missing");
inline const Error kErrSampleNotFound = Error::New("sample image not yet available");
inline const Error kErrUnreadable = Error::New("resource cannot be read");
inline const Error kErrNameInvalid = Error::New("resource name is invalid");
inline const Error kErrAlreadyExists = Error::New("app with this name already exists");
inline const Error kErrPayloadInvalid = Error::New("payload is invalid");
inline const Error kErrAppInvalid = Error::New("app is currently invalid");
inline const Error kErrNoDevRelease = Error::New("no dev release is present");
inline const Error kErrTemplateAlreadyExists = Error::New("template with this name already exists");

// The largest model the REST API takes (the body of its route has the server's standard limit);
// a model from a bundle or a template form is held to it as well.
inline constexpr uint64_t kModelLimit = kMaxMessageSize;

// An uploaded file part. `Read` yields at most `limit` + 1 bytes, so that a caller sees an upload
// that is larger than it accepts without reading all of it.
class FileHeader {
 public:
  virtual ~FileHeader() = default;
  virtual const std::string& Filename() const = 0;
  virtual uint64_t Size() const = 0;
  virtual Result<std::string> Read(uint64_t limit) const = 0;
  // The content from its start, to be read in pieces.
  virtual Result<std::unique_ptr<std::istream>> Open() const = 0;
};
using FilePtr = std::shared_ptr<const FileHeader>;

struct AppDescriptor {
  std::string Name;
  std::string Title;
  std::string Description;
  uint64_t ModelVersion = 0;
  uint64_t Version = 0;
  uint64_t DevVersion = 0;
  std::string Identifier;
};

struct AppRequest {
  AppDescriptor App;
  std::string Type;
  std::string Model;
  std::string Template;
};

struct ModelDescriptor {
  std::string Model;
  bool Valid = false;
  bool FromTemplate = false;
  std::vector<std::string> Resources;
};

struct ResourceDescriptor {
  std::string ID;
  std::string Title;
  std::string MimeType;
  uint64_t Length = 0;
  uint64_t Version = 0;
  std::string OldId;
};

struct ResourceRequest {
  FilePtr File;
  std::string Title;
};

struct ReleaseRequest {
  std::string Type;
  std::string VersionName;
  std::string Title;
  std::string Description;
};

struct ReleaseDescriptor {
  uint64_t VersionNr = 0;
  std::string VersionName;
  std::string Title;
  std::string Description;
  uint64_t ModelVersion = 0;
};

struct QrReleaseCode {
  std::string BaseURL;
  std::string ReleaseType;
  std::string UUID;
  std::string Name;
  uint64_t ModelVersion = 0;
  uint64_t VersionNr = 0;
  uint64_t Tenant = 0;
};

struct QRCode {
  std::string Type = "App";
  uint64_t Version = 1;
  QrReleaseCode Content;
};

struct ReleaseBundleDescriptor {
  std::string Format = "Release";
  std::string Type;
  std::string Url;
  std::optional<AppDescriptor> App;
  std::optional<ReleaseDescriptor> Release;
};

struct BundleRequest {
  ReleaseBundleDescriptor Bundle;
  std::string Model;
  std::optional<std::vector<ResourceDescriptor>> Resources;
};

struct TemplateDescriptor {
  std::string Name;
  std::string Title;
  std::string Description;
  uint64_t ModelVersion = 0;
};

struct TemplateRequest {
  TemplateDescriptor Template;
  std::string Type;
  std::string AppModel;
  std::string AppName;
  FilePtr TemplateBundle;
};

struct TemplateBundleDescriptor {
  std::string Format = "Template";
  std::string Name;
  std::string Title;
  std::string Description;
  uint64_t ModelVersion = 0;
  std::vector<std::string> Resources;
  bool Valid = false;
};

struct TemplateBundleRequest {
  TemplateBundleDescriptor Bundle;
  std::string Model;
  std::optional<std::vector<ResourceDescriptor>> Resources;
};

// The version record of the API.
struct Version {
  std::string Version = "v1";
  std::string BaseUrl;
  std::string ProtocolUrl;
  uint64_t ProtocolPort = 0;
  uint64_t AlarmsProtocolVersion = 0;
  uint64_t PropertyProtocolVersion = 1;
};

Json ToJson(const AppDescriptor& a);
Json ToJson(const ModelDescriptor& m);
Json ToJson(const ResourceDescriptor& r);
Json ToJson(const ReleaseDescriptor& r);
Json ToJson(const QRCode& q);
Json ToJson(const ReleaseBundleDescriptor& d);
Json ToJson(const TemplateDescriptor& t);
Json ToJson(const TemplateBundleDescriptor& d);
Json ToJson(const Version& v);
template <typename T>
Json ToJson(const std::vector<T>& list) {
  Json out = Json::array();
  for (const auto& item : list) out.push_back(ToJson(item));
  return out;
}

// Equal without regard to letter case.
bool EqualFold(std::string_view a, std::string_view b);
// The number a decimal text names, or none (also for empty text and values beyond 64 bits).
std::optional<uint64_t> ParseId(std::string_view text);

// Looks a member up by its key: the exact key first, otherwise the first member whose key equals
// it without regard to letter case. Null when there is none.
const nlohmann::json* Member(const nlohmann::json& object, std::string_view key);

// The largest number a record takes: the database keeps them as signed 64-bit integers.
inline constexpr uint64_t kNumberLimit = INT64_MAX;
// kErrPayloadInvalid saying that `key` takes the whole numbers from `minimum` to kNumberLimit.
Error OutOfRange(std::string_view key, uint64_t minimum);
// Sets `out` to `value` when it lies in that range; OutOfRange otherwise.
Status InRange(std::string_view key, uint64_t value, uint64_t minimum, uint64_t& out);
// Sets `out` to the text of the member `key` (see Member) when there is one that is not null.
Status TextMember(const nlohmann::json& obj, std::string_view key, std::string& out);
// kErrPayloadInvalid for a model that is not one JSON document (nested within the server's
// bound); an empty one passes, for the callers that take none.
Status CheckModel(std::string_view model);

// Decoders of JSON bodies. A member of the wrong JSON type or beyond its range fails with
// kErrPayloadInvalid, like a body that is not JSON; unknown members are ignored.
Result<AppDescriptor> AppDescriptorFromJson(const nlohmann::json& j);
Result<AppRequest> AppRequestFromJson(const nlohmann::json& j);
Result<ModelDescriptor> ModelDescriptorFromJson(const nlohmann::json& j);
Result<ReleaseRequest> ReleaseRequestFromJson(const nlohmann::json& j);
Result<std::vector<ResourceDescriptor>> ResourceDescriptorsFromJson(const nlohmann::json& j);
Result<TemplateRequest> TemplateRequestFromJson(const nlohmann::json& j);
Result<TemplateBundleDescriptor> TemplateBundleDescriptorFromJson(const nlohmann::json& j);

}  // namespace veyra::module::appdesigner
