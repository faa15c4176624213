// The process's database connector over a scratch database, for tests of what sits on it.
#pragma once

#include <memory>
#include <string>

#include "common/boot/configuration/config.h"
#include "common/database/connector.h"
#include "platform/sql/testing/scratch.h"

namespace veyra::database::testing {

// The process's settings for the SQLite file at `path`, transactions bounded to a minute.
boot::SQL SqliteSettings(const std::string& path);
// The process's settings naming the scratch database, transactions bounded to a minute.
boot::SQL SettingsOf(const sql::Options& options);

// The scratch database opened and migrated as the process does it (with the configuration's
// initial administrator settings); null, with a test failure recorded, when either fails.
std::shared_ptr<Connector> Migrated(const sql::testing::ScratchDatabase& scratch);

}  // namespace veyra::database::testing
