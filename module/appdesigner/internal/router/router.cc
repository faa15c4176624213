/*
 * Builds the HTTP router through which clients manage apps, their models, samples, resources and
 * releases, and templates. A request to a guarded route first passes an authorization scope that
 * grants resource ids; the handler then takes its id from that grant, not from the path text.
 * Where a body is expected, Body::Read parses it as JSON or a form, a Bind function turns it into
 * a record, and the controller gets the record only if both steps succeeded. The Result that comes
 * back goes to the shared Presenter, which writes either the value or the status found for the
 * error in one table. Handlers keep their own copies of the shared pointers and options, so they
 * go on working after New has returned.
 */
#include "module/appdesigner/internal/router/router.h"

#include <utility>
#include <vector>

#include "common/rest/middleware.h"
#include "module/appdesigner/internal/storage/qr.h"
#include "platform/json/parse.h"
#include "platform/json/writer.h"

namespace veyra::module::appdesigner::router {
namespace {

using Priv = ::authorization::Privilege;

// Matches on the start only, so a header such as "Application/JSON; charset=utf-8" still counts as
// application/json. A text shorter than the prefix is no problem for substr, which clamps the
// length.
bool HasPrefixFold(std::string_view text, std::string_view prefix) {
  return EqualFold(text.substr(0, prefix.size()), prefix);
}

// Failures with their statuses; a JSON body {"error": text} unless the status is 204.
struct Mapped {
  // Points at one of the shared error constants, which has to outlive the table; the entry owns
  // nothing.
  const Error* err;
  int status;
};
// Built once, on the first call, and shared by later ones. Presenter::Error takes the first entry
// that matches, so if one error could match two entries, the earlier one decides the status.
const std::vector<Mapped>& Table() {
  static const std::vector<Mapped> table = {
      {&kErrNotFound, 404},
      {&kErrMissingModel, 400},
      {&kErrUnreadable, 400},
      {&kErrNameInvalid, 400},
      {&kErrPayloadInvalid, 400},
      // Forms that are not well made.
      {&multipart::kErrMalformed, 400},
      {&multipart::kErrNoBoundary, 400},
      {&kErrAlreadyExists, 409},
      {&kErrTemplateAlreadyExists, 409},
      {&kErrAppInvalid, 409},
      {&kErrSampleNotFound, 204},
      {&kErrNoDevRelease, 204},
  };
  return table;
}

// Turns the outcome of a controller call into a response. Each method handles the failure first
// and returns, so a response gets either an error or a value, not both. It holds nothing but the
// logger and its methods are const, which lets the handlers share one instance.
class Presenter {
 public:
  explicit Presenter(boot::Logger logger) : logger_(std::move(logger)) {}

  // The parameter type is written as veyra::Error because inside this class the plain name Error
  // means this method. The body carries the text of the error that occurred, not that of the table
  // entry, so a detail added with Error::WithText reaches the client.
  void Error(const http::Request& req, http::Response& res, const veyra::Error& err) const {
    for (const auto& m : Table()) {
      if (!err.Is(*m.err)) continue;
      if (m.status == 204) {
        res.WriteHeader(204);
      } else {
        Json body;
        body["error"] = err.Text();
        http::WriteJson(req, res, m.status, body);
      }
      return;
    }
    // Reached only when no table entry matched. The client gets a bare 500 without a body, and the
    // detail goes to the log alone.
    logger_.Error("error during request", {boot::F("error", err)});
    res.WriteHeader(500);
  }

  // The caller chooses the success status: 201 for routes that create something, 200 for the
  // others. ToJson is picked by overload for T, so a new result type needs its own ToJson.
  template <typename T>
  void Present(const http::Request& req, http::Response& res, const Result<T>& value,
               int status) const {
    if (!value) return Error(req, res, value.error());
    http::WriteJson(req, res, status, ToJson(*value));
  }

  void NoContent(const http::Request& req, http::Response& res, const Status& st) const {
    if (!st) return Error(req, res, st.error());
    res.WriteHeader(204);
  }

  void Bytes(const http::Request& req, http::Response& res, const Result<std::string>& data,
             std::string_view content_type) const {
    if (!data) return Error(req, res, data.error());
    // The type is set before WriteHeader, and the status comes before the data; keep this order,
    // since headers go ahead of the body in an HTTP response.
    res.SetHeader("Content-Type", content_type);
    res.WriteHeader(200);
    res.Write(*data);
  }

  // The image encodes the JSON text of the code record. There are two separate failures: a missing
  // code goes through Error and the table, while a failed drawing is answered here with a fixed
  // 500 whose key is "message", not "error", and is not logged here.
  void QrCode(const http::Request& req, http::Response& res, const Result<QRCode>& code) const {
    if (!code) return Error(req, res, code.error());
    auto png = storage::QrPng(json::Write(ToJson(*code)));
    if (!png) {
      Json body;
      body["message"] = "Internal Server Error";
      http::WriteJson(req, res, 500, body);
      return;
    }
    Bytes(req, res, png, "image/png");
  }

 private:
  boot::Logger logger_;
};

// The ids come from the grant attached to the request. Without a grant the list is empty: on_one
// answers that with 403, while the two list routes pass the empty list on to the controller.
std::vector<uint64_t> AllowedIds(const http::Request& req) {
  std::vector<uint64_t> ids;
  if (const auto* grant = authorization::Granted(req)) {
    for (uint64_t id : grant->authorization().allowed_resources()) ids.push_back(id);
  }
  return ids;
}

// The bytes of one plain field of a form: a model, or a text of the records (names and titles
// of 100 characters, descriptions of 1,000, each character 4 bytes at most).
constexpr uint64_t kTextFieldLimit = 4000;
// Installed as the field_limit of the multipart options in New. Names are compared without regard
// to case because Body::Value finds keys the same way; otherwise a field sent as "Model" would be
// bound as a model but held to 4,000 bytes.
uint64_t FieldLimit(std::string_view name) {
  return EqualFold(name, "model") || EqualFold(name, "appModel") ? kModelLimit : kTextFieldLimit;
}

// The definition of a route whose resource is the path parameter `param`: one resource, or none
// when the value is empty.
authorization::DefinitionFunc Named(Priv privilege, std::string param) {
  // The parameter name is moved into the lambda because the definition is built anew for each
  // request, long after Named has returned.
  return [privilege,
          param = std::move(param)](const http::Request& req) -> Result<authorization::Definition> {
    authorization::Definition def;
    def.set_privilege(privilege);
    std::string value = req.Param(param);
    if (!value.empty()) def.add_parameters(value);
    return def;
  };
}

// A file part of a form; it holds the form, whose temporary files stay while it lives.
class FormFile : public FileHeader {
 public:
  FormFile(std::shared_ptr<const multipart::Form> form, const multipart::FileHeader& file)
      : form_(std::move(form)), file_(file) {}
  const std::string& Filename() const override { return file_.Filename(); }
  uint64_t Size() const override { return file_.Size(); }
  Result<std::string> Read(uint64_t limit) const override {
    // Asks for one byte more than the limit when the file is larger, so the caller can tell an
    // oversized file from one that just fits. With a limit of 10, a file of 25 bytes is asked for
    // 11 and a file of 10 for 10. Adding 1 cannot overflow, since limit is below Size() in that
    // branch.
    return file_.Read(limit < file_.Size() ? limit + 1 : file_.Size());
  }
  Result<std::unique_ptr<std::istream>> Open() const override { return file_.Open(); }

 private:
  std::shared_ptr<const multipart::Form> form_;
  // Only a reference, so it must point into the form kept by form_; pairing it with another form
  // would leave it dangling once its own form is gone.
  const multipart::FileHeader& file_;
};

}  // namespace

// Yields a body in one of three states: empty, JSON or form. An empty request succeeds whatever
// its Content-Type is, and the Bind functions then return default records. Any other type with
// content is a failure.
Result<Body> Body::Read(const http::Request& req, const multipart::Options& options) {
  Body body;
  if (req.BodySize() == 0) return body;
  std::string_view type = req.Header("Content-Type");
  if (HasPrefixFold(type, "application/json")) {
    auto j = json::Parse(req.Body());
    // The parser reports bad syntax through a discarded value, so this must be checked before the
    // value is stored.
    if (j.is_discarded()) {
      return Fail(Error::WithText(kErrPayloadInvalid, "binding: body is not valid JSON"));
    }
    body.json_ = std::move(j);
  } else if (HasPrefixFold(type, "application/x-www-form-urlencoded")) {
    auto form = std::make_shared<multipart::Form>();
    for (auto& [k, v] : http::ParseQuery(req.Body())) form->values[k] = v;
    body.form_ = std::move(form);
  } else if (HasPrefixFold(type, "multipart/form-data")) {
    // The full header value is passed, not just the matched prefix, because the boundary that
    // separates the parts is one of its parameters.
    VEYRA_TRY_ASSIGN(form, multipart::ParseForm(type, req.ReadBody(), options));
    body.form_ = std::make_shared<const multipart::Form>(std::move(form));
  } else {
    return Fail(kErrUnsupportedMediaType);
  }
  return body;
}

// An exact key wins over one that differs only in case, and the first of several values is taken.
// A field that was sent empty gives an empty string, while an absent one gives nullopt; Number
// depends on that difference.
std::optional<std::string> Body::Value(std::string_view key) const {
  if (!form_) return std::nullopt;
  auto exact = form_->values.find(std::string(key));
  if (exact != form_->values.end() && !exact->second.empty()) return exact->second.front();
  for (const auto& [k, v] : form_->values) {
    if (EqualFold(k, key) && !v.empty()) return v.front();
  }
  return std::nullopt;
}

// An absent field leaves out untouched, so the default of the record survives, whereas a field
// sent empty sets it to 0.
Status Body::Number(std::string_view key, uint64_t& out) const {
  auto v = Value(key);
  if (!v) return Ok();
  if (v->empty()) {
    out = 0;
    return Ok();
  }
  auto n = ParseId(*v);
  if (!n) {
    // Digits beyond 64 bits are a number out of range; anything else is no number.
    if (v->find_first_not_of("0123456789") == std::string::npos) return Fail(OutOfRange(key, 0));
    return Fail(
        Error::WithText(kErrPayloadInvalid, "binding: " + std::string(key) + " is no number"));
  }
  return InRange(key, *n, 0, out);
}

// Null means that the body is no form or has no such file. The returned object shares ownership of
// the form, so it stays usable after the Body is destroyed.
FilePtr Body::File(std::string_view key) const {
  if (!form_) return nullptr;
  auto file = form_->File(key);
  if (!file) return nullptr;
  return std::make_shared<FormFile>(form_, **file);
}

namespace {

// The fields shared by creating and updating an app. Missing texts become empty strings instead of
// failures; only a bad modelSchemaVersion makes the binding fail.
Result<AppDescriptor> FormAppDescriptor(const Body& body) {
  AppDescriptor a;
  a.Name = body.Value("name").value_or("");
  a.Title = body.Value("title").value_or("");
  a.Description = body.Value("description").value_or("");
  VEYRA_TRY(body.Number("modelSchemaVersion", a.ModelVersion));
  return a;
}

}  // namespace

// A form carries the descriptor and the creation fields side by side as flat keys. An empty body
// is not refused here: it gives a default request.
Result<AppRequest> BindAppRequest(const Body& body) {
  if (body.IsJson()) return AppRequestFromJson(body.Json());
  AppRequest r;
  if (!body.IsForm()) return r;
  VEYRA_TRY_ASSIGN(app, FormAppDescriptor(body));
  r.App = app;
  r.Type = body.Value("creationType").value_or("");
  r.Model = body.Value("model").value_or("");
  r.Template = body.Value("templateName").value_or("");
  return r;
}

Result<AppDescriptor> BindAppDescriptor(const Body& body) {
  if (body.IsJson()) return AppDescriptorFromJson(body.Json());
  if (!body.IsForm()) return AppDescriptor{};
  return FormAppDescriptor(body);
}

Result<ModelDescriptor> BindModel(const Body& body) {
  // The model record has no form keys: a form binds nothing into it.
  if (body.IsJson()) return ModelDescriptorFromJson(body.Json());
  return ModelDescriptor{};
}

Result<ResourceRequest> BindResourceRequest(const Body& body) {
  ResourceRequest r;
  if (body.IsJson()) {
    const auto& j = body.Json();
    // Valid JSON need not be an object: a body of [1,2] parses in Body::Read but has no members to
    // look up, so it is turned down before TextMember runs.
    if (!j.is_object()) return Fail(Error::WithText(kErrPayloadInvalid, "json: body is no object"));
    VEYRA_TRY(TextMember(j, "Title", r.Title));
    return r;
  }
  // No IsForm check is needed, because Value and File return nullopt and null when there is no
  // form; an empty body thus gives an empty title and no file. Only a form can bring a file, since
  // the JSON branch reads just the title.
  r.Title = body.Value("title").value_or("");
  r.File = body.File("media");
  return r;
}

// A form is accepted but none of its fields are read, so it gives the same default request as an
// empty body.
Result<ReleaseRequest> BindReleaseRequest(const Body& body) {
  if (body.IsJson()) return ReleaseRequestFromJson(body.Json());
  return ReleaseRequest{};
}

Result<TemplateRequest> BindTemplateRequest(const Body& body) {
  if (body.IsJson()) return TemplateRequestFromJson(body.Json());
  TemplateRequest r;
  if (!body.IsForm()) return r;
  r.Template.Name = body.Value("name").value_or("");
  r.Template.Title = body.Value("title").value_or("");
  r.Template.Description = body.Value("description").value_or("");
  VEYRA_TRY(body.Number("modelSchemaVersion", r.Template.ModelVersion));
  r.Type = body.Value("creationType").value_or("");
  r.AppModel = body.Value("appModel").value_or("");
  r.AppName = body.Value("sourceAppName").value_or("");
  // The file stays readable for as long as the request record holds this pointer, because the
  // pointer also keeps the form alive.
  r.TemplateBundle = body.File("bundle");
  return r;
}

// Unlike creation, an update refuses forms outright, so a bundle cannot be replaced this way. An
// empty body still passes as a default request.
Result<TemplateRequest> BindTemplateUpdate(const Body& body) {
  if (body.IsForm()) return Fail(kErrUnsupportedMediaType);
  if (body.IsJson()) return TemplateRequestFromJson(body.Json());
  return TemplateRequest{};
}

// Returns the text in double quotes with quotes, backslashes and control bytes escaped, so a name
// cannot end the quoted value early or break the header line. For example, a"b becomes "a\"b", and
// a line feed becomes a backslash and n.
std::string QuoteFileName(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    // A complete UTF-8 sequence of two to four bytes stays as it is.
    size_t len = c >= 0xF0 && c < 0xF5 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 1;
    // The length check comes before the loop, so the loop never reads past the end. For "é", bytes
    // C3 A9, len is 2 and A9 & C0 is 80, so both bytes are copied; a lone C3 at the end fails the
    // check and is written as \xc3.
    if (c >= 0x80 && len > 1 && i + len <= text.size()) {
      bool whole = true;
      for (size_t k = 1; k < len; ++k) {
        whole = whole && (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
      }
      if (whole) {
        out.append(text.substr(i, len));
        i += len;
        continue;
      }
    }
    // Advances past the byte here because both ways of writing it below consume exactly one; the
    // sequence branch above has already moved i itself.
    ++i;
    // The two strings run in parallel: the position of a byte in the first selects its letter in
    // the second. A line feed is at position 5, where kLetters has n. Change both together.
    static constexpr std::string_view kEscaped = "\"\\\a\b\f\n\r\t\v";
    static constexpr std::string_view kLetters = "\"\\abfnrtv";
    if (auto k = kEscaped.find(static_cast<char>(c)); k != std::string_view::npos) {
      out += '\\';
      out += kLetters[k];
      continue;
    }
    if (c < 0x20 || c >= 0x7F) {
      out += "\\x";
      // The high half of the byte comes first, then the low half, so 0x7F gives 7 and f.
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// Wires everything together and returns the finished router. The handlers share the controller and
// the presenter, which live as long as any handler holds them.
std::shared_ptr<http::Router> New(authorization::Authorize apps, authorization::Authorize templates,
                                  std::shared_ptr<repository::Repository> controller,
                                  boot::Logger logger, Options options) {
  auto router = std::make_shared<http::Router>(http::Flavor::kLight);
  auto p = std::make_shared<const Presenter>(logger);
  auto c = std::move(controller);
  auto multipart_options = options.multipart;
  // Replaces whatever field limit the caller put into the options; the other multipart settings
  // are kept as given.
  multipart_options.field_limit = FieldLimit;

  // Captures apps by reference, which works only because guard is called while the routes are
  // being registered. Do not capture it in a handler: apps is a parameter of New and is gone when
  // requests arrive.
  auto guard = [&apps](Priv privilege) { return apps.GivenScope(Named(privilege, "app")); };
  auto guard_template = [&templates](Priv privilege) {
    return templates.GivenScope(Named(privilege, "template"));
  };
  // A route on one app or template works on the first id the authority allowed.
  using AppBody = std::function<void(http::Request&, http::Response&, uint64_t)>;
  // Passes on ids.front(), so any further granted ids are ignored. The 403 comes before the body
  // is read or the controller is called.
  auto on_one = [](AppBody body) -> http::Handler {
    return [body = std::move(body)](http::Request& req, http::Response& res) {
      auto ids = AllowedIds(req);
      if (ids.empty()) {
        res.WriteHeader(403);
        return;
      }
      body(req, res, ids.front());
    };
  };
  // Binds the body into a record with `bind`, then runs `then`; a binding failure is a failure
  // like any other.
  auto bound = [p, multipart_options](const http::Request& req, http::Response& res,
                                      const auto& bind, const auto& then) {
    auto body = Body::Read(req, multipart_options);
    if (!body) return p->Error(req, res, body.error());
    auto record = bind(*body);
    if (!record) return p->Error(req, res, record.error());
    then(*record);
  };

  // Has no guard, so it answers without a grant.
  router->Get("/", [c](http::Request& req, http::Response& res) {
    res.SetHeader("X-Apps-Api", "v1");
    http::WriteJson(req, res, 200, ToJson(c->GetVersion()));
  });

  // Uses the same guard as the routes for one app, but the pattern has no app segment, so no
  // single resource is named and the handler works on the whole list of granted ids.
  router->Get("/v1/apps",
              [p, c](http::Request& req, http::Response& res) {
                p->Present(req, res, c->GetApps(AllowedIds(req)), 200);
              },
              {guard(::authorization::READ)});
  // There is no app to name yet, so the scope asks only for the CREATE privilege, and the tenant
  // for the new app is taken from the grant rather than from the body.
  router->Post("/v1/apps",
               [p, c, bound](http::Request& req, http::Response& res) {
                 bound(req, res, BindAppRequest, [&](const AppRequest& r) {
                   p->Present(req, res, c->CreateApp(r, authorization::GrantedTenant(req)), 201);
                 });
               },
               {apps.GivenScope(authorization::Privileged(::authorization::CREATE))});
  router->Get("/v1/apps/{app}",
              on_one([p, c](http::Request& req, http::Response& res, uint64_t id) {
                p->Present(req, res, c->GetApp(id), 200);
              }),
              {guard(::authorization::READ)});
  router->Put(
      "/v1/apps/{app}", on_one([p, c, bound](http::Request& req, http::Response& res, uint64_t id) {
        bound(req, res, BindAppDescriptor,
              [&](const AppDescriptor& d) { p->Present(req, res, c->UpdateApp(id, d), 200); });
      }),
      {guard(::authorization::WRITE)});
  // Deleting an app needs the DELETE privilege. Removing a sample, resource or release counts as a
  // change to the app and needs only WRITE.
  router->Delete("/v1/apps/{app}",
                 on_one([p, c](http::Request& req, http::Response& res, uint64_t id) {
                   p->NoContent(req, res, c->DeleteApp(id));
                 }),
                 {guard(::authorization::DELETE)});

  router->Get("/v1/apps/{app}/model",
              on_one([p, c](http::Request& req, http::Response& res, uint64_t id) {
                p->Present(req, res, c->GetModel(id), 200);
              }),
              {guard(::authorization::READ)});
  router->Put("/v1/apps/{app}/model",
              on_one([p, c, bound](http::Request& req, http::Response& res, uint64_t id) {
                bound(req, res, BindModel, [&](const ModelDescriptor& m) {
                  p->Present(req, res, c->UpdateModel(id, m), 200);
                });
              }),
              {guard(::authorization::WRITE)});

  // If GetSample fails with kErrSampleNotFound, the table turns that into an empty 204, so a
  // client has to treat 204 as "no sample" and not as an error.
  router->Get("/v1/apps/{app}/sample",
              on_one([p, c](http::Request& req, http::Response& res, uint64_t id) {
                p->Bytes(req, res, c->GetSample(id), "image/*");
              }),
              {guard(::authorization::READ)});
  router->Put("/v1/apps/{app}/sample",
              on_one([p, c, bound](http::Request& req, http::Response& res, uint64_t id) {
                bound(req, res, BindResourceRequest, [&](const ResourceRequest& r) {
                  p->NoContent(req, res, c->UpdateSample(id, r));
                });
              }),
              {guard(::authorization::WRITE)});
  router->Delete("/v1/apps/{app}/sample",
                 on_one([p, c](http::Request& req, http::Response& res, uint64_t id) {
                   p->NoContent(req, res, c->DeleteSample(id));
                 }),
                 {guard(::authorization::WRITE)});

  router->Get("/v1/apps/{app}/res",
              on_one([p, c](http::Request& req, http::Response& res, uint64_t id) {
                p->Present(req, res, c->GetResources(id), 200);
              }),
              {guard(::authorization::READ)});
  router->Post("/v1/apps/{app}/res",
               on_one([p, c, bound](http::Request& req, http::Response& res, uint64_t id) {
                 bound(req, res, BindResourceRequest, [&](const ResourceRequest& r) {
                   p->Present(req, res, c->AddResource(id, r), 201);
                 });
               }),
               {guard(::authorization::WRITE)});
  router->Get("/v1/apps/{app}/res/{resource}",
              on_one([p, c](http::Request& req, http::Response& res, uint64_t id) {
                // Only the exact text "true" asks for the thumbnail; "1", "True" or a missing
                // value gives the full resource.
                bool thumbnail = req.QueryValue("thumbnail") == "true";
                p->Bytes(req, res, c->GetResource(id, req.Param("resource"), thumbnail), "image/*");
              }),
              {guard(::authorization::READ)});
  router->Put("/v1/apps/{app}/res/{resource}",
              on_one([p, c, bound](http::Request& req, http::Response& res, uint64_t id) {
                bound(req, res, BindResourceRequest, [&](const ResourceRequest& r) {
                  p->Present(req, res, c->UpdateResource(id, req.Param("resource"), r), 200);
                });
              }),
              {guard(::authorization::WRITE)});
  router->Delete("/v1/apps/{app}/res/{resource}",
                 on_one([p, c](http::Request& req, http::Response& res, uint64_t id) {
                   p->NoContent(req, res, c->DeleteResource(id, req.Param("resource")));
                 }),
                 {guard(::authorization::WRITE)});

  router->Get("/v1/apps/{app}/releases",
              on_one([p, c](http::Request& req, http::Response& res, uint64_t id) {
                p->Present(req, res, c->GetReleases(id), 200);
              }),
              {guard(::authorization::READ)});
  router->Post("/v1/apps/{app}/releases",
               on_one([p, c, bound](http::Request& req, http::Response& res, uint64_t id) {
                 bound(req, res, BindReleaseRequest, [&](const ReleaseRequest& r) {
                   p->Present(req, res, c->AddRelease(id, r), 201);
                 });
               }),
               {guard(::authorization::WRITE)});
  router->Get("/v1/apps/{app}/releases/{version}",
              on_one([p, c](http::Request& req, http::Response& res, uint64_t id) {
                p->Present(req, res, c->GetRelease(id, req.Param("version")), 200);
              }),
              {guard(::authorization::READ)});
  router->Delete("/v1/apps/{app}/releases/{version}",
                 on_one([p, c](http::Request& req, http::Response& res, uint64_t id) {
                   p->NoContent(req, res, c->DeleteRelease(id, req.Param("version")));
                 }),
                 {guard(::authorization::WRITE)});
  router->Get("/v1/apps/{app}/releases/{version}/qr",
              on_one([p, c](http::Request& req, http::Response& res, uint64_t id) {
                p->QrCode(req, res, c->GetQRCode(id, req.Param("version")));
              }),
              {guard(::authorization::READ)});
  router->Get("/v1/apps/{app}/releases/{version}/bundle",
              on_one([p, c](http::Request& req, http::Response& res, uint64_t id) {
                p->Bytes(req, res, c->GetBundle(id, req.Param("version")), "application/gzip");
              }),
              {guard(::authorization::READ)});

  router->Get("/v1/templates",
              [p, c](http::Request& req, http::Response& res) {
                p->Present(req, res, c->GetTemplates(AllowedIds(req)), 200);
              },
              {guard_template(::authorization::READ)});
  router->Post("/v1/templates",
               [p, c, bound](http::Request& req, http::Response& res) {
                 bound(req, res, BindTemplateRequest, [&](const TemplateRequest& r) {
                   p->Present(req, res, c->AddTemplate(r, authorization::GrantedTenant(req)), 201);
                 });
               },
               {templates.GivenScope(authorization::Privileged(::authorization::CREATE))});
  router->Get("/v1/templates/{template}",
              on_one([p, c](http::Request& req, http::Response& res, uint64_t id) {
                p->Present(req, res, c->GetTemplate(id), 200);
              }),
              {guard_template(::authorization::READ)});
  router->Put("/v1/templates/{template}",
              on_one([p, c, bound](http::Request& req, http::Response& res, uint64_t id) {
                bound(req, res, BindTemplateUpdate, [&](const TemplateRequest& r) {
                  p->Present(req, res, c->UpdateTemplate(id, r), 200);
                });
              }),
              {guard_template(::authorization::WRITE)});
  router->Delete("/v1/templates/{template}",
                 on_one([p, c](http::Request& req, http::Response& res, uint64_t id) {
                   p->NoContent(req, res, c->DeleteTemplate(id));
                 }),
                 {guard_template(::authorization::DELETE)});
  router->Get("/v1/templates/{template}/bundle",
              on_one([p, c](http::Request& req, http::Response& res, uint64_t id) {
                auto bundle = c->ExportTemplate(id);
                // The file name is set only for a successful export, so an error response does not
                // carry it, and it is set before Bytes writes the status. With 7 in the path the
                // value ends in filename="7.ovtpl".
                if (bundle) {
                  res.SetHeader(
                      "Content-Disposition",
                      "file; filename=" + QuoteFileName(req.Param("template") + ".ovtpl"));
                }
                p->Bytes(req, res, bundle, "application/gzip; charset=utf-8");
              }),
              {guard_template(::authorization::READ)});

  // Bodies that carry uploads (images of up to 50,000,000 bytes) may be larger than the server's
  // limit for other requests; a model alone keeps that limit (kModelLimit).
  const std::pair<const char*, const char*> uploads[] = {{"POST", "/v1/apps"},
                                                         {"PUT", "/v1/apps/{app}"},
                                                         {"PUT", "/v1/apps/{app}/sample"},
                                                         {"POST", "/v1/apps/{app}/res"},
                                                         {"PUT", "/v1/apps/{app}/res/{resource}"},
                                                         {"POST", "/v1/apps/{app}/releases"}};
  for (const auto& [method, pattern] : uploads) {
    router->SetBodyLimit(method, pattern,
                         [](const http::Request&) { return std::optional<uint64_t>(kBodyLimit); });
  }
  // Creating a template has a limit of its own because its form may carry a whole bundle. The
  // update route is not raised, since BindTemplateUpdate takes no forms.
  router->SetBodyLimit("POST", "/v1/templates", [](const http::Request&) {
    return std::optional<uint64_t>(kTemplateBodyLimit);
  });
  return router;
}

}  // namespace veyra::module::appdesigner::router
