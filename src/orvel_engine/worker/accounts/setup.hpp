#pragma once

// Accounts and sign-ins: what the owner keeps while accounts are set up and
// used beside their watches: IMAP settings already tried, and the Gmail API
// clients' request budgets. The handlers (account keys and configs, account
// states and troubles, discoveries) are in this folder. Owner thread only;
// a budget is shared with its client under its own lock.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "orvel_api/accounts_setup.hpp"
#include "orvel_engine/worker/accounts/google.hpp"

namespace orvel_engine::worker {

// IMAP settings opened while an account is set up, kept for reuse until
// `expiry`.
struct Prepared {
  std::chrono::steady_clock::time_point expiry;
};

class AccountSetup {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  // Keeps tested IMAP settings open until `expiry`.
  void keep_prepared(orvel_api::accounts::TestedImap settings, Instant expiry) {
    prepared_.insert_or_assign(std::move(settings), Prepared{expiry});
  }
  // The first expiry of the settings kept; none when none is kept.
  std::optional<Instant> prepared_expiry() const {
    std::optional<Instant> out;
    for (const auto& [key, prepared] : prepared_)
      if (!out || prepared.expiry < *out) out = prepared.expiry;
    return out;
  }
  // Closes the settings whose time is up at `now`.
  void expire_prepared(Instant now) {
    std::erase_if(prepared_, [&](const auto& entry) { return entry.second.expiry <= now; });
  }

  // Gmail API accounts by id.
  const std::map<std::string, google::Cached, std::less<>>& clients() const { return clients_; }

 private:
  std::map<orvel_api::accounts::TestedImap, Prepared> prepared_;
  std::map<std::string, google::Cached, std::less<>> clients_;
};

}  // namespace orvel_engine::worker
