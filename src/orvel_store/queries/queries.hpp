#pragma once

// The queries' role: the command line's store queries (counts, a scope's
// conversations, a conversation's messages) and the archive journal its
// offline archive, undo and synthetic sync use (cli_queries.cpp), and the
// reads behind the query threads' read-only commands: a conversation's
// account, the watcher's event feed, where conversations stand from the
// person's side, a list's changes (read_commands.cpp) and the drafts list
// (draft_rows.cpp). A Queries is a view over one Store's connection
// (Store::queries()); it holds no state of its own and lives no longer than
// the store. Reads run on any store; archive, settle and undo need a
// writable store.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel_api/list.hpp"
#include "orvel_api/list_outcome.hpp"
#include "orvel_api/list_search.hpp"
#include "orvel_api/mail_box.hpp"
#include "orvel_store/cli_queries.hpp"
#include "orvel_store/store.hpp"

namespace orvel_source {
struct BoundOperation;
struct TargetResult;
}  // namespace orvel_source

namespace orvel_store {

// One page of the watcher's event feed.
struct WatchPage {
  std::vector<orvel_api::list::WatchEvent> events;
  std::int64_t next = 0;  // the cursor of the following page
  bool more = false;      // events after these were left for the next page
  bool operator==(const WatchPage&) const = default;
};

// One conversation's net change in a scope's list since a revision.
struct SlotChange {
  std::string account;
  std::string conversation;
  std::string kind;  // "appeared", "left", "moved" or "changed"
  std::optional<std::int64_t> date;
  std::optional<std::int64_t> old_date;
  bool operator==(const SlotChange&) const = default;
};

// The changes of a scope's list since a revision, in the order each
// conversation first changed.
struct SlotChanges {
  std::uint64_t revision = 0;  // the read model's revision they lead to
  std::vector<SlotChange> changes;
  bool complete = true;  // no change was left out for the limit
  bool operator==(const SlotChanges&) const = default;
};

namespace queries {

class Queries {
 public:
  // `store` reaches the operations of the store's other roles; `facts` are
  // the store's schema facts, read again here when the schema changed.
  Queries(Store& store, Connection& conn, SchemaFacts& facts) noexcept
      : store_(store), conn_(conn), facts_(facts) {}

  // ---- command-line queries (cli_queries.cpp); any store unless noted ----
  // The visible accounts (the real ones, or every account when all are
  // synthetic) and their conversations.
  Result<std::pair<std::uint64_t, std::uint64_t>> stats();
  // Whether the profile holds an account that is not a demonstration one:
  // a real mailbox, which demonstration mail must never be written into.
  Result<bool> holds_real_accounts();
  // At most min(limit, 100) conversations of a scope or mailbox id, newest
  // first, then by account and id, strictly after `after`.
  Result<std::vector<query::Row>> list(std::string_view scope, const std::optional<query::Row>& after,
                                       std::size_t limit);
  // At most min(limit, 32) messages of a conversation in (date, id) order,
  // strictly after `after` (date ms, message id), each with its parts.
  Result<std::vector<query::ReaderEntry>> reader(
      std::string_view account, std::string_view conversation,
      const std::optional<std::pair<std::int64_t, std::string>>& after, std::size_t limit);
  // The archive journal: an archive is queued with one patch per membership
  // it changes, masks the stored memberships through `effective` until a
  // receipt settles it, and can be undone. Each write is one transaction;
  // archive, settle and undo need a writable store.
  Result<std::int64_t> archive(std::string_view conversation);
  // The account's oldest queued operation, as a source applies it.
  Result<std::optional<std::pair<std::int64_t, orvel_source::BoundOperation>>> next_op(
      std::string_view account);
  Result<void> settle(std::string_view account, std::int64_t op,
                      const std::vector<orvel_source::TargetResult>& results);
  // None when a queued operation was canceled, else the queued inverse.
  Result<std::optional<std::int64_t>> undo(std::int64_t op);
  Result<std::string> op_state(std::int64_t op);

  // ---- reads of the query threads' commands (read_commands.cpp); reads only, any store ----
  // The account of the conversation with this id; the no-row error when no
  // conversation has it.
  Result<std::string> thread_owner(std::string_view conversation);
  // The watcher's events after `after` up to the feed's counter, at most
  // `limit`, of `account` when given and of `kinds` when not empty.
  Result<WatchPage> watch_events(std::int64_t after, std::uint64_t limit,
                                 std::optional<std::string_view> account,
                                 const std::vector<std::string>& kinds);
  // Where each conversation of `keys` stands from the person's side, in key
  // order; a conversation without messages fails the whole call.
  Result<std::vector<orvel_api::list::ConversationTriage>> conversation_triage(
      const std::vector<orvel_api::list::Key>& keys, std::int64_t now_ms);
  // The net changes of `scope`'s list after revision `after`, at most
  // `limit`; none when the log cannot tell them all and the list must be
  // read again.
  Result<std::optional<SlotChanges>> slot_changes(std::string_view scope, std::uint64_t after,
                                                  std::uint64_t limit);

  // ---- the drafts list (draft_rows.cpp); reads only, any store ----
  // Local drafts and the server drafts no local draft continues, newest
  // first, at most `limit`. Without an account it reads every account that
  // is not synthetic, or every account when all are.
  Result<std::vector<orvel_api::mail::DraftRow>> draft_rows(std::optional<std::string_view> account,
                                                            std::uint64_t limit);

 private:
  // The schema facts, read again when the schema cookie moved since.
  Result<const SchemaFacts*> facts();

  Store& store_;
  Connection& conn_;
  SchemaFacts& facts_;
};

}  // namespace queries

}  // namespace orvel_store
