#include "module/authority/internal/verification.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "common/database/models/identity_writes.h"

namespace veyra::module::authority::internal {
namespace {

using pb::Authorization;
using pb::Privilege;
using pb::Scope;
using pb::Visibility;
using Question = Authorizer::Question;

// What the rows of a question are selected by.
enum class Rule {
  kAdminCheck,   // the admin flag alone, no resources (creating)
  kAdminOnly,    // resources, for an admin of the scope only
  kGrant,        // resources with the privilege's grant, or for an admin
  kUsersOwn,     // the own user record, or every user for an admin
  kUsersDelete,  // users but the initial one and the caller, for an admin
  kOpenRead,     // every resource of the tenant
};

std::string_view RoleScopeName(Scope scope) {
  switch (scope) {
    case pb::THINGS:
      return "things";
    case pb::AGENTS:
      return "agents";
    case pb::WORKFLOWS:
      return "workflows";
    case pb::USERS:
    case pb::ROLES:
    case pb::GROUPZ:
      return "users";
    case pb::TENANTS:
      return "tenants";
    case pb::WEB_APPS:
    case pb::WEB_APPS_TEMPLATES:
      return "web_apps";
    default:
      return {};
  }
}

// The grant column of a privilege in the scope's grant table; empty when the table has none.
std::string GrantColumn(Scope scope, Privilege privilege) {
  std::string_view name;
  switch (privilege) {
    case pb::READ:
      name = "read";
      break;
    case pb::WRITE:
      name = "write";
      break;
    case pb::EXECUTE:
      name = scope == pb::WORKFLOWS ? "execute" : "";
      break;
    case pb::CONFIGURATION:
      name = scope == pb::THINGS || scope == pb::TENANTS ? "configuration" : "";
      break;
    case pb::ACTIONS:
      name = scope == pb::THINGS ? "actions" : "";
      break;
    case pb::ACKNOWLEDGEMENT:
      name = scope == pb::THINGS ? "acknowledgement" : "";
      break;
    case pb::ALARM_CONFIG:
      name = scope == pb::THINGS ? "alarm_config" : "";
      break;
    default:
      break;
  }
  return name.empty() ? std::string() : "sc.enable_" + std::string(name);
}

Rule RuleFor(Scope scope, Privilege privilege) {
  if (privilege == pb::CREATE) return Rule::kAdminCheck;
  switch (scope) {
    case pb::USERS:
      if (privilege == pb::DELETE) return Rule::kUsersDelete;
      if (privilege == pb::READ || privilege == pb::WRITE) {
        return Rule::kUsersOwn;
      }
      return Rule::kAdminOnly;
    case pb::ROLES:
    case pb::GROUPZ:
      return Rule::kAdminOnly;
    case pb::WEB_APPS:
    case pb::WEB_APPS_TEMPLATES:
      if (privilege == pb::DELETE || privilege == pb::WRITE) {
        return Rule::kAdminOnly;
      }
      return Rule::kOpenRead;
    default:  // things, agents, workflows, tenants
      return privilege == pb::DELETE ? Rule::kAdminOnly : Rule::kGrant;
  }
}

// A statement under construction: text and its bound values in placeholder order.
struct Statement {
  std::string text;
  sql::Params params;

  Statement& Add(std::string_view part) {
    text += part;
    return *this;
  }
  Statement& Add(std::string_view part, sql::Value value) {
    text += part;
    params.push_back(std::move(value));
    return *this;
  }
  // "(name IN (...) OR id IN (...))" over the named resources. Only decimal texts go into the
  // id list, so that no back-end has to compare an integer column with a name.
  Statement& AddNamed(std::string_view prefix, const std::vector<std::string>& names) {
    const std::string p(prefix);
    text += "(" + p + "name IN (" + Names(names) + ")";
    // Without decimal texts the id test is left out rather than written as a false term: an OR
    // with a constant keeps SQLite from using the (tenant_id, name) index.
    if (std::string ids = Ids(names); !ids.empty()) text += " OR " + p + "id IN (" + ids + ")";
    text += ")";
    return *this;
  }
  // The named resources of `tenant`: "((tenant_id = ? AND name IN (...))", and for decimal texts
  // " OR (id IN (...) AND +tenant_id = ?)", then ")". Each side of the OR is found through an
  // index of its own, (tenant_id, name) and the key; the unary plus keeps SQLite from taking the
  // tenant test as the index of the whole OR, which reads every resource of the tenant.
  Statement& AddNamedInTenant(std::string_view prefix, const std::vector<std::string>& names,
                              const sql::Value& tenant) {
    const std::string p(prefix);
    Add("((" + p + "tenant_id = ?", tenant);
    text += " AND " + p + "name IN (" + Names(names) + "))";
    if (std::string ids = Ids(names); !ids.empty()) {
      Add(" OR (" + p + "id IN (" + ids + ") AND +" + p + "tenant_id = ?)", tenant);
    }
    text += ")";
    return *this;
  }

 private:
  // The placeholders of every name, their values bound.
  std::string Names(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) {
      out += out.empty() ? "?" : ", ?";
      params.emplace_back(name);
    }
    return out;
  }
  // The placeholders of the decimal names as ids, their values bound; empty without one.
  std::string Ids(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) {
      uint64_t id;
      if (!DecimalId(name, &id)) continue;
      out += out.empty() ? "?" : ", ?";
      params.emplace_back(id);
    }
    return out;
  }
};

// The caller's roles in the own tenant, given directly or through a group, and what each of them
// holds in the scope; with `resources`, joined with the resources the question names (or all)
// and, with `grant_table`, with the role's grant on each of them.
//
// The statement avoids temporary tables on SQLite (no DISTINCT, ORDER BY or UNION, no join
// that would want an index built for the run): each one opens a page cache of its own, which
// takes a process-wide lock, so that concurrent questions queue there. Only a question naming
// two or more resources builds one, for its IN list. A role reached twice yields its rows twice;
// Judge counts every resource once and orders them.
void AddFrom(Statement& st, const Question& q, bool grant_table, bool resources) {
  st.Add(" FROM (SELECT ur.roles_id AS id FROM user_has_roles AS ur WHERE ur.users_id = ?", q.user)
      .Add(
          " UNION ALL SELECT gr.roles_id AS id FROM group_has_users AS gu"
          " JOIN group_has_roles AS gr ON gr.groups_id = gu.groups_id WHERE gu.users_id = ?)"
          " AS m",
          q.user)
      .Add(" JOIN roles AS r ON (r.id = m.id AND r.tenant_id = ?)", q.tenant)
      .Add(" LEFT JOIN role_scopes AS rs ON (r.id = rs.role_id AND rs.scope = ?)",
           std::string(RoleScopeName(q.scope)));
  if (!resources) return;
  st.Add(" LEFT JOIN " + ScopeName(q.scope) + " AS s ON ");
  bool tenant_bound = q.scope != pb::TENANTS;
  if (tenant_bound && !q.names.empty()) {
    st.AddNamedInTenant("s.", q.names, q.tenant);
  } else {
    if (tenant_bound) st.Add("s.tenant_id = ? AND ", q.tenant);
    if (q.names.empty()) {
      st.Add("s.id > 0");
    } else {
      st.AddNamed("s.", q.names);
    }
  }
  // The role's grant row for each resource, found by the grant table's key (reference,
  // role_id) instead of pairing every grant of the role with every resource.
  if (grant_table) {
    st.Add(" LEFT JOIN scope_" + ScopeName(q.scope) +
           " AS sc ON (r.id = sc.role_id AND sc.reference = s.id)");
  }
}

// The resource table alone: what every user of the tenant may see.
void AddTenantResources(Statement& st, const Question& q) {
  st.Add("SELECT id AS ref, 0 AS is_admin FROM " + ScopeName(q.scope) + " WHERE ");
  if (q.names.empty()) {
    st.Add("tenant_id = ?", q.tenant).Add(" AND id > 0");
  } else {
    st.AddNamedInTenant("", q.names, q.tenant);
  }
}

struct Grant {
  std::optional<uint64_t> ref;
  bool is_admin = false;
};

Result<std::vector<Grant>> Run(sql::Tx& tx, const Statement& st) {
  auto rows = tx.Query(st.text, st.params);
  if (!rows) return Fail(rows.error());
  std::vector<Grant> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    Grant g;
    if (row.Has("ref")) g.ref = row["ref"].OptUint();
    const sql::Value& admin = row["is_admin"];
    g.is_admin = !admin.IsNull() && admin.Bool();
    out.push_back(g);
  }
  return out;
}

Error NoGrantColumn(const Question& q) {
  return Error::WithText(kErrNoGrantColumn, "privilege " + pb::Privilege_Name(q.privilege) +
                                                " has no grant in scope " + ScopeName(q.scope));
}

// The statement of a question; for an open read the one asked first.
Result<Statement> Build(const Question& q) {
  if (RoleScopeName(q.scope).empty()) return Fail(kErrUndefinedScope);
  const Rule rule = RuleFor(q.scope, q.privilege);
  const char* kSelect = "SELECT s.id AS ref, rs.is_admin AS is_admin";
  Statement st;
  switch (rule) {
    case Rule::kAdminCheck:
      st.Add("SELECT rs.is_admin AS is_admin");
      AddFrom(st, q, false, false);
      st.Add(" WHERE rs.is_admin = ?", true);
      return st;
    case Rule::kAdminOnly:
    case Rule::kUsersDelete:
      st.Add(kSelect);
      AddFrom(st, q, false, true);
      if (rule == Rule::kUsersDelete && q.names.empty()) {
        // Deleting "all users" is no question anyone may ask.
        st.Add(" WHERE 1=0");
        return st;
      }
      st.Add(" WHERE rs.is_admin = ?", true);
      if (rule == Rule::kUsersDelete) {
        st.Add(" AND s.initial = ?", false).Add(" AND NOT s.id = ?", q.user);
      } else if (q.scope == pb::ROLES && q.privilege == pb::DELETE) {
        st.Add(" AND s.initial = ?", false);
      } else if (q.scope == pb::TENANTS && q.privilege == pb::DELETE) {
        st.Add(" AND NOT s.id = ?", q.tenant);
      }
      return st;
    case Rule::kGrant: {
      std::string column = GrantColumn(q.scope, q.privilege);
      if (column.empty()) return Fail(NoGrantColumn(q));
      st.Add(kSelect);
      AddFrom(st, q, true, true);
      st.Add(" WHERE (" + column + " = ?", true)
          .Add(" AND s.id = sc.reference) OR rs.is_admin = ?", true);
      // Every user who holds a role may read the own tenant.
      if (q.scope == pb::TENANTS && q.privilege == pb::READ) {
        st.Add(" OR s.id = ?", q.tenant);
      }
      return st;
    }
    case Rule::kUsersOwn:
      st.Add(kSelect);
      AddFrom(st, q, false, true);
      st.Add(" WHERE s.id = ?", q.user).Add(" OR rs.is_admin = ?", true);
      // Every user may use the own record, also without any role.
      st.Add(" UNION ALL SELECT id AS ref, 0 AS is_admin FROM users WHERE tenant_id = ?", q.tenant)
          .Add(" AND id = ?", q.user);
      if (!q.names.empty()) st.Add(" AND ").AddNamed("", q.names);
      return st;
    case Rule::kOpenRead: {
      st.Add(kSelect);
      AddFrom(st, q, false, true);
      return st;
    }
  }
  return Fail(kErrUndefinedScope);
}

Result<std::vector<Grant>> Ask(sql::Tx& tx, const Question& q) {
  auto st = Build(q);
  if (!st) return Fail(st.error());
  auto rows = Run(tx, *st);
  if (!rows || !rows->empty() || RuleFor(q.scope, q.privilege) != Rule::kOpenRead) return rows;
  // Without a role in the tenant, every user still reads the tenant's resources.
  Statement open;
  AddTenantResources(open, q);
  return Run(tx, open);
}

Authorization Judge(const Question& q, const std::vector<Grant>& rows) {
  Authorization out;
  out.set_visibility(pb::NONE);
  if (rows.empty()) return out;
  const bool admin =
      std::any_of(rows.begin(), rows.end(), [](const Grant& g) { return g.is_admin; });
  if (admin && q.privilege == pb::CREATE) {
    out.set_visibility(pb::ADMIN);
    return out;
  }
  // Two roles may reach one resource, with different flags: each id counts once, in order.
  std::vector<uint64_t> refs;
  for (const Grant& g : rows) {
    if (g.ref) refs.push_back(*g.ref);
  }
  std::sort(refs.begin(), refs.end());
  refs.erase(std::unique(refs.begin(), refs.end()), refs.end());
  for (uint64_t ref : refs) out.add_allowed_resources(ref);
  if (admin) {
    out.set_visibility(pb::ADMIN);
    // The named resources do not exist: the handler answers not found for id 0.
    if (refs.empty() && !q.names.empty()) out.add_allowed_resources(0);
    return out;
  }
  if (refs.empty()) return out;
  out.set_visibility(refs.size() < q.names.size() ? pb::PARTIAL : pb::ALL);
  return out;
}

// Whether the answer to `q` follows from the caller's roles (with the admin flag of the
// scope) and the named resources alone: creating, and questions naming resources of a scope
// bound to the caller's tenant whose rule has no condition on the resource itself.
bool ByRoles(const Question& q) {
  if (RoleScopeName(q.scope).empty()) return false;
  const Rule rule = RuleFor(q.scope, q.privilege);
  if (rule == Rule::kAdminCheck) return true;
  if (q.names.empty() || q.scope == pb::TENANTS) return false;
  switch (rule) {
    case Rule::kGrant:
    case Rule::kOpenRead:
      return true;
    case Rule::kAdminOnly:
      return !(q.scope == pb::ROLES && q.privilege == pb::DELETE);
    default:
      return false;
  }
}

// The named resources of the tenant that one of `roles` holds the grant `column` on; a resource
// two roles reach comes twice.
Statement GrantedResources(const Question& q, const std::string& column,
                           const std::vector<uint64_t>& roles) {
  const std::string table = ScopeName(q.scope);
  Statement st;
  st.Add("SELECT s.id AS ref FROM " + table + " AS s JOIN scope_" + table +
         " AS sc ON (sc.reference = s.id AND sc.role_id ");
  if (roles.size() == 1) {
    st.Add("= ?)", roles.front());
  } else {
    st.Add("IN (");
    for (size_t i = 0; i < roles.size(); ++i) st.Add(i == 0 ? "?" : ", ?", roles[i]);
    st.Add("))");
  }
  st.Add(" WHERE ").AddNamedInTenant("s.", q.names, q.tenant).Add(" AND " + column + " = ?", true);
  return st;
}

// The resources among `ids` that one of `roles` holds the grant `column` on; a resource two
// roles reach comes twice.
Statement GrantsOn(const Question& q, const std::string& column, const std::vector<uint64_t>& roles,
                   const std::vector<uint64_t>& ids) {
  Statement st;
  st.Add("SELECT sc.reference AS ref FROM scope_" + ScopeName(q.scope) + " AS sc WHERE ");
  auto in = [&st](std::string_view what, const std::vector<uint64_t>& values) {
    st.Add(what);
    if (values.size() == 1) {
      st.Add(" = ?", values.front());
      return;
    }
    st.Add(" IN (");
    for (size_t i = 0; i < values.size(); ++i) st.Add(i == 0 ? "?" : ", ?", values[i]);
    st.Add(")");
  };
  in("sc.reference", ids);
  in(" AND sc.role_id", roles);
  st.Add(" AND " + column + " = ?", true);
  return st;
}

}  // namespace

Result<std::pair<std::string, sql::Params>> Authorizer::StatementOf(const Question& q) {
  auto st = Build(q);
  if (!st) return Fail(st.error());
  return std::pair{std::move(st->text), std::move(st->params)};
}

Result<std::pair<std::string, sql::Params>> Authorizer::GrantedStatementOf(
    const Question& q, const std::vector<uint64_t>& roles) {
  if (RoleScopeName(q.scope).empty()) return Fail(kErrUndefinedScope);
  if (RuleFor(q.scope, q.privilege) != Rule::kGrant || q.names.empty() || roles.empty()) {
    return Fail("not a question of grants on named resources");
  }
  std::string column = GrantColumn(q.scope, q.privilege);
  if (column.empty()) return Fail(NoGrantColumn(q));
  Statement st = GrantedResources(q, column, roles);
  return std::pair{std::move(st.text), std::move(st.params)};
}

std::string ScopeName(Scope scope) {
  std::string name = pb::Scope_Name(scope);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name;
}

Authorizer::Authorizer(Store store, Duration max_age,
                       AnswerCache<pb::Authorization>::Generation generation,
                       AnswerCache<pb::Authorization>::Now now)
    : store_(std::move(store)),
      cache_(max_age,
             generation ? generation
                        : AnswerCache<pb::Authorization>::Generation(
                              database::models::writes::PermissionGeneration),
             now),
      roles_(max_age,
             generation
                 ? std::move(generation)
                 : AnswerCache<Roles>::Generation(database::models::writes::PermissionGeneration),
             now) {
  if (roles_.enabled()) things_ = std::make_unique<ResourceIndex>(store_, "things");
}

Result<Authorization> Authorizer::Verify(const Question& q) const {
  Reading reading;
  if (!cache_.enabled()) return Read(q, &reading);
  std::string key = std::to_string(q.user) + "/" + std::to_string(q.tenant) + "/" +
                    std::to_string(q.scope) + "/" + std::to_string(q.privilege);
  for (const auto& name : q.names) key += "/" + std::to_string(name.size()) + ":" + name;
  if (auto hit = cache_.Get(key)) return *hit;
  const uint64_t at = cache_.generation();
  reading.born = cache_.now();
  auto answer = Read(q, &reading);
  // An answer that needed no read (an admin's about things, found in the index, or one judged
  // from the remembered roles alone) is as quick to give again as to look up; remembering it
  // would only fill the cache with one entry per thing asked about and evict the answers that
  // do save a read. One judged from remembered roles is as old as they are.
  if (answer && reading.read) cache_.Put(key, *answer, at, reading.born);
  return answer;
}

size_t Authorizer::remembered() const { return cache_.size(); }

Status Authorizer::Prepare() const { return things_ ? things_->Load() : Ok(); }

std::optional<Result<Authorization>> Authorizer::ReadByRoles(const Question& q,
                                                             Reading* reading) const {
  if (!roles_.enabled() || !ByRoles(q)) return std::nullopt;
  const Rule rule = RuleFor(q.scope, q.privilege);
  std::string column;
  if (rule == Rule::kGrant) {
    column = GrantColumn(q.scope, q.privilege);
    if (column.empty()) return Fail(NoGrantColumn(q));
  }
  // USERS, ROLES and GROUPZ share the role scope "users", so they share the entry too.
  const std::string key = std::to_string(q.user) + "/" + std::to_string(q.tenant) + "/" +
                          std::string(RoleScopeName(q.scope));
  auto read_roles = [&]() -> Result<Roles> {
    Statement st;
    st.Add("SELECT r.id AS role, rs.is_admin AS is_admin");
    AddFrom(st, q, false, false);
    Roles out;
    reading->read = true;
    Status done = store_.Read([&](sql::Tx& tx) -> Status {
      auto rows = tx.Query(st.text, st.params);
      if (!rows) return Fail(rows.error());
      for (const auto& row : *rows) {
        out.ids.push_back(row["role"].Uint());
        const sql::Value& admin = row["is_admin"];
        if (!admin.IsNull() && admin.Bool()) out.admin = true;
      }
      return Ok();
    });
    if (!done) return Fail(done.error());
    std::sort(out.ids.begin(), out.ids.end());
    out.ids.erase(std::unique(out.ids.begin(), out.ids.end()), out.ids.end());
    return out;
  };
  AnswerCache<Roles>::Clock::time_point roles_born;
  auto roles = roles_.GetOr(key, read_roles, &roles_born);
  if (!roles) return Fail(roles.error());
  reading->born = std::min(reading->born, roles_born);

  // The rows the joined statement would give, as far as Judge tells them apart: an admin
  // role passes every named resource of the tenant (or, without one, a row of none); other
  // roles pass those they hold the grant on (with a rule of grants), every one (open read)
  // or none.
  std::vector<Grant> rows;
  bool read_resources =
      rule != Rule::kAdminCheck &&
      (roles->admin || rule == Rule::kOpenRead || (rule == Rule::kGrant && !roles->ids.empty()));
  Statement st;
  if (read_resources) {
    // The named things of the tenant come from the index; a caller who is no admin then needs
    // only the grants of the own roles on them, read by the grant table's key. A name the
    // index does not hold is asked of the database, as for other scopes: another process may
    // have written the thing since the index was read.
    std::optional<std::vector<uint64_t>> found;
    if (q.scope == pb::THINGS && things_) {
      bool every = false;
      auto held = things_->Find(q.tenant, q.names, &every);
      if (!held) return Fail(held.error());
      if (every) found = std::move(*held);
    }
    if (found) {
      if (roles->admin || found->empty()) {
        for (uint64_t id : *found) rows.push_back(Grant{id, false});
        read_resources = false;
      } else {
        st = GrantsOn(q, column, roles->ids, *found);
      }
    } else if (roles->admin || rule == Rule::kOpenRead) {
      AddTenantResources(st, q);
    } else {
      st = GrantedResources(q, column, roles->ids);
    }
  }
  if (read_resources) {
    reading->read = true;
    Status done = store_.Read([&](sql::Tx& tx) -> Status {
      auto found = Run(tx, st);
      if (!found) return Fail(found.error());
      rows = std::move(*found);
      return Ok();
    });
    if (!done) return Fail(done.error());
  }
  if (roles->admin) {
    for (Grant& g : rows) g.is_admin = true;
    if (rows.empty()) rows.push_back(Grant{std::nullopt, true});
  }
  return Judge(q, rows);
}

Result<Authorization> Authorizer::Read(const Question& q, Reading* reading) const {
  if (auto by_roles = ReadByRoles(q, reading)) return std::move(*by_roles);
  reading->read = true;
  Authorization out;
  Status st = store_.Read([&](sql::Tx& tx) -> Status {
    auto rows = Ask(tx, q);
    if (!rows) return Fail(rows.error());
    out = Judge(q, *rows);
    return Ok();
  });
  if (!st) return Fail(st.error());
  return out;
}

Result<Authorization> Authorizer::VerifyPermissions(const credentials::Information& caller,
                                                    Scope scope,
                                                    const pb::Definition& definition) const {
  if (scope == pb::GENERAL) {
    Authorization all;
    all.set_visibility(pb::ALL);
    return all;
  }
  if (scope < pb::THINGS || scope > pb::WEB_APPS_TEMPLATES) {
    return Fail(kErrUndefinedScope);
  }
  Question q;
  q.user = caller.id;
  q.tenant = caller.tenant;
  q.privilege = definition.privilege();
  q.scope = scope;
  q.names.assign(definition.parameters().begin(), definition.parameters().end());
  auto first = Verify(q);
  if (!first) return first;

  const bool granted = first->visibility() == pb::ALL || first->visibility() == pb::ADMIN;
  if (definition.has_references() && granted) {
    Question refs;
    refs.user = caller.id;
    refs.tenant = caller.tenant;
    refs.privilege = pb::READ;
    refs.scope = definition.references().scope();
    refs.names.assign(definition.references().parameters().begin(),
                      definition.references().parameters().end());
    auto second = Verify(refs);
    if (!second) return second;
    if (second->visibility() == pb::ALL || second->visibility() == pb::ADMIN) {
      *first->mutable_references() = second->allowed_resources();
    } else {
      first->set_visibility(pb::NOREF);
    }
  }
  return first;
}

}  // namespace veyra::module::authority::internal
