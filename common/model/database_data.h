// The repository option that starts a repository with every thing stored in the database.
#pragma once

#include "common/model/repository.h"

namespace veyra::database {
class Connector;
}

namespace veyra::model {

// Reads every stored thing with its attributes, properties (with their attributes), actions and
// events (with their items) in one transaction and enters them in the order the rows arrive.
// A failed transaction fails the option, and with it NewRepository.
RepositoryOption WithDatabaseData(database::Connector& db);

}  // namespace veyra::model
