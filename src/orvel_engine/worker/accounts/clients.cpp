// The start-up upkeep of the Google clients: those configured by a file, and
// the client ids of accounts that have none. None is kept in this build yet.

#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/owner.hpp"

namespace orvel_engine::worker {

void Accounts::adopt_file_clients() {}

void Accounts::fill_client_ids() {}

}  // namespace orvel_engine::worker
