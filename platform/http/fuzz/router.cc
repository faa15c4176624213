// Routes any method and request target through a router of literal, parameter, pattern,
// affix and rest segments, with routers mounted below others.
#include "platform/http/router.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/middlewares.h"

namespace {

using namespace veyra::http;

void Echo(Request& req, Response& res) {
  std::string out;
  for (const auto& [k, v] : req.Params()) out += k + "=" + v + ";";
  res.Write(out);
}

std::shared_ptr<Router> Build() {
  auto root = NewRouter();
  auto things = std::make_shared<Router>();
  things->Get("/", Echo);
  things->Get("/{thing}", Echo);
  things->Put("/{id:\\d+}", Echo);
  things->Delete("/{thing}/actions/{action}", Echo);
  root->Mount("/api/v4/things", things);
  auto props = std::make_shared<Router>();
  props->Get("/{prop}/history", Echo);
  root->Mount("/api/v4/things/{thing}/properties", props);
  auto info = std::make_shared<Router>(Flavor::kLight);
  info->Any("/", Echo);
  info->Any("/v{version}/*", Echo);
  info->Get("/files/*", Echo);
  root->Mount("/api", info);
  root->SetStripSlashes(true);
  root->Mount("/", Echo);
  return root;
}

}  // namespace

// The first line of the input is the method, the rest the target.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::shared_ptr<Router> router = Build();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t eol = input.find('\n');
  const std::string_view method = eol == input.npos ? "GET" : input.substr(0, eol);
  const std::string_view target = eol == input.npos ? input : input.substr(eol + 1);
  (void)router->BodyLimitFor(method, target);  // only crashes count
  Request req(method, target);
  Response res;
  router->Serve(req, res);
  return 0;
}
