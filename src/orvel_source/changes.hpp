#pragma once

// The changes a provider pulls: one `Change` per fact about the account's
// mailbox, in the order the store applies them, and the page that carries
// them with how it ends.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "orvel_core/json/describe.hpp"
#include "orvel_source/error.hpp"
#include "orvel_source/records.hpp"

namespace orvel_source {

// One change of the account's mailbox. The order of the kinds is fixed: the
// engine tells some of them apart by their position.
struct Change {
  // 0: the provider's counts of a collection.
  struct Counts {
    static constexpr std::string_view tag = "Counts";
    std::string box;
    uint64_t total;
    uint64_t unread;
    bool conversations;  // the counts are of conversations, not messages
    bool operator==(const Counts&) const = default;
  };
  // 1: a message's header facts.
  struct Headers {
    static constexpr std::string_view tag = "Headers";
    std::string entry;
    MailHeaders headers;
    bool operator==(const Headers&) const = default;
  };
  // 2: set only when the entry has no estimate yet.
  struct SizeEstimate {
    static constexpr std::string_view tag = "SizeEstimate";
    std::string entry;
    uint32_t size;  // bytes
    bool operator==(const SizeEstimate&) const = default;
  };
  // 3: registered when new.
  struct Collection {
    static constexpr std::string_view tag = "Collection";
    ::orvel_source::Collection value;
    bool operator==(const Collection&) const = default;
  };
  // 4: created or updated.
  struct Conversation {
    static constexpr std::string_view tag = "Conversation";
    ::orvel_source::Conversation value;
    bool operator==(const Conversation&) const = default;
  };
  // 5: a whole message, created or updated.
  struct Entry {
    static constexpr std::string_view tag = "Entry";
    ::orvel_source::Entry value;
    bool operator==(const Entry&) const = default;
  };
  // 6
  struct Flags {
    static constexpr std::string_view tag = "Flags";
    std::string entry;
    bool unread;
    bool starred;
    bool operator==(const Flags&) const = default;
  };
  // 7: the provider's echo of where a message lies.
  struct Place {
    static constexpr std::string_view tag = "Place";
    std::string entry;
    std::vector<std::string> boxes;
    bool unread;
    bool starred;
    bool operator==(const Place&) const = default;
  };
  // 8: the provider's echo of a message's labels.
  struct Labels {
    static constexpr std::string_view tag = "Labels";
    std::string entry;
    std::vector<std::string> labels;
    std::vector<LabelEvent> events;
    uint64_t history;  // the history mark of this label state
    bool unread;
    bool starred;
    bool listed;  // read outside a history walk
    bool operator==(const Labels&) const = default;
  };
  // 9: the provider generation in which the message was last seen.
  struct Seen {
    static constexpr std::string_view tag = "Seen";
    std::string entry;
    std::string generation;
    bool operator==(const Seen&) const = default;
  };
  // 10: links a message to the keys of its IMAP locations.
  struct Link {
    static constexpr std::string_view tag = "Link";
    std::string entry;
    std::vector<std::string> keys;
    bool operator==(const Link&) const = default;
  };
  // 11: an IMAP location, in that folder, holds the message.
  struct Location {
    static constexpr std::string_view tag = "Location";
    std::string location;
    std::string entry;
    std::string folder;
    bool operator==(const Location&) const = default;
  };
  // 12
  struct RemoveLocation {
    static constexpr std::string_view tag = "RemoveLocation";
    std::string location;
    bool operator==(const RemoveLocation&) const = default;
  };
  // 13
  struct RemoveEntry {
    static constexpr std::string_view tag = "RemoveEntry";
    std::string entry;
    bool operator==(const RemoveEntry&) const = default;
  };
  // 14
  struct RemoveConversation {
    static constexpr std::string_view tag = "RemoveConversation";
    std::string conversation;
    bool operator==(const RemoveConversation&) const = default;
  };
  // 15: the message could not be read; retried later.
  struct Problem {
    static constexpr std::string_view tag = "Problem";
    std::string entry;
    std::string reason;
    bool operator==(const Problem&) const = default;
  };
  // 16: the provider's estimate of the account's message count.
  struct InventoryEstimate {
    static constexpr std::string_view tag = "InventoryEstimate";
    uint64_t messages;
    bool operator==(const InventoryEstimate&) const = default;
  };

  using Variant = std::variant<Counts, Headers, SizeEstimate, Collection, Conversation, Entry,
                               Flags, Place, Labels, Seen, Link, Location, RemoveLocation,
                               RemoveEntry, RemoveConversation, Problem, InventoryEstimate>;
  Variant v;

  // The first kind; readers build a value in place before they know its kind.
  Change() = default;
  template <class A>
  requires std::is_constructible_v<Variant, A&&> Change(A&& a) : v(std::forward<A>(a)) {}
  bool operator==(const Change&) const = default;
};
ORVEL_SUM(Change)
ORVEL_RECORD(Change::Counts, box, total, unread, conversations)
ORVEL_RECORD(Change::Headers, entry, headers)
ORVEL_RECORD(Change::SizeEstimate, entry, size)
ORVEL_RECORD(Change::Flags, entry, unread, starred)
ORVEL_RECORD(Change::Place, entry, boxes, unread, starred)
ORVEL_RECORD(Change::Labels, entry, labels, events, history, unread, starred, listed)
ORVEL_RECORD(Change::Seen, entry, generation)
ORVEL_RECORD(Change::Link, entry, keys)
ORVEL_RECORD(Change::Location, location, entry, folder)
ORVEL_RECORD(Change::RemoveLocation, location)
ORVEL_RECORD(Change::RemoveEntry, entry)
ORVEL_RECORD(Change::RemoveConversation, conversation)
ORVEL_RECORD(Change::Problem, entry, reason)
ORVEL_RECORD(Change::InventoryEstimate, messages)

// How a pulled page ends, and so what the caller stores.
struct PageEnd {
  // The pass goes on from this continuation; pull again at once.
  struct More {
    static constexpr std::string_view tag = "More";
    std::string value;
    bool operator==(const More&) const = default;
  };
  // The pass stopped part-way at this text.
  struct Partial {
    static constexpr std::string_view tag = "Partial";
    std::string value;
    bool operator==(const Partial&) const = default;
  };
  // The stream could not be read this time.
  struct Retry {
    static constexpr std::string_view tag = "Retry";
    ProviderFailure value;
    bool operator==(const Retry&) const = default;
  };
  // The pass is complete up to this checkpoint.
  struct Done {
    static constexpr std::string_view tag = "Done";
    std::string value;
    bool operator==(const Done&) const = default;
  };
  using Variant = std::variant<More, Partial, Retry, Done>;
  Variant v;

  PageEnd() = default;
  template <class A>
  requires std::is_constructible_v<Variant, A&&> PageEnd(A&& a) : v(std::forward<A>(a)) {}
  bool operator==(const PageEnd&) const = default;
};
ORVEL_SUM(PageEnd)

// The answer of pull.
struct ChangePage {
  std::vector<Change> changes;  // in the order the store applies them
  PageEnd end;
  bool operator==(const ChangePage&) const = default;
};
ORVEL_RECORD(ChangePage, changes, end)

// The answer of find_mail: the message found and the changes that bring it
// into the store.
struct FoundMail {
  std::string entry;
  std::string conversation;
  std::vector<Change> changes;
  bool operator==(const FoundMail&) const = default;
};
ORVEL_RECORD(FoundMail, entry, conversation, changes)

// The title of a message that could not be read.
inline constexpr std::string_view kUnreadableTitle = "(This message couldn't be read)";
// The last millisecond of the year 9999, UTC: the latest date a change carries.
inline constexpr int64_t kLastDateMs = 253402300799999;

// The placeholder of message `entry` of `conversation` that could not be read
// for `reason`: a Conversation, an Entry and a Problem change, in that order,
// so that the message is listed and retried later. `date_ms` is clamped to
// 0 ..= kLastDateMs; `boxes` is taken over. Never fails.
std::vector<Change> unreadable_entry(std::string_view entry, std::string_view conversation,
                                     int64_t date_ms, std::vector<std::string> boxes,
                                     std::string_view reason);

}  // namespace orvel_source
