/*
 * Holds the rules of 2021 that reshape tables and carry their rows along, and lists them with
 * stamp and title in ascending order of time. Each rule works in the transaction it is given and
 * passes a failed write on as its Status. Where old data gets a new place, it is copied first and
 * its source removed afterwards. Some dialects commit schema changes at once, so a stopped run can
 * leave a rule half done; the longer rules therefore look for a dropped column or for rows already
 * made before they repeat a step.
 */
#include "common/database/migration/v2021/tables.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "common/database/migration/v2021/stored.h"
#include "common/database/models/identity.h"
#include "common/database/models/records.h"
#include "common/utils/patterns.h"
#include "common/utils/strings.h"
#include "platform/sql/alter.h"
#include "platform/sql/automigrate.h"

namespace veyra::database::migration::v2021 {
namespace {

// Foreign keys are left out, so that a table can be made or extended before the rows its keys
// refer to exist. ControllersTable adds its key itself, as its last step.
Status Migrate(sql::Tx& tx, const std::vector<const sql::Table*>& tables) {
  return sql::AutoMigrate(tx, tables, {.foreign_keys = false});
}

// Alarm deadbands become stored values, which may also hold a percentage.
Status DeadbandAsValue(sql::Tx& tx) {
  // Both columns exist side by side while the rows are converted. The old one goes last, so its
  // absence proves that the conversion was finished.
  VEYRA_TRY(sql::AddColumn(tx, "alarms", sql::Text("deadband_string")));
  if (sql::CommitsSchemaChanges(tx.dialect())) {
    auto done = sql::HasColumn(tx, "alarms", "deadband");
    if (!done) return Fail(done.error());
    if (!*done) return Ok();  // converted by a run that stopped afterwards
  }
  auto rows = tx.Query("SELECT id, deadband FROM alarms");
  if (!rows) return Fail(rows.error());
  for (const auto& row : *rows) {
    double deadband = row["deadband"].Double();
    // A deadband of 0 gets no stored value. One of 2.5 becomes the encoded text of the number 2.5,
    // the form in which a percentage can be told from a plain number.
    if (deadband == 0) continue;
    VEYRA_TRY(tx.Run("UPDATE alarms SET deadband_string = ? WHERE id = ?",
                     {Stored(NumberValue(deadband)), row["id"]}));
  }
  return sql::DropColumn(tx, "alarms", "deadband");
}

Status StateToEvent(sql::Tx& tx) {
  VEYRA_TRY(Migrate(tx, {&models::EventItems::M().table(), &models::Events::M().table()}));
  // Only the key of the property is read. Its value is not carried over, because the event merely
  // describes what the thing reports.
  auto rows = tx.Query("SELECT thing_id, name FROM properties WHERE name = ?", {"_state"});
  if (!rows) return Fail(rows.error());
  for (const auto& row : *rows) {
    VEYRA_TRY(InsertEvent(tx, {row["thing_id"].Uint(), "state", "State",
                               "Value content of the status field", "StateUpdateEvent", "object"}));
    VEYRA_TRY(tx.Run("DELETE FROM properties WHERE thing_id = ? AND name = ?",
                     {row["thing_id"], row["name"]}));
  }
  return Ok();
}

Status ConfigurationToAttribute(sql::Tx& tx) {
  // Databases of that time may not have the attributes table yet.
  VEYRA_TRY(Migrate(tx, {&models::ThingAttributes::M().table()}));
  auto rows =
      tx.Query("SELECT thing_id, name, value FROM properties WHERE name = ?", {"_configuration"});
  if (!rows) return Fail(rows.error());
  for (const auto& row : *rows) {
    // The text moves unchanged, since it is already in stored form. The technology rules later
    // find it under the name "configuration" and decode it as a structure.
    VEYRA_TRY(
        InsertThingAttribute(tx, row["thing_id"].Uint(), "configuration", row["value"].Text()));
    VEYRA_TRY(tx.Run("DELETE FROM properties WHERE thing_id = ? AND name = ?",
                     {row["thing_id"], row["name"]}));
  }
  return Ok();
}

// MySQL reads || as a logical or, SQLite before 3.44 has no CONCAT: each dialect gets the form
// it reads, so that no statement fails on the way.
Status PrefixThingNames(sql::Tx& tx) {
  // A thing named "pump" becomes "thing_pump". Nothing marks a row as done, so a second run would
  // prefix it again: the rule must run once per database.
  if (tx.dialect() == sql::Dialect::kSqlite) {
    return tx.Run("UPDATE things SET name = 'thing_' || name");
  }
  return tx.Run("UPDATE things SET name = CONCAT('thing_', name)");
}

// Lower-case hexadecimal SHA-256.
std::string TokenDigest(std::string_view token) {
  // The buffer has room for the longest digest EVP knows; SHA-256 fills 32 bytes of it, which
  // makes 64 characters. The high half of a byte comes first, so 0xAF is written as "af". The
  // result has to equal the digest the server computes, or a pending reset token is no longer
  // found.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(token.data(), token.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

Status PasswordTable(sql::Tx& tx) {
  // The key counts up by itself, yet the rows below bring the ids of the users along, so that a
  // password keeps belonging to its user.
  sql::Table passwords;
  passwords.name = "passwords";
  passwords.columns = {sql::U64("user_id").Pk().AutoIncrement(), sql::Text("token").DefaultNull(),
                       sql::I64("expiration_time").DefaultNull(),
                       sql::Str("password_hash", 100).NotNull()};
  VEYRA_TRY(Migrate(tx, {&passwords}));
  if (sql::CommitsSchemaChanges(tx.dialect())) {
    // Hashes move once: a run that stopped after dropping them from the users has moved them.
    auto moved = sql::HasColumn(tx, "users", "password_hash");
    if (!moved) return Fail(moved.error());
    // With the column gone, hashes and digests are already in place, and only the old resets table
    // can be left over.
    if (!*moved) return sql::DropTablesIfExist(tx, {"password_resets"});
    // The hashes are still with the users, so rows found here come from an unfinished run. They
    // are cleared because inserting the same user ids again would break the primary key.
    VEYRA_TRY(tx.Run("DELETE FROM passwords"));
  }
  // A database without the resets table is filled from the users alone, and token and expiry stay
  // NULL. With it, the left join also keeps users who have no reset pending. The join relies on at
  // most one reset per user, as user_id is the primary key of the new table.
  auto resets = sql::HasTable(tx, "password_resets");
  if (!resets) return Fail(resets.error());
  // A user without a hash gets the empty one, which no password matches.
  std::string fill =
      *resets ? "INSERT INTO passwords (user_id, password_hash, token, expiration_time) SELECT "
                "u.id, COALESCE(u.password_hash, ''), r.token, r.expiration_time FROM users u "
                "LEFT JOIN password_resets r ON r.user_id = u.id"
              : "INSERT INTO passwords (user_id, password_hash) SELECT u.id, "
                "COALESCE(u.password_hash, '') FROM users u";
  // SQL Server refuses explicit values for an identity column unless this setting is on. It
  // belongs to the session and can be on for one table at a time, hence the single text that
  // switches it on, inserts and switches it off.
  if (tx.dialect() == sql::Dialect::kSqlServer) {
    fill = "SET IDENTITY_INSERT passwords ON; " + fill + "; SET IDENTITY_INSERT passwords OFF";
  }
  VEYRA_TRY(tx.Run(fill));
  // Reset tokens are kept as their digest, as the server stores them: pending reset links keep
  // working and no usable token stays in the table.
  auto pending = tx.Query("SELECT user_id, token FROM passwords WHERE token IS NOT NULL");
  if (!pending) return Fail(pending.error());
  for (const auto& row : *pending) {
    VEYRA_TRY(tx.Run("UPDATE passwords SET token = ? WHERE user_id = ?",
                     {TokenDigest(row["token"].Text()), row["user_id"]}));
  }
  // This must stay behind the digests. A resumed run takes the missing column as proof that
  // everything above is done, so dropping it earlier could leave plain tokens in the table for
  // good.
  VEYRA_TRY(sql::DropColumn(tx, "users", "password_hash"));
  return sql::DropTablesIfExist(tx, {"password_resets"});
}

Status RenameRights(sql::Tx& tx) {
  // Only the column names change; rights already granted keep their values.
  VEYRA_TRY(sql::RenameColumn(tx, "scope_things", "enable_alarm_ack", "enable_acknowledgement"));
  return sql::RenameColumn(tx, "scope_workflows", "enable_execution", "enable_execute");
}

Status DeleteOddPropertyNames(sql::Tx& tx) {
  return tx.Savepoint([](sql::Tx& sp) -> Status {
    auto rows = sp.Query("SELECT thing_id, name FROM properties");
    // A read that fails counts as nothing to delete and ends the rule without an error, while a
    // failed delete is passed on.
    if (!rows) return Ok();
    for (const auto& row : *rows) {
      if (!utils::MatchString(utils::RExpInPropNameNotAllowed(), row["name"].Text())) continue;
      VEYRA_TRY(sp.Run("DELETE FROM properties WHERE thing_id = ? AND name = ?",
                       {row["thing_id"], row["name"]}));
    }
    return Ok();
  });
}

Status RenameKelmoran(sql::Tx& tx) {
  // The whole text of thing_types is replaced, not just the matching part. The endpoint rule for
  // "ovrant.brannic", which has a later stamp, then finds these things too.
  return tx.Run("UPDATE things SET thing_types = ? WHERE thing_types LIKE ?",
                {"ovrant.brannic", "%ovrant.kelmoran%"});
}

Status DropDashboards(sql::Tx& tx) { return sql::DropTablesIfExist(tx, {"dashboards"}); }

Status WorkflowColumns(sql::Tx& tx) {
  // A partial shape: AutoMigrate adds the title from it but leaves columns that the shape does not
  // name. That is why the unused ones are dropped one by one below.
  sql::Table workflows;
  workflows.name = "workflows";
  workflows.columns = {sql::U64("id").Pk().AutoIncrement(), sql::Str("title", 100)};
  VEYRA_TRY(Migrate(tx, {&workflows}));
  for (const char* column : {"main", "license", "path", "tags"}) {
    VEYRA_TRY(sql::DropColumn(tx, "workflows", column));
  }
  return Ok();
}

Status PurgeAppDesigner(sql::Tx& tx) {
  // Dependent tables first, so that SQLite, which drops one table at a time, never meets a
  // reference to a table already gone.
  VEYRA_TRY(sql::DropTablesIfExist(
      tx, {"web_apps_resources", "web_apps_releases", "web_apps", "web_apps_templates"}));
  auto roles = tx.Query("SELECT id FROM roles");
  if (!roles) return Fail(roles.error());
  // Each role that exists at this moment receives full rights on the scope "web_apps", whatever
  // its other scopes allow.
  for (const auto& role : *roles) {
    VEYRA_TRY(
        tx.Run("INSERT INTO role_scopes (role_id, scope, enable_creation, enable_deletion, "
               "is_admin) VALUES (?, ?, ?, ?, ?)",
               {role["id"], "web_apps", true, true, true}));
  }
  return Ok();
}

Status TrimTitles(sql::Tx& tx) {
  auto things = tx.Query("SELECT id, name, title FROM things");
  if (!things) return Fail(things.error());
  for (const auto& row : *things) {
    std::string title = row["title"].Text();
    std::string trimmed = utils::TrimSpace(title);
    if (trimmed == title) continue;
    VEYRA_TRY(tx.Run("UPDATE things SET title = ? WHERE id = ?", {trimmed, row["id"]}));
  }
  auto props = tx.Query("SELECT thing_id, name, title FROM properties");
  if (!props) return Fail(props.error());
  for (const auto& row : *props) {
    // The untrimmed name is kept, because it is part of the key by which the row is found below.
    std::string name = row["name"].Text(), title = row["title"].Text();
    std::string new_name = utils::TrimSpace(name), new_title = utils::TrimSpace(title);
    // Only what changes enters the statement. For the name " temp " with the title "Temp" it reads
    // "name = ?"; if both change it reads "title = ?, name = ?". The parameters are pushed in the
    // same order as the placeholders.
    std::string sets;
    sql::Params params;
    if (new_title != title) {
      sets = "title = ?";
      params.push_back(new_title);
    }
    if (new_name != name) {
      sets += std::string(sets.empty() ? "" : ", ") + "name = ?";
      params.push_back(new_name);
    }
    if (sets.empty()) continue;
    // The key comes last, matching the WHERE clause, and uses the old name: the trimmed one is not
    // in the table until this update has run.
    params.push_back(row["thing_id"]);
    params.push_back(name);
    VEYRA_TRY(tx.Run("UPDATE properties SET " + sets + " WHERE thing_id = ? AND name = ?", params));
  }
  return Ok();
}

// Names become unique per tenant instead of over the whole table; everything known belongs to
// the default tenant.
Status MultiTenancy(sql::Tx& tx) {
  // The tenants table comes first, since the id of the default tenant is needed for every table
  // reshaped below.
  VEYRA_TRY(Migrate(tx, {&models::Tenant::M().table()}));
  // A run that stopped after the tenant was made (MariaDB commits each schema change) made it.
  uint64_t tenant = 0;
  auto made = tx.Query("SELECT id FROM tenants WHERE name = ?", {"default-tenant"});
  if (!made) return Fail(made.error());
  if (!made->empty()) {
    tenant = made->front().at(0).Uint();
  } else {
    VEYRA_TRY(
        tx.Run("INSERT INTO tenants (name, title, description, management) VALUES (?, ?, ?, ?)",
               {"default-tenant", "Default Tenant", "", false}));
    auto id = tx.LastInsertId();
    if (!id) return Fail(id.error());
    tenant = *id;
  }

  // One table whose names become unique per tenant: its name, the part of the old index name that
  // varies, the name of the new index, and whether its rows get an "initial" flag.
  struct Kind {
    std::string table, old_index, new_index;
    bool initial;
  };
  const std::vector<Kind> kinds = {
      {"users", "users", "idx_tenant_user", true},
      {"groupz", "groupz", "idx_tenant_group", false},
      {"roles", "roles", "idx_tenant_role", true},
      {"things", "things", "idx_tenant_thing", false},
      {"workflows", "workflows", "idx_tenant_workflow", false},
      {"agents", "agents", "idx_tenant_agent", false},
  };
  for (const auto& k : kinds) {
    // The groups table is reshaped under the name "temps" and renamed back afterwards.
    std::string table = k.table == "groupz" ? "temps" : k.table;
    if (k.table == "groupz") VEYRA_TRY(sql::RenameTable(tx, "groupz", "temps"));
    // The old unique index can be called just "name" or, for the users, "idx_users_name". Both are
    // tried, because either one would still forbid the same name in two tenants.
    VEYRA_TRY(sql::DropIndexIfExists(tx, table, "name"));
    VEYRA_TRY(sql::DropIndexIfExists(tx, table, "idx_" + k.old_index + "_name"));
    sql::Table shape;
    shape.name = table;
    // Again a partial shape, so the other columns stay. All present rows end up in one tenant, so
    // the pair of tenant and name is unique wherever the name alone was.
    shape.columns = {sql::Str("name", 100).NotNull(), sql::U64("tenant_id").NotNull()};
    if (k.initial) shape.columns.push_back(sql::Bool("initial").DefaultBool(false));
    shape.indexes = {{k.new_index, {"tenant_id", "name"}, true}};
    VEYRA_TRY(Migrate(tx, {&shape}));
    if (k.table == "groupz") VEYRA_TRY(sql::RenameTable(tx, "temps", "groupz"));
    // The table has its final name again by now, so k.table is right here, not the temporary name.
    VEYRA_TRY(tx.Run("UPDATE " + sql::QuoteIdent(tx.dialect(), k.table) + " SET tenant_id = ?",
                     {tenant}));
    // Among users and roles, the row with id 1 is taken as the initial one; the others keep the
    // default of false.
    if (k.initial) {
      VEYRA_TRY(tx.Run("UPDATE " + sql::QuoteIdent(tx.dialect(), k.table) + " SET " +
                           sql::QuoteIdent(tx.dialect(), "initial") + " = ? WHERE id = 1",
                       {true}));
    }
  }
  sql::Table apps;
  apps.name = "apps";
  apps.columns = {sql::Bool("single_tenancy").DefaultBool(false)};
  VEYRA_TRY(Migrate(tx, {&apps}));
  // The column defaults to false, but a database that comes through this rule held a single tenant
  // until now and is marked so.
  return tx.Run("UPDATE apps SET single_tenancy = ?", {true});
}

// The order matters: the table, matching column types, a row for each controller the agents name,
// NULL in place of empty ids, and the foreign key at the end. The key can only be added once every
// agent points to an existing controller or to none.
Status ControllersTable(sql::Tx& tx) {
  const sql::Table& controllers = models::Controllers::M().table();
  VEYRA_TRY(Migrate(tx, {&controllers}));
  // A foreign key needs both columns alike: on MariaDB the agents' column may still be in the
  // collation its database had, where the controllers' ids compare byte for byte.
  if (tx.dialect() == sql::Dialect::kMysql) {
    const sql::Table& agents = models::Agents::M().table();
    VEYRA_TRY(tx.Run("ALTER TABLE agents MODIFY COLUMN " +
                     sql::ColumnDefinition(tx.dialect(), agents, *agents.Find("controller_id"))));
  }
  auto ids = tx.Query("SELECT DISTINCT controller_id FROM agents");
  if (!ids) return Fail(ids.error());
  for (const auto& row : *ids) {
    // NULL and the empty text both mean that an agent has no controller, so neither gets a row.
    if (row.at(0).IsNull() || row.at(0).Text().empty()) continue;
    // Controllers a run that stopped before the foreign key made are kept.
    auto present = tx.Query("SELECT id FROM controllers WHERE id = ?", {row.at(0).Text()});
    if (!present) return Fail(present.error());
    if (!present->empty()) continue;
    VEYRA_TRY(tx.Run("INSERT INTO controllers (id, tenant_id) VALUES (?, ?)",
                     {row.at(0).Text(), uint64_t{1}}));
  }
  // An empty text would count as a reference to a controller with an empty id and break the key,
  // whereas a NULL is exempt from it.
  VEYRA_TRY(tx.Run("UPDATE agents SET controller_id = NULL WHERE controller_id = ? ", {""}));
  // A database whose agents already have the relation keeps it.
  return sql::AddForeignKey(tx, "agents",
                            {"fk_agents_controller",
                             {"controller_id"},
                             "controllers",
                             {"id"},
                             sql::FkAction::kRestrict,
                             sql::FkAction::kSetNull});
}

// Every issued token dies with the old signing secret.
Status PurgeTokens(sql::Tx& tx) {
  // Dropping and making the tables anew removes all tokens and gives both tables their present
  // form in one go.
  VEYRA_TRY(sql::DropTablesIfExist(tx, {"app_tokens", "refresh_tokens"}));
  VEYRA_TRY(Migrate(tx, {&models::AppTokens::M().table(), &models::RefreshTokens::M().table()}));
  auto app = sql::First<models::App>(tx, "id = ?", {1});
  if (!app) return Fail(app.error());
  std::string secret(48, '\0');
  // If no random bytes can be had, the rule fails before anything is saved, so the initial content
  // of the buffer never becomes the secret.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(secret.data()), 48) != 1) {
    return Fail("cryptographic random source failed");
  }
  app->Secret = std::move(secret);
  // Only the secret is written; the other columns of the app keep what they hold.
  auto saved = sql::Update(tx, *app, {"secret"});
  if (!saved) return Fail(saved.error());
  return Ok();
}

}  // namespace

// The empty braces in each rule stand where TechnologyRules puts plain SQL statements; here the
// function does all the work. Stamps read day, month, year. ControllersTable has to follow
// MultiTenancy, which makes the tenants that its rows refer to.
std::vector<RuleSpec> TableRules() {
  auto rule = [](const char* stamp, const char* title, TxFunc fn) {
    return RuleSpec{title, std::string(stamp), {}, std::move(fn)};
  };
  return {
      rule("16.02.21 08:00", "CORE-250: alarming deadband allows percentage", DeadbandAsValue),
      rule("02.03.21 09:30", "CORE-144: state property to event", StateToEvent),
      rule("04.03.21 13:00", "CORE-97: configuration property to thing attribute",
           ConfigurationToAttribute),
      rule("30.03.21 14:00", "CORE-623: enable thing names by their ids", PrefixThingNames),
      rule("08.04.21 10:00", "CORE-563: password table introduction", PasswordTable),
      rule("26.05.21 15:00", "CORE-822: fix wf module stop/start/restart", RenameRights),
      rule("02.06.21 10:00", "CORE-860: delete properties containing special characters in name",
           DeleteOddPropertyNames),
      rule("10.06.21 12:00", "Core-1006: Renaming: Kelmoran-Agent --> Brannic-Agent",
           RenameKelmoran),
      rule("25.08.21 12:00", "Core-1146: Remove dashboard component", DropDashboards),
      rule("27.09.21 12:38", "Core-1469: Remove unused workflow columns, add title",
           WorkflowColumns),
      rule("01.11.21 13:55", "Core-1407: Purge data from the appdesigner", PurgeAppDesigner),
      rule("29.11.21 12:00",
           "CORE-1243: remove surrounding whitespaces from titles of things and properties",
           TrimTitles),
      rule("13.12.21 11:00", "Core-984: Multi-tenancy migration", MultiTenancy),
      rule("14.01.22 07:21", "Core-1923: Add controllers table, fk for controllerID",
           ControllersTable),
      rule("18.01.22 14:30", "CORE-1457: Purge app and refresh tokens", PurgeTokens),
  };
}

}  // namespace veyra::database::migration::v2021
