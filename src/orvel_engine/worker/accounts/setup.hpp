#pragma once

// Accounts and sign-ins: what the owner keeps while accounts are set up and
// used beside their watches: IMAP settings already tried, and the Gmail API
// clients' request budgets. The handlers (account keys and configs, account
// states and troubles, discoveries) are in this folder. Owner thread only;
// a budget is shared with its client under its own lock.

#include <chrono>
#include <map>
#include <string>

#include "orvel_api/accounts_setup.hpp"
#include "orvel_engine/worker/accounts/google.hpp"

namespace orvel_engine::worker {

// IMAP settings opened while an account is set up, kept for reuse until
// `expiry`.
struct Prepared {
  std::chrono::steady_clock::time_point expiry;
};

struct AccountSetup {
  std::map<orvel_api::accounts::TestedImap, Prepared> prepared;
  std::map<std::string, google::Cached, std::less<>> clients;  // Gmail API accounts
};

}  // namespace orvel_engine::worker
