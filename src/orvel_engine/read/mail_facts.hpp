#pragma once

// Facts the query threads derive from stored mail for notices, the lists, the
// reader and the directory: the new-mail feed, a message header made safe to
// show, the sign-in facts of a sign-in mail, and what an account's history
// download is doing and how long it still needs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_api/accounts_directory.hpp"
#include "orvel_api/accounts_state.hpp"
#include "orvel_api/fault.hpp"
#include "orvel_api/list.hpp"
#include "orvel_api/list_search.hpp"
#include "orvel_api/list_summary.hpp"
#include "orvel_api/mail_header.hpp"
#include "orvel_api/reader_notes.hpp"
#include "orvel_core/result.hpp"
#include "orvel_source/download.hpp"
#include "orvel_store/store.hpp"

namespace orvel_engine::read {

struct Meta;

// A message header as the reader shows it: names cleaned, preview cut, with
// the sender's display name as stored and the impostor note on the sender.
struct GuardedHeader {
  orvel_api::mail::Header header;
  std::string raw_name;
  std::optional<orvel_api::reader::Impostor> impostor;
  bool operator==(const GuardedHeader&) const = default;
};

// `header` made safe for display and judged against the account's `own`
// addresses. Never fails.
GuardedHeader guarded(orvel_store::Store& store, std::string_view account,
                      orvel_api::mail::Header header, const std::vector<std::string>& own);

// The messages that arrived in an inbox after arrival `after`, at most
// `limit` (1 to 500), without the person's own mail; `last` is the newest
// arrival of the feed.
orvel_core::Result<orvel_api::list::ArrivalPage, orvel_api::fault::Fault> new_mail(
    orvel_store::Store& store, std::int64_t after, std::uint64_t limit);

// The link and expiry of the newest message of a conversation that looks like
// a sign-in or verification mail dated `date_ms`.
orvel_core::Result<std::optional<orvel_api::list::SignInFacts>, orvel_api::fault::Fault> newest_signin(
    orvel_store::Store& store, const orvel_api::list::Key& conversation, std::int64_t date_ms);

// What an account's background sync is doing or waiting for.
orvel_api::accounts::HistoryActivity history_activity(
    const orvel_api::accounts::SyncState& state, std::optional<std::int64_t> retry_at_ms,
    std::optional<std::string> reason_hint, bool offline,
    const std::optional<orvel_source::download::Observation>& download);

// How long a Gmail account's first full download still needs, from its pace.
std::optional<orvel_api::accounts::BackfillEta> gmail_eta(Meta& meta, std::string_view account, bool active,
                                                          std::uint64_t done, std::optional<std::uint64_t> total);

// Drops the account's measured pace.
void forget_pace(Meta& meta, std::string_view account);

}  // namespace orvel_engine::read
