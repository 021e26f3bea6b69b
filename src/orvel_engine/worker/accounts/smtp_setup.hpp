#pragma once

// The automatic set-up of outgoing servers for IMAP accounts added without
// one: per account whether an attempt runs or when the next one is due,
// and the server to try first. Owner thread only. (The worker's send
// set-up flag asks for the next account pass.)

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "orvel_api/accounts_input.hpp"

namespace orvel_engine::worker::sending {

using Instant = std::chrono::steady_clock::time_point;

// Running: a set-up job runs for the account. Waiting: `attempts` failed,
// the next one at `next`.
struct Check {
  bool running = false;
  std::uint32_t attempts = 0;
  Instant next{};
};

struct Setup {
  std::optional<Instant> last_run;  // the last account pass
  std::map<std::string, Check, std::less<>> checks;
  // Failed attempts before the running job, per account with a running job.
  std::map<std::string, std::uint32_t, std::less<>> attempts;
  std::map<std::string, orvel_api::accounts::SmtpServer, std::less<>> hints;  // tried first
  // Accounts whose set-up started at least once since their last hint.
  std::set<std::string, std::less<>> tried;

  // Keeps `server` to try first for the account, which may be tried again.
  void hint(const std::string& account, orvel_api::accounts::SmtpServer server) {
    tried.erase(account);
    hints.insert_or_assign(account, std::move(server));
  }
  // Whether the account waits for an attempt whose time has come.
  bool retry_due(std::string_view account, Instant now) const {
    auto it = checks.find(account);
    return it != checks.end() && !it->second.running && it->second.next <= now;
  }
};

// The wait after the `n`th failed attempt in a row: 30 s, doubling up to
// 960 s, then 1800 s.
std::chrono::seconds retry_delay(std::uint32_t n);

}  // namespace orvel_engine::worker::sending
