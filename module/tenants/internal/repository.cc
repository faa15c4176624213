/*
 * Reads and writes tenants in the shared database, with the checks that a request must pass before
 * anything is stored. Creation validates the input, has the password hashed, then writes the
 * tenant, its first administrator, the password, roles and scopes in one transaction, so that a
 * failure on the way leaves none of them. An update writes only the columns that the request
 * names. A deletion collects what has to be announced inside its transaction and publishes it only
 * after that has succeeded. Listing starts from the initial users, so a tenant without one is not
 * found.
 */
#include "module/tenants/internal/repository.h"

#include <google/protobuf/struct.pb.h>

#include "common/authorization/scopes.h"
#include "common/database/connector.h"
#include "common/database/migration/initialization/initialization.h"
#include "common/database/models/identity_writes.h"
#include "common/database/models/records.h"
#include "common/event/topics.h"
#include "common/model/wot/errors.h"
#include "common/utils/clock.h"
#include "common/utils/patterns.h"
#include "common/utils/strings.h"

namespace veyra::module::tenants::internal {
namespace {

namespace models = database::models;
namespace writes = database::models::writes;

// Role scopes are stored under the enum value's name in lower case, so GENERAL becomes "general".
std::string LowerName(::authorization::Scope scope) {
  return utils::ToLower(::authorization::Scope_Name(scope));
}

// Leaves `administrator` unset, because the tenant's row does not hold it; GetTenants adds it from
// the user's row.
TenantRest ToRest(const models::Tenant& t) {
  TenantRest out;
  out.id = t.ID;
  out.name = t.Name;
  out.title = t.Title;
  out.description = t.Description;
  out.logo = t.Logo;
  out.management = t.Management;
  return out;
}

// The logo can be as large as kMaxLogo, so it is selected only on request. The column list is put
// together from literals alone, while the id is bound as a parameter.
Result<models::Tenant> ReadTenant(sql::Tx& tx, uint64_t id, bool with_logo) {
  std::string columns = "id, name, title, description, management";
  if (with_logo) columns += ", logo";
  auto row = tx.QueryOne("SELECT " + columns + " FROM tenants WHERE id = ?", {id});
  if (!row) return Fail(row.error());
  return models::Tenant::M().FromRow(*row);
}

// Another tenant than `except` named `name` without regard to case.
Status RefuseTakenName(sql::Tx& tx, const std::string& name, uint64_t except) {
  // Both sides are lowered, so "Acme" is refused while another tenant is called "acme". Callers
  // run this in the transaction that writes the name.
  auto rows = tx.Query("SELECT id FROM tenants WHERE LOWER(name) = ? AND id <> ?",
                       {utils::ToLower(name), except});
  if (!rows) return Fail(rows.error());
  if (!rows->empty()) return Fail(model::wot::kErrAlreadyExists);
  return Ok();
}

// `payload` holds the serialized bytes of a further message, or nothing. `tenant` goes into the
// metadata and `id` names the subject; for a deleted tenant the two are the same.
std::shared_ptr<const ::event::Event> Announcement(::event::EventType type, uint64_t id,
                                                   const std::string& name, uint64_t tenant,
                                                   std::string payload) {
  auto e = std::make_shared<::event::Event>();
  e->mutable_metadata()->set_timestamp(utils::UnixMilli());
  e->mutable_metadata()->set_senderid("tenants");
  e->mutable_metadata()->set_tenantid(tenant);
  e->mutable_id()->set_thingid(id);
  e->mutable_id()->set_name(name);
  e->set_type(type);
  e->set_event(std::move(payload));
  e->set_last_event(true);
  return e;
}

}  // namespace

// Errors are compared by text, so one that was rebuilt with the same text still comes back as the
// fixed constant. For other errors the original text is kept after the prefix, as in "database
// runtime error: " followed by the cause.
Error ToModelError(const Error& err) {
  static const Error* const kKnown[] = {
      &model::wot::kErrAlreadyExists, &kErrFile,        &kErrEmail, &kErrEmailExists,
      &kErrPasswordStrength,          &kErrPasswordDiff};
  for (const Error* known : kKnown) {
    if (err.Text() == known->Text()) return *known;
  }
  if (err.Text() == sql::kErrNotFound.Text()) return model::wot::kErrNotFound;
  return Error::WithText(kErrDatabaseRuntimeError,
                         kErrDatabaseRuntimeError.Text() + ": " + err.Text());
}

Repository::Repository(std::shared_ptr<database::Connector> db, authorization::Authorize auth,
                       std::shared_ptr<bus::Bus> bus)
    : db_(std::move(db)), auth_(std::move(auth)), bus_(std::move(bus)) {}

// Gives one entry for each initial user found, in the order the query returns them, not in the
// order of `ids`. If one tenant cannot be read, the whole list fails.
Result<std::vector<TenantRest>> Repository::GetTenants(const std::vector<uint64_t>& ids,
                                                       bool with_logo) const {
  std::vector<TenantRest> out;
  if (!ids.empty()) {
    auto in = sql::InList(ids.size());
    if (!in) return Fail(in.error());
    // The parameters follow the placeholders: first the value for `initial`, then one id for each
    // place in the IN list.
    sql::Params params{true};
    params.insert(params.end(), ids.begin(), ids.end());
    Status st = db_->Simple([&](sql::Tx& tx) -> Status {
      auto admins = sql::Find<models::Users>(tx, "initial = ? AND tenant_id IN " + *in, params);
      if (!admins) return Fail(admins.error());
      for (const auto& admin : *admins) {
        auto tenant = ReadTenant(tx, admin.TenantID, with_logo);
        if (!tenant) return Fail(tenant.error());
        TenantRest rest = ToRest(*tenant);
        rest.administrator =
            TenantAdmin{admin.Info.Forename, admin.Info.Lastname, admin.Info.Email};
        out.push_back(std::move(rest));
      }
      return Ok();
    });
    if (!st) return Fail(st.error());
  }
  // No ids and no matches end alike in "not found". A successful result therefore holds at least
  // one tenant, and the router's single-tenant route relies on that when it takes the first.
  if (out.empty()) return Fail(model::wot::kErrNotFound);
  return out;
}

Result<TenantRest> Repository::CreateTenant(const Context& ctx, const TenantRestIn& request) const {
  // The checks run in this order and the first that fails decides the answer.
  if (!utils::MatchString(utils::RExpName(), request.name)) {
    return Fail(model::wot::kErrMalformedName);
  }
  if (!utils::MatchString(utils::RExpMail(), request.email)) return Fail(kErrEmail);
  if (request.password.empty() || !utils::MatchString(utils::RExpPass(), request.password)) {
    return Fail(kErrPasswordStrength);
  }
  if (request.password != request.confirmation) return Fail(kErrPasswordDiff);
  authorization::PasswordRequest pw;
  pw.set_password(request.password);
  // Hashed before the transaction opens, so that no transaction is held open while the
  // authorization client works.
  auto hash = auth_.HashPassword(ctx, pw);
  if (!hash) return Fail(hash.error());

  models::Tenant tenant;
  tenant.Name = request.name;
  if (request.logo) {
    // Counts the bytes of the string as it will be stored: 250000 pass, 250001 do not.
    if (request.logo->size() > kMaxLogo) return Fail(kErrFile);
    tenant.Logo = *request.logo;
  }
  tenant.Title = request.title.value_or("");
  tenant.Description = request.description.value_or("");

  Status st = db_->Transaction([&](sql::Tx& tx) -> Status {
    // No existing tenant is exempt for a new one, hence the id 0.
    VEYRA_TRY(RefuseTakenName(tx, tenant.Name, 0));
    // The search has no tenant condition: an e-mail address may be used once in the whole
    // database, without regard to case.
    auto taken =
        tx.Query("SELECT id FROM users WHERE LOWER(email) = ?", {utils::ToLower(request.email)});
    if (!taken) return Fail(taken.error());
    if (!taken->empty()) return Fail(kErrEmailExists);
    // The order of the inserts matters: the tenant's ID goes into the user and the roles, the
    // user's ID into the password row, and the link needs the IDs of both user and role.
    VEYRA_TRY(writes::Insert(tx, tenant));

    // The default user serves as a pattern; tenant, e-mail address and password hash are replaced,
    // and its other fields, the names among them, are stored as they come.
    auto admin = database::migration::initialization::DefaultUser();
    if (!admin) return Fail(admin.error());
    admin->TenantID = tenant.ID;
    admin->Info.Email = request.email;
    admin->Password->PasswordHash = *hash;
    VEYRA_TRY(writes::Insert(tx, *admin));
    admin->Password->UserID = admin->ID;
    VEYRA_TRY(writes::Insert(tx, *admin->Password));
    for (auto& role : admin->RoleList) {
      role.TenantID = tenant.ID;
      VEYRA_TRY(writes::Insert(tx, role));
      const auto& scopes = authorization::InitialRoleScopes();
      // Each role gets one row for each initial scope, with creation, deletion and administration
      // switched on.
      for (size_t i = 0; i < scopes.size(); ++i) {
        models::RoleScopes scope;
        scope.RoleID = role.ID;
        scope.Scope = LowerName(scopes[i]);
        scope.EnableCreation = scope.EnableDeletion = scope.IsAdmin = true;
        VEYRA_TRY(writes::Insert(tx, scope));
      }
      VEYRA_TRY(writes::Link(tx, models::UserHasRoles(), admin->ID, role.ID));
    }
    return Ok();
  });
  if (!st) return Fail(ToModelError(st.error()));
  // The answer describes the tenant alone; the administrator just created is not part of it.
  return ToRest(tenant);
}

// An empty name means "leave it", whereas an optional field that is present is written even when
// empty, so a title of "" clears the stored one. The e-mail address and password fields are not
// looked at here.
Result<TenantRest> Repository::UpdateTenant(uint64_t id, const TenantRestIn& request) const {
  if (!request.name.empty() && !utils::MatchString(utils::RExpName(), request.name)) {
    return Fail(model::wot::kErrMalformedName);
  }
  models::Tenant changed;
  changed.ID = id;
  // Names the fields of `changed` that are to be written. The others hold defaults and would
  // overwrite stored values if they were listed.
  std::vector<std::string> columns;
  if (request.logo) {
    if (request.logo->size() > kMaxLogo) return Fail(kErrFile);
    changed.Logo = *request.logo;
    columns.push_back("logo");
  }
  if (!request.name.empty()) {
    changed.Name = request.name;
    columns.push_back("name");
  }
  if (request.title) {
    changed.Title = *request.title;
    columns.push_back("title");
  }
  if (request.description) {
    changed.Description = *request.description;
    columns.push_back("description");
  }
  TenantRest out;
  Status st = db_->Transaction([&](sql::Tx& tx) -> Status {
    // The tenant's own row is exempt, so "acme" can be renamed to "Acme".
    if (!request.name.empty()) VEYRA_TRY(RefuseTakenName(tx, request.name, id));
    if (!columns.empty()) VEYRA_TRY(writes::Change(tx, changed, columns));
    // Read back in the same transaction, so the answer shows the stored state even when no column
    // was given. The logo is left out, also when it was just changed.
    auto stored = ReadTenant(tx, id, false);
    if (!stored) return Fail(stored.error());
    out = ToRest(*stored);
    return Ok();
  });
  if (!st) return Fail(st.error());
  return out;
}

// Agents, things and app ids are read first, because their rows can no longer be found once the
// tenant is removed. They are kept outside the transaction's function for the announcements that
// follow it.
Status Repository::DeleteTenant(uint64_t id) const {
  std::vector<models::Agents> agents;
  std::vector<models::Things> things;
  google::protobuf::Struct files;
  Status st = db_->Transaction([&](sql::Tx& tx) -> Status {
    for (const char* table : {"web_apps", "web_apps_templates"}) {
      auto rows = tx.Query(std::string("SELECT id FROM ") + table + " WHERE tenant_id = ?", {id});
      if (!rows) return Fail(rows.error());
      // The list is created even when the table has no rows for the tenant: apps 3 and 7 without
      // templates give "apps" [3, 7] and "templates" [].
      auto& list =
          *(*files.mutable_fields())[table == std::string("web_apps") ? "apps" : "templates"]
               .mutable_list_value();
      // A protobuf Struct knows numbers only as doubles, which hold whole ids exactly up to 2^53.
      for (const auto& r : *rows)
        list.add_values()->set_number_value(static_cast<double>(r.at(0).Uint()));
    }
    auto a = sql::Find<models::Agents>(tx, "tenant_id = ?", {id});
    if (!a) return Fail(a.error());
    agents = std::move(*a);
    auto t = sql::Find<models::Things>(tx, "tenant_id = ?", {id});
    if (!t) return Fail(t.error());
    things = std::move(*t);
    VEYRA_TRY(writes::Remove<models::Tenant>(tx, "id = ?", {id}));
    // The tenant's reaction templates go with it; their reactions went with its things. One
    // that another tenant's reaction still names (only from before templates had owners) stays.
    auto gone = tx.Exec(
        "DELETE FROM reaction_templates WHERE tenant_id = ? AND id NOT IN "
        "(SELECT template_id FROM reactions WHERE template_id IS NOT NULL)",
        {id});
    // The subquery above has to skip null template ids: in SQL, NOT IN over a list with a null in
    // it is not true for any row, and no template would be deleted.
    if (!gone) return Fail(gone.error());
    return Ok();
  });
  if (!st) return st;
  // Without a bus the deletion still counts as done; there is just nobody to tell.
  if (!bus_) return Ok();
  // The token travels in the payload because the agent's row, which held it, is no longer there to
  // look up.
  for (const auto& agent : agents) {
    google::protobuf::Struct payload;
    (*payload.mutable_fields())["token"].set_string_value(agent.Token);
    (void)bus_->PublishToTopic(event::kAgentDeletedTopic,  // the rows are gone already
                               Announcement(::event::AgentDeletedType, agent.ID, agent.Name, id,
                                            payload.SerializeAsString()));
  }
  for (const auto& thing : things) {
    (void)bus_->PublishEvent(  // the rows are gone already
        Announcement(::event::ThingDeletedType, thing.ID, thing.Name, id, {}));
  }
  // Its apps' files and its scripts go with it (their rows are gone with the tenant's).
  (void)bus_->PublishToTopic(  // the rows are gone already
      event::kTenantDeletedTopic,
      Announcement(::event::UnknownType, id, "", id, files.SerializeAsString()));
  return Ok();
}

}  // namespace veyra::module::tenants::internal
