#pragma once

// The payloads of the engine's reading commands: search and people, the
// conversation reader, and lists, views, splits, files and the screener.
//
// Each payload is a plain record that names its kind (`tag`), so that it
// serves unchanged as an alternative of the command set: read from text, bytes or a
// parsed value by the record layer, in the object form or (from text only) the
// array form of its fields in declared order. An std::optional field takes
// null as absent; a Defaulted field may be left out, and then keeps the value
// given here.
//
// The readers check JSON types only. Bounds on texts, lists and counts, and
// whether a named account, conversation or message exists, are checked where
// the command is carried out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "orvel_api/answer/sender.hpp"
#include "orvel_api/list.hpp"
#include "orvel_api/list_split.hpp"
#include "orvel_api/list_view.hpp"
#include "orvel_core/json/describe.hpp"

namespace orvel_api::command {

// ---- search and people ----

// Correspondents matching what the person has typed, for addressing mail.
struct People {
  static constexpr std::string_view tag = "People";
  std::optional<std::string> account;  // absent: every account's correspondents
  std::string query;
  uint64_t limit = 0;
  bool operator==(const People&) const = default;
};
ORVEL_RECORD(People, account, query, limit)

// One page of a search in a mailbox scope.
struct SearchMail {
  static constexpr std::string_view tag = "SearchMail";
  std::string text;
  std::string scope;  // "@inboxes", "@split:<id>", ...
  uint64_t limit = 0;
  std::optional<std::string> after;  // the previous page's `next`; absent: the first page
  bool operator==(const SearchMail&) const = default;
};
ORVEL_RECORD(SearchMail, text, scope, limit, after)

// A search on the accounts' mail servers.
struct SearchServer {
  static constexpr std::string_view tag = "SearchServer";
  std::string text;
  std::string scope;  // "@everywhere", "@account:<id>", ...
  uint64_t limit = 0;
  bool operator==(const SearchServer&) const = default;
};
ORVEL_RECORD(SearchServer, text, scope, limit)

// One page of matching messages (or conversations), with what a server search
// found merged in.
struct SearchMessages {
  static constexpr std::string_view tag = "SearchMessages";
  std::string text;
  std::string scope;
  std::vector<list::Key> remote_hits;  // messages found by a server search
  // The last hit already shown: (date ms, account id, message id); hits run
  // newest first. Absent: the first page.
  std::optional<std::tuple<int64_t, std::string, std::string>> after;
  uint64_t limit = 0;
  bool conversations = false;  // one hit per conversation, with its list row
  std::optional<std::string> split;  // limits hits to one split's conversations
  std::vector<list::SavedSplit> saved;  // where `split` is looked up first
  bool operator==(const SearchMessages&) const = default;
};
ORVEL_RECORD(SearchMessages, text, scope, remote_hits, after, limit, conversations, split, saved)

// The watcher's events after a sequence number.
struct WatchEvents {
  static constexpr std::string_view tag = "WatchEvents";
  int64_t after = 0;
  uint64_t limit = 0;
  std::optional<std::string> account;  // absent: every account's events
  std::vector<std::string> types;      // "message.new", ...; empty: every kind
  bool operator==(const WatchEvents&) const = default;
};
ORVEL_RECORD(WatchEvents, after, limit, account, types)

// ---- conversation reader ----

// One reader page of a conversation, continuing after a message.
struct Reader {
  static constexpr std::string_view tag = "Reader";
  list::Key key;
  std::optional<std::string> after;  // a message id; absent: from the first message
  bool operator==(const Reader&) const = default;
};
ORVEL_RECORD(Reader, key, after)

// A search text inside one conversation's messages.
struct FindInConversation {
  static constexpr std::string_view tag = "FindInConversation";
  list::Key key;
  std::string text;
  bool operator==(const FindInConversation&) const = default;
};
ORVEL_RECORD(FindInConversation, key, text)

// The triage facts of conversations.
struct ConversationTriage {
  static constexpr std::string_view tag = "ConversationTriage";
  std::vector<list::Key> keys;
  bool operator==(const ConversationTriage&) const = default;
};
ORVEL_RECORD(ConversationTriage, keys)

// The reader page of a conversation's newest messages.
struct ReaderTail {
  static constexpr std::string_view tag = "ReaderTail";
  list::Key key;
  bool operator==(const ReaderTail&) const = default;
};
ORVEL_RECORD(ReaderTail, key)

// The messages just before a given one.
struct ReaderEarlier {
  static constexpr std::string_view tag = "ReaderEarlier";
  list::Key key;
  std::string before;  // a message id
  bool operator==(const ReaderEarlier&) const = default;
};
ORVEL_RECORD(ReaderEarlier, key, before)

// A reader page with the HTML bodies of some of its messages.
struct ReaderWithBodies {
  static constexpr std::string_view tag = "ReaderWithBodies";
  list::Key key;
  std::optional<std::string> after;
  // Message ids whose bodies come with the page; an empty list asks for none,
  // absent asks for the default ones.
  std::optional<std::vector<std::string>> bodies;
  bool passive = false;  // served by the background read queue
  static constexpr orvel_core::json::FieldOpts json_fields[] = {
      {"passive", {}, orvel_core::json::Presence::Defaulted}};
  bool operator==(const ReaderWithBodies&) const = default;
};
ORVEL_RECORD(ReaderWithBodies, key, after, bodies, passive)

// Fetch a message's missing body parts from its provider.
struct Hydrate {
  static constexpr std::string_view tag = "Hydrate";
  list::Key key;
  std::string message;
  bool operator==(const Hydrate&) const = default;
};
ORVEL_RECORD(Hydrate, key, message)

// One message's HTML body with its inline images.
struct RichBody {
  static constexpr std::string_view tag = "RichBody";
  list::Key key;
  std::string message;
  bool passive = false;
  static constexpr orvel_core::json::FieldOpts json_fields[] = {
      {"passive", {}, orvel_core::json::Presence::Defaulted}};
  bool operator==(const RichBody&) const = default;
};
ORVEL_RECORD(RichBody, key, message, passive)

// One message's HTML body alone.
struct Body {
  static constexpr std::string_view tag = "Body";
  list::Key key;
  std::string message;
  bool operator==(const Body&) const = default;
};
ORVEL_RECORD(Body, key, message)

// Close the reader that the `Open` submitted under this request id opened.
struct CloseReaderFor {
  static constexpr std::string_view tag = "CloseReaderFor";
  uint64_t open = 0;
  bool operator==(const CloseReaderFor&) const = default;
};
ORVEL_RECORD(CloseReaderFor, open)

// Open a conversation from a list view, marking it read in that view.
struct Open {
  static constexpr std::string_view tag = "Open";
  list::Key key;
  list::ViewQuery view;
  uint64_t revision = 0;  // the read-model revision the view showed
  bool operator==(const Open&) const = default;
};
ORVEL_RECORD(Open, key, view, revision)

// ---- lists, views and splits ----

// Read a split inbox: its counts, the splits of given rows, or one page.
struct InboxSplits {
  static constexpr std::string_view tag = "InboxSplits";
  std::string mailbox;  // the scope divided, such as "@inboxes"
  std::vector<list::SavedSplit> saved;
  list::SplitRead read;
  bool operator==(const InboxSplits&) const = default;
};
ORVEL_RECORD(InboxSplits, mailbox, saved, read)

// The first members of one stack of a list view.
struct StackPreview {
  static constexpr std::string_view tag = "StackPreview";
  list::ViewQuery view;
  std::string stack;
  uint64_t limit = 0;
  bool operator==(const StackPreview&) const = default;
};
ORVEL_RECORD(StackPreview, view, stack, limit)

// A scope's list changes after a revision the caller has seen.
struct ListChanges {
  static constexpr std::string_view tag = "ListChanges";
  std::string scope;
  uint64_t since = 0;
  uint64_t limit = 0;
  bool operator==(const ListChanges&) const = default;
};
ORVEL_RECORD(ListChanges, scope, since, limit)

// The summaries of given rows.
struct Summaries {
  static constexpr std::string_view tag = "Summaries";
  std::string scope;
  std::vector<list::Key> keys;
  bool operator==(const Summaries&) const = default;
};
ORVEL_RECORD(Summaries, scope, keys)

// How many rows a scope holds in each calendar month.
struct MonthCounts {
  static constexpr std::string_view tag = "MonthCounts";
  std::string scope;
  bool operator==(const MonthCounts&) const = default;
};
ORVEL_RECORD(MonthCounts, scope)

// The messages that arrived after a given arrival.
struct NewMail {
  static constexpr std::string_view tag = "NewMail";
  int64_t after = 0;
  uint64_t limit = 0;
  bool for_notification = false;  // the answer feeds a notification
  static constexpr orvel_core::json::FieldOpts json_fields[] = {
      {"for_notification", {}, orvel_core::json::Presence::Defaulted}};
  bool operator==(const NewMail&) const = default;
};
ORVEL_RECORD(NewMail, after, limit, for_notification)

// The mailbox scope the person is looking at for an account.
struct VisibleScope {
  static constexpr std::string_view tag = "VisibleScope";
  std::string account;
  std::string scope;
  bool operator==(const VisibleScope&) const = default;
};
ORVEL_RECORD(VisibleScope, account, scope)

// The conversations of an account that are on screen.
struct RowsInView {
  static constexpr std::string_view tag = "RowsInView";
  std::string account;
  std::vector<std::string> conversations;
  bool operator==(const RowsInView&) const = default;
};
ORVEL_RECORD(RowsInView, account, conversations)

// Sync an account now, for at most this many pages.
struct SyncPages {
  static constexpr std::string_view tag = "SyncPages";
  std::string account;
  uint64_t max_pages = 0;
  bool operator==(const SyncPages&) const = default;
};
ORVEL_RECORD(SyncPages, account, max_pages)

// One page of the files found in a scope.
struct Files {
  static constexpr std::string_view tag = "Files";
  std::string text;
  std::string scope;
  std::optional<list::Key> conversation;  // only this conversation's files
  std::optional<std::string> after;       // the previous page's `next`
  uint64_t limit = 0;
  bool operator==(const Files&) const = default;
};
ORVEL_RECORD(Files, text, scope, conversation, after, limit)

// Record (or, without a choice, remove) the person's choice about a sender.
struct SenderChoice {
  static constexpr std::string_view tag = "SenderChoice";
  std::string account;
  std::string sender;
  std::optional<answer::SenderChoiceKind> choice;
  bool operator==(const SenderChoice&) const = default;
};
ORVEL_RECORD(SenderChoice, account, sender, choice)

// Switch the sender screener on or off.
struct Screener {
  static constexpr std::string_view tag = "Screener";
  bool on = false;
  bool operator==(const Screener&) const = default;
};
ORVEL_RECORD(Screener, on)

}  // namespace orvel_api::command
