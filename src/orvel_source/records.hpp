#pragma once

// The plain records that cross the mail source interface: what a provider
// reports about an account, the messages it lists, the parts it streams, the
// draft and sent-mail records and the server search. Each owns its texts and
// lists; they copy deeply and move freely between threads. The pulled changes
// are in changes.hpp, the write-back records in writes.hpp.

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "orvel_core/json/describe.hpp"
#include "orvel_source/account_records.hpp"
#include "orvel_source/headers.hpp"
#include "orvel_source/signals.hpp"

namespace orvel_source {

// ---- accounts ----

// A person in a message. `address` is absent where the message gave none.
struct Actor {
  std::string name;
  std::optional<std::string> address;
  bool operator==(const Actor&) const = default;
};
ORVEL_RECORD(Actor, name, address)

// What a collection is for. The numbering is part of the stored format.
enum class CollectionRole : uint8_t {
  Inbox,
  Archive,
  All,
  Trash,
  Drafts,
  Flagged,
  Junk,
  Sent,
  Important,
  Unread,
  Category,
  System,
  Custom,
};
BOOST_DESCRIBE_ENUM(CollectionRole, Inbox, Archive, All, Trash, Drafts, Flagged, Junk, Sent,
                    Important, Unread, Category, System, Custom)

// The lower-case word of a role ("inbox", ..., "custom"), as the store keeps it.
std::string_view role_word(CollectionRole role) noexcept;

// One mailbox, folder or label of an account.
struct Collection {
  std::string id;  // the provider's id
  std::string name;
  CollectionRole role = CollectionRole::Custom;
  bool operator==(const Collection&) const = default;
};
ORVEL_RECORD(Collection, id, name, role)

// The colours the provider gives a label, as colour texts.
struct LabelColor {
  std::string id;  // the collection
  std::string bg;
  std::string fg;
  bool operator==(const LabelColor&) const = default;
};
ORVEL_RECORD(LabelColor, id, bg, fg)

// Capabilities are small numbers; only archiving has a meaning shared by all
// providers.
using Capability = uint8_t;
inline constexpr Capability kArchiving = 1;

// Whether the provider named a capability, and with which flag.
enum class Support : uint8_t { Unsupported, Supported, Unknown };
BOOST_DESCRIBE_ENUM(Support, Unsupported, Supported, Unknown)

// What `discover` reports about the account.
struct Discovery {
  std::string account;                  // the account id
  std::string name;                     // display name
  std::string kind;                     // provider kind ("synthetic", "imap", ...)
  Actor identity;                       // the owner's name and the account's address
  std::vector<Collection> collections;  // in the provider's order
  std::vector<std::pair<Capability, bool>> capabilities;  // (capability, supported)
  std::string stream;              // the pull stream, given back in every PullRequest
  std::vector<LabelColor> colors;  // replaces the stored label colours on registration
  float hue = 0;                   // the account's colour hue, degrees
  bool labels = false;             // files by labels; the archive is all mail

  // The flag of the first pair naming `capability`, or Unknown when none does.
  Support support(Capability capability) const noexcept;

  bool operator==(const Discovery&) const = default;
};
ORVEL_RECORD(Discovery, account, name, kind, identity, collections, capabilities, stream, colors,
             hue, labels)

// ---- pulling ----

// The stored position of one stream, as the store reads it back for the next pull.
struct Progress {
  std::optional<std::string> checkpoint;
  std::optional<std::string> continuation;
  bool operator==(const Progress&) const = default;
};
ORVEL_RECORD(Progress, checkpoint, continuation)

// The argument of `pull`.
struct PullRequest {
  std::string stream;                       // the Discovery's stream
  std::optional<std::string> checkpoint;    // of the last completed pass, as stored
  std::optional<std::string> continuation;  // where an unfinished pass goes on, as stored
  uint64_t limit = 0;                       // how much one page may carry, in the provider's unit
  bool head_only = false;                   // only the newest messages (the IMAP head check)
  static constexpr orvel_core::json::FieldOpts json_fields[] = {
      {"head_only", {}, orvel_core::json::Presence::Defaulted}};
  bool operator==(const PullRequest&) const = default;
};
ORVEL_RECORD(PullRequest, stream, checkpoint, continuation, limit, head_only)

// One conversation as a provider reports it.
struct Conversation {
  std::string id;
  std::string title;
  std::string category;  // the category's name, "People", "Receipts", ...
  int64_t last_ms = 0;   // date of its newest message
  bool team = false;
  bool operator==(const Conversation&) const = default;
};
ORVEL_RECORD(Conversation, id, title, category, last_ms, team)

// One MIME part of a message.
struct Part {
  std::string id;  // the provider's part id
  std::string mime;
  std::optional<std::string> charset;
  std::optional<std::string> cid;       // content id
  std::optional<std::string> filename;  // absent for body parts
  uint64_t size = 0;                    // bytes
  bool estimated = false;               // `size` is an estimate
  bool downloadable = false;            // can be fetched with hydrate or fetch_part
  bool operator==(const Part&) const = default;
};
ORVEL_RECORD(Part, id, mime, charset, cid, filename, size, estimated, downloadable)

// The calendar invitation a message carries.
struct Invite {
  std::string title;
  std::string location;
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  bool operator==(const Invite&) const = default;
};
ORVEL_RECORD(Invite, title, location, start_ms, end_ms)

// One message.
struct Entry {
  std::string id;            // the entry id; carries the account id
  std::string conversation;  // its conversation's id
  Actor author;
  std::vector<Actor> to;
  std::vector<Actor> cc;
  std::string preview;
  std::vector<std::string> boxes;                            // ids of the collections it lies in
  std::vector<Part> parts;                                   // body part first
  std::optional<std::pair<std::string, std::string>> quote;  // (who is quoted, quoted text)
  std::optional<Invite> invite;
  std::optional<uint32_t> size_estimate;  // bytes
  int64_t date_ms = 0;
  bool unread = false;
  bool starred = false;
  bool operator==(const Entry&) const = default;
};
ORVEL_RECORD(Entry, id, conversation, author, to, cc, preview, boxes, parts, quote, invite,
             size_estimate, date_ms, unread, starred)

// The header facts of one message: compose headers, authenticated sender
// domain and signals.
struct MailHeaders {
  std::string mid;  // Message-ID
  std::vector<std::string> refs;
  std::vector<std::string> reply_to;
  std::string subject;
  DeliveryHeaders delivery;
  std::vector<std::string> bcc;
  std::optional<std::string> unsub;  // List-Unsubscribe target
  bool unsub_post = false;           // one-click unsubscribe offered
  // Present: the authenticated sender domain, empty when the message has none.
  // Absent: nothing is known.
  std::optional<std::string> auth;
  Signals signals;  // recorded only when `known`
  bool operator==(const MailHeaders&) const = default;
};
ORVEL_RECORD(MailHeaders, mid, refs, reply_to, subject, delivery, bcc, unsub, unsub_post, auth,
             signals)

// One label change of a message as the provider's history reports it.
struct LabelEvent {
  std::string label;     // the label's collection id
  uint64_t history = 0;  // the history record that reported it
  bool added = false;    // added, else removed
  bool operator==(const LabelEvent&) const = default;
};
ORVEL_RECORD(LabelEvent, label, history, added)

// What the profile holds of one message of an account whose provider compares
// the server's state with the local one.
struct ReplicaEntry {
  std::string id;  // entry id
  bool unread = false;
  bool starred = false;
  std::optional<std::string> generation;  // the provider generation that last saw it
  std::optional<uint32_t> size_estimate;
  int64_t date_ms = 0;
  uint64_t history = 0;             // mark of the label state last seen, 0 when none
  int64_t order = 0;                // position in the account's order of entries
  std::vector<std::string> labels;  // collection ids, ascending
  bool operator==(const ReplicaEntry&) const = default;
};
ORVEL_RECORD(ReplicaEntry, id, unread, starred, generation, size_estimate, date_ms, history, order,
             labels)

// ---- parts ----

// Which part to stream, and the most bytes the caller takes.
struct PartRequest {
  std::string entry;
  std::string part;
  uint64_t limit = 0;
  bool operator==(const PartRequest&) const = default;
};
ORVEL_RECORD(PartRequest, entry, part, limit)

// The answer of hydrate and fetch_part.
struct PartWrite {
  std::optional<std::string> text;  // the message's plain text, where the provider gives it
  uint64_t written = 0;             // bytes written to the sink
  bool cut = false;                 // `text` was cut short
  bool operator==(const PartWrite&) const = default;
};
ORVEL_RECORD(PartWrite, text, written, cut)

// ---- counts ----

// One answer of place_counts.
struct PlaceCount {
  std::string box;  // the collection id asked
  uint64_t total = 0;
  uint64_t unread = 0;
  bool conversations = false;  // the counts are of conversations, not messages
  bool operator==(const PlaceCount&) const = default;
};
ORVEL_RECORD(PlaceCount, box, total, unread, conversations)

// ---- drafts and sent mail ----

// The server's copy of a draft.
struct DraftCopy {
  std::string server;  // the provider's handle of the draft
  std::string entry;   // the entry id of the draft's message
  bool operator==(const DraftCopy&) const = default;
};
ORVEL_RECORD(DraftCopy, server, entry)

// The provider's verdict on a server copy of a draft.
struct DraftCheck {
  struct Same {  // still the copy this computer saved last
    static constexpr std::string_view tag = "Same";
    bool operator==(const Same&) const = default;
  };
  struct Changed {  // the draft now holds another message
    static constexpr std::string_view tag = "Changed";
    std::string other;  // its entry id
    int64_t remote_ms;  // the provider's time of it
    bool operator==(const Changed&) const = default;
  };
  struct SentElsewhere {  // gone, and its message shows as sent
    static constexpr std::string_view tag = "SentElsewhere";
    bool operator==(const SentElsewhere&) const = default;
  };
  struct Deleted {  // gone, not sent
    static constexpr std::string_view tag = "Deleted";
    bool operator==(const Deleted&) const = default;
  };
  using Variant = std::variant<Same, Changed, SentElsewhere, Deleted>;
  Variant v;

  DraftCheck() = default;
  template <class A>
  requires std::is_constructible_v<Variant, A&&> DraftCheck(A&& a) : v(std::forward<A>(a)) {}
  bool operator==(const DraftCheck&) const = default;
};
ORVEL_SUM(DraftCheck)
ORVEL_RECORD(DraftCheck::Changed, other, remote_ms)

// What the store knows of a sent message, to find it in a Sent mailbox.
struct SentLook {
  std::string subject;
  std::vector<std::string> recipients;  // addresses
  int64_t sent_ms = 0;                  // when it was submitted
  bool operator==(const SentLook&) const = default;
};
ORVEL_RECORD(SentLook, subject, recipients, sent_ms)

// A copy of a submitted message found in the account's sent mail.
struct SentCopy {
  std::string entry;
  bool maybe = false;  // found by its look only, not by Message-ID
  bool operator==(const SentCopy&) const = default;
};
ORVEL_RECORD(SentCopy, entry, maybe)

// ---- server search ----

// A search to run on the provider's server.
struct RemoteQuery {
  std::optional<int64_t> before;  // upper date bound, ms
  std::optional<int64_t> after;   // lower date bound, ms
  std::optional<bool> unread;     // read state wanted
  std::optional<bool> starred;    // starred state wanted
  std::string text;               // the query as typed (providers with a query language)
  std::vector<std::string> words;
  std::vector<std::string> from;
  std::vector<std::string> to;
  std::vector<std::string> subject;
  std::optional<std::string> folder;      // the collection to search in
  std::optional<std::string> page_token;  // from an earlier SearchPage
  uint64_t limit = 0;                     // the most ids wanted
  bool spam_and_trash = false;            // spam and trash may match
  bool box_only = false;                  // confined to one collection, not the account
  bool operator==(const RemoteQuery&) const = default;
};
ORVEL_RECORD(RemoteQuery, before, after, unread, starred, text, words, from, to, subject, folder,
             page_token, limit, spam_and_trash, box_only)

// The answer of search.
struct SearchPage {
  std::vector<std::string> ids;          // entry ids of the matches
  std::optional<std::string> next_page;  // token for a further call
  bool complete = false;                 // every match is in `ids`
  bool operator==(const SearchPage&) const = default;
};
ORVEL_RECORD(SearchPage, ids, next_page, complete)

}  // namespace orvel_source

template <>
inline constexpr std::array<std::string_view, 13>
    orvel_core::json::enum_texts<orvel_source::CollectionRole> = {
        "inbox", "archive",   "all",    "trash",    "drafts", "flagged", "junk",
        "sent",  "important", "unread", "category", "system", "custom"};
