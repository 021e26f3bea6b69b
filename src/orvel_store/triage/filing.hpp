#pragma once

// Automatic filing: every recent conversation of a Google or IMAP account is
// put into one of seven bundles ("People", "Social", "Deliveries",
// "Receipts", "Promotions", "Notifications", "Newsletters") with a short
// basis that tells the person why, kept in the table `filing`. Publishing
// the read model files the marked conversations first (file_dirty), so the
// slots it then builds take their kind from the filing row. classify is the
// decision itself, a pure function of one conversation's evidence; the
// agent server's newest released verdict of a conversation takes its place
// unless the person wrote in the conversation or has written to the sender.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel_source/signals.hpp"
#include "orvel_store/sql.hpp"

namespace orvel_store {
class Store;
}

namespace orvel_store::filing {

// What file_dirty knows of one conversation, chiefly of its newest message
// that is not the person's own ("that message" below).
struct Evidence {
  std::string category;                 // the conversation's category
  std::string author;                   // that message's author; empty without one
  std::string title;                    // the conversation's title
  std::optional<std::string> endpoint;  // that message's address, as stored
  orvel_source::Signals signals;        // that message's header flags; all clear when none stored
  std::set<std::string> gmail;          // that message's Gmail categories, lower case
  std::uint64_t entries = 0;            // messages read, at most 256
  std::uint64_t senders = 0;            // distinct sender addresses of the others' messages
  bool mine = false;                    // the person wrote a message of it
  bool written = false;                 // the person has written to that message's address
};

// A bundle name and the phrases of its basis, all fixed texts.
struct Filed {
  std::string_view bundle;
  std::vector<std::string_view> basis;

  bool operator==(const Filed&) const = default;
};

// The bundle and basis of a conversation. Reads nothing but `evidence`.
Filed classify(const Evidence& evidence);

// Account id to the person's own addresses in it (the account's address and
// its send-as addresses), each trimmed and lower-cased.
using Owners = std::map<std::string, std::set<std::string>, std::less<>>;
Result<Owners> owners(Store& store);

// The bundle an agent verdict asks for, with its reason, or none: an
// important message or a person's or an action is "People", a pitch or
// marketing read with confidence is "Promotions". Pure.
std::optional<std::pair<std::string_view, std::string>> verdict_bundle(double important,
                                                                       std::string_view kind,
                                                                       double confidence);

// Files every conversation marked in projection_dirty whose account is a
// Google or IMAP one and whose newest message is at most 30 days old; the
// marks stay for publishing. Runs inside the caller's transaction and opens
// none; the first database failure ends it.
Result<void> file_dirty(Store& store);

}  // namespace orvel_store::filing
