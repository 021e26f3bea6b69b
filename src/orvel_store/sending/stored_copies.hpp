#pragma once

// The stored copies of a message, read for the checks that send test mail and
// look for it again: by Message-ID, by entry id, by subject, a copy's mailbox
// roles and the conversation that holds an entry. Reads only.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel_store/sql.hpp"

namespace orvel_store {

class Store;

// One stored message as the checks see it.
struct StoredByMid {
  std::string entry;
  std::string conversation;
  std::string author;
  std::optional<std::string> endpoint;  // the sender's address
  std::string refs;                     // the References header, ids joined by spaces
  std::string subject;
  std::vector<std::pair<std::string, std::optional<std::string>>> to;  // (name, address)
  std::vector<std::string> roles;  // of the mailboxes it is in, in mailbox order
  bool operator==(const StoredByMid&) const = default;
};

// The Message-ID as copies are matched by: white space, then "<" and ">",
// trimmed from both ends; ASCII letters lower-cased.
std::string loose_mid(std::string_view mid);

// The copies `account` holds of `mid` (see loose_mid), oldest first.
Result<std::vector<StoredByMid>> by_mid(Store& store, std::string_view account, std::string_view mid);

// The copy with entry id `entry` and its stored Message-ID (empty when it has
// none); nothing when the entry is not stored.
Result<std::optional<std::pair<StoredByMid, std::string>>> by_entry(Store& store, std::string_view account,
                                                                    std::string_view entry);

// The roles of the mailboxes that hold the entry.
Result<std::vector<std::string>> entry_roles(Store& store, std::string_view account, std::string_view entry);

// The account's stored messages whose subject contains `text`, oldest first.
Result<std::vector<StoredByMid>> find_by_subject(Store& store, std::string_view account, std::string_view text);

// The conversation that holds the entry; nothing when it is not stored.
Result<std::optional<std::string>> entry_conversation(Store& store, std::string_view account,
                                                      std::string_view entry);

}  // namespace orvel_store
