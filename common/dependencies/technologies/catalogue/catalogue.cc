/*
 * Answers HTTP requests about a technology registry with JSON. The list routes build their arrays
 * from the registry on each request, while the three schema routes share one handler that differs
 * only in the Registry method it looks texts up with.
 */
#include "common/dependencies/technologies/catalogue/catalogue.h"

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "common/dependencies/technologies/language.h"
#include "common/rest/rest_error.h"
#include "platform/json/writer.h"

namespace veyra::dependencies::technologies::catalogue {
namespace {

using Lookup = Result<std::string_view> (Registry::*)(std::string_view, std::string_view) const;

void WriteList(http::Response& res, const nlohmann::json& list) {
  rest::WriteJson(res, 200, json::Write(list, {.trailing_newline = true}));
}

// Tries the client's languages in turn and the default last; the first text found wins. "de-AT,
// fr" leads to lookups of "de", "fr" and "en". A malformed header is answered with 400 before the
// name is looked at, and an unknown name gets the same 404 as a missing text.
http::Handler SchemaText(const Registry& registry, Lookup lookup) {
  return [&registry, lookup](http::Request& req, http::Response& res) {
    auto ranges = ParseAcceptLanguage(req.Header("Accept-Language"));
    if (!ranges) {
      rest::Response({kErrInvalidLocalization.Text(), 400}, res);
      return;
    }
    ranges->emplace_back(kDefaultLang);
    const std::string name = req.Param("name");
    for (const auto& tag : *ranges) {
      auto text = (registry.*lookup)(name, BaseLanguage(tag));
      if (!text) continue;
      rest::WriteJson(res, 200, *text);
      return;
    }
    rest::Response({kErrNotFound.Text(), 404}, res);
  };
}

// An empty text counts as none.
bool HasEnglish(const Texts& texts) {
  auto it = texts.find(kDefaultLang);
  return it != texts.end() && !it->second.empty();
}

}  // namespace

std::shared_ptr<http::Router> New(const boot::Logger& logger) {
  return New(logger, Technologies());
}

std::shared_ptr<http::Router> New(const boot::Logger& /*logger*/, const Registry& registry) {
  // Answers are collected in memory and sent by the server, so a failed write never reaches a
  // handler here; the server reports it.
  auto router = std::make_shared<http::Router>();
  router->Get("/", [&registry](http::Request&, http::Response& res) {
    nlohmann::json names = nlohmann::json::array();
    registry.AllTechnologies([&names](const auto& tech) { names.push_back(tech->Name); });
    WriteList(res, names);
  });
  router->Get("/{name}", [&registry](http::Request& req, http::Response& res) {
    const std::string types[] = {req.Param("name")};
    auto tech = registry.GetTechnology(types);
    if (!tech) {
      rest::Response({kErrNotSupported.Text(), 404}, res);
      return;
    }
    // The braces make this an array of one string, which push_back needs, and not a plain string.
    nlohmann::json kinds = {"thing"};
    // English decides because it is the last language every schema lookup falls back to: a kind
    // listed here has a text whatever the client prefers.
    if (HasEnglish((*tech)->Descriptor.PropertySchema)) kinds.push_back("property");
    if (HasEnglish((*tech)->Descriptor.AgentSchema)) kinds.push_back("agent-config");
    WriteList(res, kinds);
  });
  router->Get("/{name}/thing", SchemaText(registry, &Registry::GetThingTranslation));
  router->Get("/{name}/property", SchemaText(registry, &Registry::GetPropertyTranslation));
  router->Get("/{name}/agent-config", SchemaText(registry, &Registry::GetAgentTranslation));
  return router;
}

}  // namespace veyra::dependencies::technologies::catalogue
