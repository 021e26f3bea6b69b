#pragma once

// The screener's role: the person's choices about senders, the inbox
// grouped by sender, the screener's held conversations and its timed turn
// over new arrivals. A Screener is a view over one Store's connection
// (Store::screener()); it holds no state of its own and lives no longer than
// the store. The reads run on any store, the writes and the turn on the
// owner's writable store.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "orvel_store/store.hpp"

namespace orvel_api::answer {
enum class SenderChoiceKind : uint8_t;
struct SenderGroup;
}  // namespace orvel_api::answer

namespace orvel_store {

// The screener's candidates and pages (triage/triage_turns.hpp).
namespace screener {
struct Held;
struct ScreenPage;
struct SendersBefore;
}  // namespace screener

namespace triage {

class Screener {
 public:
  // `store` reaches the operations of the store's other roles; `facts` are
  // the store's schema facts, read again here when the schema changed.
  Screener(Store& store, Connection& conn, SchemaFacts& facts) noexcept
      : store_(store), conn_(conn), facts_(facts) {}

  // ---- sender choices and the held mail (screener.cpp); owner's writable store ----
  // Stores (or, without one, clears) the choice for the trimmed, lower-case sender.
  Result<void> set_sender_choice(std::string_view account, std::string_view sender,
                                 std::optional<orvel_api::answer::SenderChoiceKind> choice, std::int64_t at_ms);
  // On keeps an earlier start; off forgets it (held rows stay for release).
  Result<void> set_screener(bool on, std::int64_t now_ms);
  // Drops the sender's held rows of the account; the conversations still held.
  Result<std::vector<std::string>> release_screened(std::string_view account, std::string_view sender);
  // Drops every held row; (account, conversation, sender) of those still held
  // whose sender has no yes or no.
  Result<std::vector<std::tuple<std::string, std::string, std::string>>> release_all_screened();
  // The ids of `ids` whose sender is `address` (lower case, trimmed).
  Result<std::vector<std::string>> messages_from(std::string_view account, const std::vector<std::string>& ids,
                                                 std::string_view address);

  // ---- sender groups and the waiting list (sender_groups.cpp, screener.cpp);
  // reads but screened_back ----
  // The inbox senders with two or more conversations, the busiest first, at most `limit`.
  Result<std::vector<orvel_api::answer::SenderGroup>> sender_groups(std::size_t limit);
  // The screener's (since_ms, seen) while it is on.
  Result<std::optional<std::pair<std::int64_t, std::int64_t>>> screening();
  // Drops the held rows whose sender's mail is back in the inbox.
  Result<void> screened_back();
  // The held senders not yet decided, each with its held conversations.
  Result<std::vector<orvel_api::answer::SenderGroup>> screened();

  // ---- the screener's picks (screener.cpp); owner's writable store ----
  // Up to `limit` arrivals after `cursor` the screener may hold, in arrival order.
  Result<screener::ScreenPage> to_screen(std::int64_t since_ms, std::int64_t cursor, std::int64_t limit);
  // The senders of mail dated before `since_ms` among the message rows after `cursor`.
  Result<screener::SendersBefore> senders_before(std::int64_t since_ms, std::int64_t cursor);
  // Those of `senders` with mail on the account dated before `since_ms`.
  Result<std::vector<std::string>> wrote_before(std::string_view account, const std::vector<std::string>& senders,
                                                std::int64_t since_ms);
  // Whether `ids` hold the candidate's message and only arrivals after `seen` from its sender.
  Result<bool> only_new(const screener::Held& held, const std::vector<std::string>& ids, std::int64_t seen);
  // Records the candidate's conversation as held; whether the row is new. And takes it back.
  Result<bool> screen(const screener::Held& held, std::int64_t now_ms);
  Result<void> unscreen(const screener::Held& held);
  // Raises the screener's arrival cursor to `seq`.
  Result<void> screener_seen(std::int64_t seq);

 private:
  // The schema facts, read again when the schema cookie moved since.
  Result<const SchemaFacts*> facts();

  Store& store_;
  Connection& conn_;
  SchemaFacts& facts_;
};

}  // namespace triage
}  // namespace orvel_store
