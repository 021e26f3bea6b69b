#pragma once

// What the engine broadcasts without being asked: an account's sync state moved,
// or the read model reached a new revision. Notices are made on the owner thread
// and copied to every receiver; they are only ever written as JSON.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "orvel_api/accounts_state.hpp"
#include "orvel_api/list.hpp"
#include "orvel_core/json/describe.hpp"

namespace orvel_api::answer {

// The counts of one sync step of one account. The counts only grow within a
// step. The default value is the empty one a new pass starts from.
struct Delta {
  bool visible_check = false;  // a check of the newest page, not a sync pass
  uint64_t added = 0;          // changes that bring a new message
  uint64_t removed = 0;        // changes that remove a message
  uint64_t flags = 0;          // changes of a message's flags
  uint64_t pages = 0;          // pages of changes taken in
  uint64_t labels = 0;         // changes of a message's labels or mailboxes
  bool complete = false;       // a head check's page ended what the source had
  uint64_t max_commit_us = 0;  // the longest commit of one page, in microseconds

  // When the latest page commit began and how long it took; absent before the
  // first commit. Kept in memory only: never written, absent after a read.
  using Commit =
      std::pair<std::chrono::steady_clock::time_point, std::chrono::steady_clock::duration>;
  std::optional<Commit> last_commit;

  bool operator==(const Delta&) const = default;
};
ORVEL_RECORD_UNCHECKED(Delta, visible_check, added, removed, flags, pages, labels, complete, max_commit_us)

// All nine fields, `last_commit` last.
void json_debug(std::string& out, const Delta& d);

struct Notice {
  // One account's sync state as just worked out, with its current step's delta.
  struct Account {
    static constexpr std::string_view tag = "Account";
    std::string account;
    accounts::SyncState state;
    Delta delta;
    bool operator==(const Account&) const = default;
  };
  // The read model's new revision and what changed up to it.
  struct Changed {
    static constexpr std::string_view tag = "Changed";
    uint64_t revision = 0;
    std::vector<std::string> accounts;          // accounts whose mail or views changed
    std::vector<orvel_api::list::Key> threads;  // empty when whole_account
    bool directory = false;                     // the directory of accounts and mailboxes
    bool list = false;                          // mailbox pages, searches, splits
    bool reader = false;                        // open conversations
    bool whole_account = false;                 // every conversation of `accounts` changed
    bool operator==(const Changed&) const = default;
  };

  using Variant = std::variant<Account, Changed>;
  Variant v;

  Notice() = default;
  template <class A>
  requires std::is_constructible_v<Variant, A&&> Notice(A&& a) : v(std::forward<A>(a)) {}
  bool operator==(const Notice&) const = default;
};
ORVEL_RECORD(Notice::Account, account, state, delta)
ORVEL_RECORD(Notice::Changed, revision, accounts, threads, directory, list, reader, whole_account)
ORVEL_SUM(Notice)

}  // namespace orvel_api::answer
