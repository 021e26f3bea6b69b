#pragma once

// A head check of the account has just succeeded: an account waiting to
// retry after a network failure, or with held sends, is made due at once.
// Owner thread.

#include <string>

namespace orvel_engine::worker {

class Worker;

void reachable(Worker& w, const std::string& account);

}  // namespace orvel_engine::worker
