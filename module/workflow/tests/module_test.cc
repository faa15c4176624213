/*
 * Checks two things about the workflow module: the errors that end its start, and which
 * environment variables scripts get. The start test supplies one dependency at a time, so each
 * expected text can be tied to a single cause.
 */
#include "module/workflow/module.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>

#include "common/boot/configuration/config.h"
#include "common/database/connector.h"
#include "common/database/testing/scratch.h"

namespace veyra::module::workflow {
namespace {

// Leaves everything but the database and the engine empty or default, apart from a fresh router.
Module::Deps Deps(std::shared_ptr<database::Connector> db, std::string engine) {
  return Module::Deps{.logger = {},
                      .root = {},
                      .router = std::make_shared<http::Router>(),
                      .database = std::move(db),
                      .grpc_server = {},
                      .bus = {},
                      .commando = {},
                      .auth = {},
                      .grpc_port = {},
                      .engine = std::move(engine),
                      .data_dir = "",
                      .kill_timeout = {},
                      .hidden_env = {}};
}

TEST(WorkflowModule, StartNeedsADatabaseAndAKnownEngine) {
  auto st = Module(Deps(nullptr, "node")).Start(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "database configuration faulty");

  sql::testing::ScratchDatabase scratch("sqlite");
  ASSERT_TRUE(scratch.ok()) << scratch.error();
  boot::MutableConfig().Internal.SingleTenancy = true;
  auto db = database::testing::Migrated(scratch);
  ASSERT_TRUE(db);
  // With a migrated database in place the first failure can no longer occur, so the error must
  // come from the engine name.
  Module m(Deps(db, "python"));
  st = m.Start(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "engine not supported");
  m.Stop();
}

TEST(WorkflowModule, ScriptsDoNotSeeTheConfigurationsVariables) {
  ::setenv("Configor_Module_Email_Password", "secret", 1);
  ::setenv("CONFIGOR_DATABASE_SQL_PASSWORD", "secret", 1);
  ::setenv("configor_lower", "secret", 1);
  ::setenv("KEPT_VARIABLE", "kept", 1);
  // The one prefix has to hide all three spellings set above, which differ in case.
  auto env = ScriptEnvironment({"Configor_"});
  // The hidden variables share one value, so a single search finds a leak under whatever name.
  for (const auto& e : env) EXPECT_EQ(e.find("=secret"), std::string::npos) << e;
  EXPECT_NE(std::find(env.begin(), env.end(), "KEPT_VARIABLE=kept"), env.end());
}

}  // namespace
}  // namespace veyra::module::workflow
