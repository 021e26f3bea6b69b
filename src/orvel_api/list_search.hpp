#pragma once

// Search results (local pages, server searches, message hits), the spans that
// show where a query matched, watcher events, list change feeds and arrivals.

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel_api/list.hpp"
#include "orvel_api/list_outcome.hpp"
#include "orvel_api/list_summary.hpp"
#include "orvel_api/mail_card.hpp"
#include "orvel_api/reader_notes.hpp"
#include "orvel_core/json/describe.hpp"

namespace orvel_api::list {

// [start, end) byte offsets into the text the span list belongs to.
using Span = std::pair<uint64_t, uint64_t>;

// A piece of a message around the first match.
struct Excerpt {
  std::string text;
  std::vector<Span> ranges;  // in `text`, counting a leading "…"
  bool operator==(const Excerpt&) const = default;
};
ORVEL_RECORD(Excerpt, text, ranges)

// An author or recipient whose address the query matched.
struct AddressMatch {
  std::string name;
  std::string address;
  std::vector<Span> ranges;  // in `address`
  bool sender = false;       // an author of some message of the conversation
  static constexpr orvel_core::json::FieldOpts json_fields[] = {
      {"sender", {}, orvel_core::json::Presence::Defaulted}};
  bool operator==(const AddressMatch&) const = default;
};
ORVEL_RECORD(AddressMatch, name, address, ranges, sender)

// Where a query matched in one conversation row.
struct Matches {
  std::vector<Span> subject;
  std::vector<Span> sender;
  std::vector<Span> participants;
  std::vector<Span> preview;
  std::vector<AddressMatch> addresses;  // at most 8, senders first
  std::optional<Excerpt> body;
  bool operator==(const Matches&) const = default;
};
ORVEL_RECORD(Matches, subject, sender, participants, preview, addresses, body)

// Where a query matched in one message of a conversation.
struct MessageMatch {
  std::string message;
  std::vector<Span> sender;  // in the author's name
  std::vector<Span> text;    // in the readable text; empty unless `loaded`
  bool loaded = false;
  bool operator==(const MessageMatch&) const = default;
};
ORVEL_RECORD(MessageMatch, message, sender, text, loaded)

struct SearchHit {
  Summary row;
  Matches matches;
  bool server = false;  // found by the provider's own search
  bool operator==(const SearchHit&) const = default;
};
ORVEL_RECORD(SearchHit, row, matches, server)

enum class EntityKind : uint8_t { Person, Organisation };
BOOST_DESCRIBE_ENUM(EntityKind, Person, Organisation)

// A person or organisation the query's words named.
struct EntityHit {
  EntityKind kind = EntityKind::Person;
  std::string name;
  std::string address;        // a person's address or an organisation's domain
  std::vector<Span> ranges;   // in `name`
  uint64_t conversations = 0;
  bool written = false;  // the person has written to them
  int64_t last_ms = 0;
  bool operator==(const EntityHit&) const = default;
};
ORVEL_RECORD(EntityHit, kind, name, address, ranges, conversations, written, last_ms)

struct SearchPage {
  uint64_t revision = 0;
  uint64_t top = 0;
  std::vector<SearchHit> hits;
  uint64_t total = 0;  // at most 1000
  bool more = false;
  std::optional<std::string> next;
  uint64_t indexing = 0;  // messages not yet in the full-text index
  bool changed = false;   // the revision moved since the search ran
  std::vector<Rejected> rejected;
  std::vector<EntityHit> entities;
  bool ranked = false;
  static constexpr orvel_core::json::FieldOpts json_fields[] = {
      {"next", {}, orvel_core::json::Presence::Defaulted},
      {"entities", {}, orvel_core::json::Presence::Defaulted},
      {"ranked", {}, orvel_core::json::Presence::Defaulted}};
  bool operator==(const SearchPage&) const = default;
};
ORVEL_RECORD(SearchPage, revision, top, hits, total, more, next, indexing, changed, rejected,
             entities, ranked)

// The outcome of searching the providers' own servers.
struct ServerSearch {
  bool ran = false;
  std::vector<Key> messages;         // account id and message id
  std::vector<std::string> partial;  // accounts whose search was cut short
  std::vector<SearchHit> hits;
  std::vector<std::string> searched;
  std::vector<std::pair<std::string, std::string>> not_searched;  // account, reason
  static constexpr orvel_core::json::FieldOpts json_fields[] = {
      {"ran", {}, orvel_core::json::Presence::Defaulted},
      {"messages", {}, orvel_core::json::Presence::Defaulted},
      {"partial", {}, orvel_core::json::Presence::Defaulted}};
  bool operator==(const ServerSearch&) const = default;
};
ORVEL_RECORD(ServerSearch, ran, messages, partial, hits, searched, not_searched)

// One message found by a message-level search, with its header facts, which
// travel flattened into the hit's own object.
struct MessageHit {
  std::string message_id;
  std::string conversation_id;
  std::string account;
  mail::Person from;
  std::vector<mail::Person> to;
  std::vector<mail::Person> cc;
  int64_t date_ms = 0;
  std::string subject;
  std::string snippet;
  bool unread = false;
  reader::MessageHeaders headers;  // not described: written and read flattened
  bool operator==(const MessageHit&) const = default;
};
ORVEL_RECORD_UNCHECKED(MessageHit, message_id, conversation_id, account, from, to, cc, date_ms, subject,
             snippet, unread)

template <class Src>
bool json_read(Src& s, MessageHit& out);
template <class W>
void json_write(W& w, const MessageHit& h);
void json_debug(std::string& out, const MessageHit& h);

// One recorded event for watchers.
struct WatchEvent {
  int64_t seq = 0;
  std::string type;  // "message.new", "message.sent", "send.failed", "account.trouble"
  std::string account;
  int64_t at_ms = 0;
  std::optional<std::string> message_id;
  std::optional<std::string> conversation_id;
  std::optional<int64_t> operation;  // the outgoing submission of send events
  std::optional<std::string> detail;
  bool operator==(const WatchEvent&) const = default;
};
ORVEL_RECORD(WatchEvent, seq, type, account, at_ms, message_id, conversation_id, operation, detail)

enum class RowChangeKind : uint8_t { Appeared, Left, Moved, Changed };
BOOST_DESCRIBE_ENUM(RowChangeKind, Appeared, Left, Moved, Changed)

struct RowChange {
  Key key;
  RowChangeKind kind = RowChangeKind::Appeared;
  std::optional<int64_t> date_ms;      // now; none for Left
  std::optional<int64_t> old_date_ms;  // then; none for Appeared
  bool operator==(const RowChange&) const = default;
};
ORVEL_RECORD(RowChange, key, kind, date_ms, old_date_ms)

// The list rows that changed since a revision.
struct ChangeFeed {
  std::vector<Summary> rows;  // fresh summaries of the rows to draw anew
  uint64_t revision = 0;
  std::vector<RowChange> changes;
  bool operator==(const ChangeFeed&) const = default;
};
ORVEL_RECORD(ChangeFeed, rows, revision, changes)

// One message that arrived.
struct Arrival {
  int64_t seq = 0;
  Key key;
  std::string message;
  std::string from;  // the sender's name for people; never empty
  std::optional<std::string> address;
  std::string subject;  // the conversation's title
  std::string preview;
  int64_t arrived_ms = 0;
  int64_t date_ms = 0;
  bool operator==(const Arrival&) const = default;
};
ORVEL_RECORD(Arrival, seq, key, message, from, address, subject, preview, arrived_ms, date_ms)

struct ArrivalPage {
  std::vector<Arrival> items;  // increasing `seq`
  int64_t last = 0;            // the highest sequence number of the whole feed
  bool operator==(const ArrivalPage&) const = default;
};
ORVEL_RECORD(ArrivalPage, items, last)

}  // namespace orvel_api::list

template <>
inline constexpr std::array<std::string_view, 2>
    orvel_core::json::enum_texts<orvel_api::list::EntityKind> = {"person", "organisation"};

#include "orvel_api/flatten.hpp"

namespace orvel_api::list {

template <class Src>
bool json_read(Src& s, MessageHit& out) {
  return flat::read(s, out, out.headers, "MessageHit", "MessageHeaders");
}
template <class W>
void json_write(W& w, const MessageHit& h) {
  flat::write(w, h, h.headers);
}
inline void json_debug(std::string& out, const MessageHit& h) { flat::debug(out, h, "headers", h.headers); }

}  // namespace orvel_api::list
