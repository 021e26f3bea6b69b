#pragma once

// The read model's role: publishing the dirty conversations into slots,
// tallies and change rows, the revision and the fresh set, and every list
// read over them (segments, bins and stacks, facets, cards and pages, the
// catalog, page addresses). A ReadModel is a view over one Store's
// connection (Store::read_model()); it holds no state of its own and lives
// no longer than the store. Reads run on any store, the writes (publish,
// bump, fresh set, inbox window) on the owner's writable store.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "orvel_store/projection/cards.hpp"
#include "orvel_store/projection/page_addresses.hpp"
#include "orvel_store/projection/projection.hpp"
#include "orvel_store/projection/tallies.hpp"
#include "orvel_store/store.hpp"

namespace orvel_api::list {
struct Key;
}

namespace orvel_store::projection {

// The schema facts of `conn` as they stand now.
Result<SchemaFacts> read_schema_facts(Connection& conn);
// The same for a store being opened; none read (and so read at first use)
// when they cannot be, so that the open goes on as it did without them.
SchemaFacts facts_at_open(Connection& conn);
// `facts`, read again from `conn` when the schema cookie moved since they
// were read; the role classes read their facts through this.
Result<const SchemaFacts*> current_facts(Connection& conn, SchemaFacts& facts);

class ReadModel {
 public:
  // `store` reaches the operations of the store's other roles; `facts` are
  // the store's schema facts, read again here when the schema changed.
  ReadModel(Store& store, Connection& conn, SchemaFacts& facts) noexcept
      : store_(store), conn_(conn), facts_(facts) {}

  // ---- publishing, the revision and the fresh set (publish.cpp, fresh.cpp) ----
  // How publish_inner runs.
  struct Publish {
    bool bump = false;   // raise the revision even when nothing was dirty
    bool index = false;  // feed the search index first
  };
  // Turns the dirty conversations into slots, tallies and change rows and
  // raises the revision; inside the caller's transaction.
  Result<void> publish_inner(Publish how);
  // publish_inner({.index = true}) in a transaction of its own.
  Result<void> refresh_projection();
  // publish_inner({.bump = true, .index = true}) in a transaction of its own.
  Result<void> bump();
  // The projection revision.
  Result<std::uint64_t> version();
  // The scope with its inbox window at `now_ms`.
  Result<ListScope> list_scope(std::string_view scope, std::int64_t now_ms);
  // Empties the fresh set and makes `scope` (or none) the current scope.
  Result<void> reset_fresh(std::optional<std::string_view> scope);
  // Whether the fresh set must be reset before a view of `scope` is served.
  Result<bool> fresh_needs_reset(std::string_view scope);
  // Raises the revision and logs "window" rows when an inbox conversation
  // left the window between the two readings; whether the revision rose.
  Result<bool> advance_inbox_window(std::int64_t prev_ms, std::int64_t now_ms);

  // ---- list groups and stacks (tallies.hpp; tallies.cpp); run them inside
  // the caller's read snapshot ----
  // The scope's bins by facet, then day ascending; days without conversations
  // are left out. They count exactly the conversations an unfiltered segment of
  // the scope lists: the window's first, partial day from the slots, returned
  // snoozes older than the window taken out, and (unless the scope shows live
  // unread flags) the fresh set's remembered flags.
  Result<std::vector<Bin>> bins(const ListScope& scope);
  // Up to `limit` newest conversations of `kind` in the scope, in list order.
  Result<std::vector<StackHead>> top_cards(const ListScope& scope, std::string_view kind,
                                                       std::uint64_t limit);
  // The distinct authors of the scope's conversations of `kind`, at most 6, the
  // author of the newest conversation first.
  Result<std::vector<std::string>> stack_senders(const ListScope& scope, std::string_view kind);
  // ---- facets and group keys (facets.cpp); inside the caller's snapshot ----
  // Each key's (Key, facet as the list shows it, current unread flag) in the
  // scope, in list order; keys without a slot there give nothing.
  Result<std::vector<std::tuple<orvel_api::list::Key, Facet, bool>>> inbox_facets(
      const ListScope& scope, const std::vector<orvel_api::list::Key>& keys);
  // The (account, id) of the scope's conversations of each kind, kind by
  // kind in ascending order, newest first within a kind.
  Result<std::vector<std::pair<std::string, std::string>>> group_keys(const ListScope& scope,
                                                                      const std::set<std::string>& kinds);
  // The addresses of the account's sending identities: the account's own
  // address, and for a Gmail account its stored send-as aliases instead. An
  // unknown account is the no-row error.
  Result<std::vector<std::string>> identity_addresses(std::string_view account);

  // ---- month counts (month_counts.cpp) ----
  // The scope's conversations per local (year, month), newest first;
  // `offset_ms` is the local zone's offset.
  Result<std::vector<std::tuple<std::int32_t, std::uint8_t, std::uint64_t>>> month_counts(
      const ListScope& scope, std::int64_t offset_ms);

  // ---- cards and pages (cards.hpp; cards.cpp, segments.cpp, message_page.cpp,
  // catalog.cpp, newest.cpp, pending.cpp) ----
  // The cards of `scope` for `keys` (account, conversation), in key order; a
  // key without a slot is skipped, a repeated key yields one card.
  Result<std::vector<orvel_api::mail::Card>> cards_for(
      std::string_view scope, const std::vector<std::pair<std::string, std::string>>& keys);
  // The cards of `scope`, newest first: of the conversations of the JSON key
  // list `keys` ([[account, id], ...]) when given, else of conversation `id`
  // when given, else all.
  Result<std::vector<orvel_api::mail::Card>> read_cards_where(std::string_view scope,
                                                              std::optional<std::string_view> id,
                                                              std::optional<std::string_view> keys);
  // Replaces each card's newest message id in `arrived_at` by the own address
  // that message arrived at. Lookup failures leave a card without one.
  std::vector<orvel_api::mail::Card> card_arrivals(std::vector<orvel_api::mail::Card> cards);
  // One page of the list scope, newest first, under the filters: `facets`
  // none is no facet filter, an empty list an empty page; `range` is
  // [start, end) of slot dates.
  Result<std::vector<std::pair<orvel_api::mail::Card, bool>>> segment(
      const ListScope& scope,
      const std::optional<std::vector<Facet>>& facets,
      std::optional<std::pair<std::int64_t, std::int64_t>> range, std::int64_t offset,
      std::int64_t limit, bool unread_only);
  // The slots of the same filters dated at or after `date`.
  Result<std::int64_t> segment_newer(const ListScope& scope,
                                     const std::optional<std::vector<Facet>>& facets,
                                     std::optional<std::pair<std::int64_t, std::int64_t>> range,
                                     std::int64_t date, bool unread_only);
  // The messages of a conversation after `after` (from the first when none),
  // at most `limit` (1 to 200); Invalid "unknown conversation".
  Result<MessagePage> message_page(std::string_view account,
                                               std::string_view conversation,
                                               std::optional<std::string_view> after,
                                               std::uint32_t limit);
  // The newest messages before `before` (the conversation's end when none).
  Result<MessagePage> message_page_tail(std::string_view account,
                                                    std::string_view conversation,
                                                    std::optional<std::string_view> before,
                                                    std::uint32_t limit);

  // Whether queued journal operations exist (of `account` when given).
  Result<bool> has_queued_ops(std::optional<std::string_view> account);
  // Whether any write-back job is active.
  Result<bool> has_active_writes();
  // The accounts, their boxes in order and the unified boxes with counts.
  Result<Catalog> catalog();
  // An inbox scope's conversations since `since` (tallies for whole days).
  Result<orvel_api::mail::Count> inbox_count_since(std::string_view scope, std::int64_t since,
                                                   std::int64_t offset, bool snoozes);
  // The conversation's newest message with its text and unsubscribe facts;
  // none for an empty conversation.
  Result<std::optional<NewestMessage>> newest_message(std::string_view account,
                                                                  std::string_view conversation);

  // ---- page addresses (page_addresses.hpp; page_addresses.cpp) ----
  // The authors, recipients and mailboxes of every conversation of `page`
  // (only each card's account and id are read), in five statements whatever
  // the page size. Every conversation has an entry, empty when nothing was found.
  Result<std::map<std::pair<std::string, std::string>, Addresses>>
  page_addresses(const std::vector<std::pair<orvel_api::mail::Card, bool>>& page);
  // The mailbox `id` of a shown account; none when there is no such mailbox.
  Result<std::optional<ScopeBox>> scope_box(std::string_view id);

 private:
  // The schema facts, read again when the schema cookie moved since.
  Result<const SchemaFacts*> facts();

  Store& store_;
  Connection& conn_;
  SchemaFacts& facts_;
};

}  // namespace orvel_store::projection
