#pragma once

// The directory of accounts and mailboxes: each account's record with its
// state, rights and progress, the mailboxes, and the profile's own flags.

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel_api/accounts.hpp"
#include "orvel_api/accounts_google.hpp"
#include "orvel_api/accounts_state.hpp"
#include "orvel_api/mail_box.hpp"
#include "orvel_api/mail_card.hpp"
#include "orvel_core/json/describe.hpp"
#include "orvel_core/kept_json.hpp"
#include "orvel_source/account_records.hpp"

namespace orvel_api::accounts {

using orvel_domain::statics::Kept;

// One place whose counts differ between the provider and here.
struct StepDifference {
  std::string place;  // the mailbox's name, else its id
  mail::Count provider;
  mail::Count here;
  Kept unit;  // "conversations" or "messages"
  bool operator==(const StepDifference&) const = default;
};
ORVEL_RECORD(StepDifference, place, provider, here, unit)

// The comparison of local and provider counts.
struct StepCheck {
  int64_t at_ms = 0;
  bool in_step = false;  // `differences` is empty
  std::vector<StepDifference> differences;
  bool operator==(const StepCheck&) const = default;
};
ORVEL_RECORD(StepCheck, at_ms, in_step, differences)

// What a change of mail is allowed to reach.
enum class Authority : uint8_t { Remote, LocalOnly, Refused };
BOOST_DESCRIBE_ENUM(Authority, Remote, LocalOnly, Refused)

// What an account can do now.
struct Capabilities {
  bool can_send = false;
  bool open = false;
  Authority mark = Authority::Refused;
  Authority star = Authority::Refused;
  Authority archive = Authority::Refused;
  Authority trash = Authority::Refused;
  bool remote_writes = false;
  std::vector<std::string> server;  // the abilities the server announces
  bool operator==(const Capabilities&) const = default;
};
ORVEL_RECORD(Capabilities, can_send, open, mark, star, archive, trash, remote_writes, server)

enum class TroubleKind : uint8_t { Offline, SignIn, Certificate, ServerRefusing, RateLimited, Unavailable, Storage, Other };
BOOST_DESCRIBE_ENUM(TroubleKind, Offline, SignIn, Certificate, ServerRefusing, RateLimited, Unavailable,
                    Storage, Other)

// An account's current trouble.
struct Trouble {
  TroubleKind kind = TroubleKind::Other;
  int64_t since_ms = 0;  // when the present run of failures began
  uint32_t attempts = 0;
  std::optional<int64_t> next_attempt_ms;
  std::optional<Kept> reason;
  // The array form may leave the reason off.
  static constexpr orvel_core::json::FieldOpts json_fields[] = {
      {"reason", {}, orvel_core::json::Presence::Defaulted}};
  bool operator==(const Trouble&) const = default;
};
ORVEL_RECORD(Trouble, kind, since_ms, attempts, next_attempt_ms, reason)

enum class HistoryState : uint8_t { Running, Waiting, Stopped };
BOOST_DESCRIBE_ENUM(HistoryState, Running, Waiting, Stopped)

// The state of an account's history download.
struct HistoryActivity {
  HistoryState state = HistoryState::Running;
  Kept stage;
  std::optional<std::pair<uint64_t, uint64_t>> position;  // done, in all
  std::optional<Kept> reason;
  std::optional<int64_t> retry_at_ms;
  bool operator==(const HistoryActivity&) const = default;
};
ORVEL_RECORD(HistoryActivity, state, stage, position, reason, retry_at_ms)

struct BackfillEta {
  uint64_t seconds = 0;
  uint64_t messages_left = 0;
  uint64_t units_left = 0;
  int64_t updated_ms = 0;
  bool measured = false;
  bool operator==(const BackfillEta&) const = default;
};
ORVEL_RECORD(BackfillEta, seconds, messages_left, units_left, updated_ms, measured)

// How much of an account's mail is here.
struct Inventory {
  std::optional<HistoryActivity> activity;
  uint64_t messages = 0;
  std::optional<uint64_t> of_about;
  std::optional<BackfillEta> eta;
  std::optional<Kept> paused;  // "meteredNetwork", "lowDataMode"
  std::optional<int64_t> missing_since;
  static constexpr orvel_core::json::FieldOpts json_fields[] = {
      {"paused", {}, orvel_core::json::Presence::Defaulted},
      {"missing_since", {}, orvel_core::json::Presence::Defaulted}};
  bool operator==(const Inventory&) const = default;
};
ORVEL_RECORD(Inventory, activity, messages, of_about, eta, paused, missing_since)

enum class BackfillState : uint8_t { Local, NotStarted, Partial, Complete };
BOOST_DESCRIBE_ENUM(BackfillState, Local, NotStarted, Partial, Complete)

struct PrefetchStatus {
  NetworkPath path = NetworkPath::Unknown;
  uint64_t targets = 0;
  uint64_t ready = 0;
  uint64_t messages = 0;
  uint64_t bytes = 0;
  bool active = false;
  bool capped = false;
  bool operator==(const PrefetchStatus&) const = default;
};
ORVEL_RECORD(PrefetchStatus, path, targets, ready, messages, bytes, active, capped)

struct RepairStatus {
  uint64_t pending = 0;  // messages waiting for the message repair
  bool active = false;
  bool operator==(const RepairStatus&) const = default;
};
ORVEL_RECORD(RepairStatus, pending, active)

// The latest failed sign-in.
struct FailedSignIn {
  int64_t at_ms = 0;
  std::string kind;   // "google", "microsoft" or "imap"
  std::string fault;  // the fault's code
  std::string words;  // its message on one line
  bool operator==(const FailedSignIn&) const = default;
};
ORVEL_RECORD(FailedSignIn, at_ms, kind, fault, words)

struct Account {
  std::optional<StepCheck> step_check;
  std::optional<uint64_t> send_limit;  // attachment bytes one message may carry
  std::optional<Trouble> trouble;
  std::optional<std::string> google_client;
  bool google_built_in = false;
  std::optional<std::string> microsoft_registration;
  std::optional<std::string> server;
  std::optional<ClientAdoption> client_adoption;
  std::optional<OldGrant> old_grant;
  Inventory inventory;
  RepairStatus repair;
  std::vector<orvel_source::SendAs> identities;
  std::vector<mail::IdentityFact> identity_facts;
  mail::WriteRights write_rights;
  BackfillState backfill = BackfillState::Local;
  std::optional<int64_t> last_checked_ms;
  mail::AccountInfo info;
  Capabilities rights;
  SyncState sync;
  std::optional<int64_t> last_synced_ms;
  PrefetchStatus prefetch;
  uint64_t pending_changes = 0;
  static constexpr orvel_core::json::FieldOpts json_fields[] = {
      {"google_built_in", {}, orvel_core::json::Presence::Defaulted}};
  bool operator==(const Account&) const = default;
};
ORVEL_RECORD(Account, step_check, send_limit, trouble, google_client, google_built_in,
             microsoft_registration, server, client_adoption, old_grant, inventory, repair, identities,
             identity_facts, write_rights, backfill, last_checked_ms, info, rights, sync, last_synced_ms,
             prefetch, pending_changes)

struct DirectoryPage {
  bool repairing = false;
  NetworkPath network = NetworkPath::Unknown;
  bool download_anyway = false;
  bool disk_full = false;
  bool damaged = false;
  std::optional<mail::Repair> repaired;
  std::optional<FailedSignIn> failed_sign_in;
  uint64_t revision = 0;
  std::vector<Account> accounts;
  std::vector<mail::BoxInfo> boxes;
  std::vector<mail::BoxInfo> unified;
  mail::Count inbox;
  std::optional<mail::Count> provider_inbox;
  std::optional<mail::Count> provider_starred;
  mail::Count starred;
  bool operator==(const DirectoryPage&) const = default;
};
ORVEL_RECORD(DirectoryPage, repairing, network, download_anyway, disk_full, damaged, repaired,
             failed_sign_in, revision, accounts, boxes, unified, inbox, provider_inbox, provider_starred,
             starred)

}  // namespace orvel_api::accounts
