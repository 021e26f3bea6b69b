#pragma once

// The triage role: snoozes and their timed returns, mutes and blocks with
// the quiet scan of new mail, and follow-ups with their due turns. A Triage
// is a view over one Store's connection (Store::triage()); it holds no state
// of its own and lives no longer than the store. The lists read on any
// store, the writes and the timed turns run on the owner's writable store.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel_store/store.hpp"

namespace orvel_api::followup {
struct FollowUp;
}
namespace orvel_api::quiet {
struct Quiet;
}

namespace orvel_store {

// What the quiet scan found among new mail (triage/triage_turns.hpp).
namespace quiet {
struct QuietHit;
}

namespace triage {

class Triage {
 public:
  // `store` reaches the operations of the store's other roles; `facts` are
  // the store's schema facts, read again here when the schema changed.
  Triage(Store& store, Connection& conn, SchemaFacts& facts) noexcept
      : store_(store), conn_(conn), facts_(facts) {}

  // ---- the lists (snoozes.cpp, followups.cpp, quiet.cpp); reads only, any store ----
  // The conversations snoozed and not yet back, of `account` or of all, by
  // the time they come back.
  Result<std::vector<orvel_api::mail::Snooze>> snoozes(std::optional<std::string_view> account);
  // The waiting and returned follow-ups, of `account` or of all, by due time.
  Result<std::vector<orvel_api::followup::FollowUp>> followups(std::optional<std::string_view> account);
  // The muted conversations and the blocked senders, newest first.
  Result<orvel_api::quiet::Quiet> quiet();

  // ---- snoozes (snoozes.cpp); owner's writable store ----
  // The conversation's snooze, away, replacing any earlier row of it.
  Result<void> snooze_add(std::string_view account, std::string_view conversation, std::int64_t until_ms,
                          std::string_view label, std::int64_t now_ms);
  // Deletes the conversation's away snooze; whether there was one.
  Result<bool> snooze_cancel(std::string_view account, std::string_view conversation);
  // The snooze came back on time: returned now, and its list row refreshed.
  Result<void> snooze_returned(std::string_view account, std::string_view conversation, std::int64_t now_ms);
  // The conversation's away snooze, none when it is not snoozed.
  Result<std::optional<orvel_api::mail::Snooze>> snooze_of(std::string_view account, std::string_view conversation);

  // ---- mutes and blocks (quiet.cpp); owner's writable store ----
  // The scan cursor at the newest message while nothing is muted or blocked.
  Result<void> start_cursor();
  // Mutes or unmutes a conversation: true, or whether a mute was removed.
  Result<bool> mute_set(std::string_view account, std::string_view conversation, bool on, std::int64_t at_ms);
  // Blocks or unblocks an address (trimmed, lower case) on every account;
  // Invalid "not an address" without "@".
  Result<bool> block_set(std::string_view address, std::string_view name, bool on,
                         const std::optional<std::pair<std::string, std::string>>& from, std::int64_t at_ms);
  // Takes back the mutes and blocks made within 15 s of the undone group on
  // its conversations; whether any went.
  Result<bool> quiet_undone(std::int64_t group);

  // ---- follow-ups (followups.cpp); owner's writable store ----
  // The account's own addresses, trimmed and lower case.
  Result<std::vector<std::string>> own_followup_addresses(std::string_view account);
  // A follow-up on a conversation the person wrote last in, replacing its
  // earlier ones; Invalid "no reply to wait for" otherwise.
  Result<orvel_api::followup::FollowUp> followup_on(std::string_view account, std::string_view conversation,
                                                    std::int64_t until_ms, std::int64_t now_ms);
  // A follow-up on a draft not sent yet, replacing its untied one.
  Result<orvel_api::followup::FollowUp> followup_on_draft(std::string_view account, std::string_view draft,
                                                          std::int64_t until_ms, std::int64_t now_ms);
  // Ends the conversation's (or the untied draft's) follow-up; whether one went.
  Result<bool> followup_end(std::string_view account, std::string_view conversation);
  Result<bool> followup_end_draft(std::string_view account, std::string_view draft);
  // Ties sent drafts' follow-ups to their conversations, ends the answered
  // ones and drops returned ones after 30 days; the pairs it changed.
  Result<std::vector<std::pair<std::string, std::string>>> followups_settle(std::int64_t now_ms);
  // Whether any follow-up exists, in any state.
  Result<bool> has_followups();

  // ---- the timed turns: the quiet scan (quiet.cpp), due follow-ups and
  // returns of snoozes (later.cpp); owner's writable store ----
  // The new messages past the quiet cursor that a mute or block covers, one
  // hit per account, conversation and kind; the cursor moves to the newest.
  Result<std::vector<quiet::QuietHit>> quiet_scan();
  // Whether something is muted or blocked and messages came past the cursor.
  Result<bool> quiet_pending();
  // The waiting follow-ups with a conversation due by `now_ms`, earliest first.
  Result<std::vector<orvel_api::followup::FollowUp>> followups_due(std::int64_t now_ms);
  // The follow-up came back now: returned, and shown as a returned snooze
  // unless the conversation is snoozed away.
  Result<void> followup_returned(std::string_view account, std::string_view conversation, std::int64_t now_ms);
  // The earliest due of a waiting follow-up; of one due after `after_ms`.
  Result<std::optional<std::int64_t>> next_followup();
  Result<std::optional<std::int64_t>> next_followup_after(std::int64_t after_ms);
  // The earliest return of an away snooze.
  Result<std::optional<std::int64_t>> next_snooze();
  // Deletes the away snoozes whose conversation is back in an inbox with no
  // write of its own still open; their (account, conversation).
  Result<std::vector<std::pair<std::string, std::string>>> snoozes_ended_elsewhere();

 private:
  // The schema facts, read again when the schema cookie moved since.
  Result<const SchemaFacts*> facts();

  Store& store_;
  Connection& conn_;
  SchemaFacts& facts_;
};

}  // namespace triage
}  // namespace orvel_store
