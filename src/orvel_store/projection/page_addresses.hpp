#pragma once

// The people and mailboxes the list rows show beside each card, and the
// mailbox a list scope names. The reads are declared in read_model.hpp
// under "page addresses".

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvel_api/mail_card.hpp"

namespace orvel_store::projection {

// The people and mailboxes of one conversation of a page. The lists never
// grow past their limits.
struct Addresses {
  std::vector<orvel_api::mail::Person> authors;     // first message first, at most 64
  std::vector<orvel_api::mail::Person> recipients;  // newest message, to before cc, at most 16
  std::vector<orvel_api::mail::Person> sent_to;     // newest sent message, at most 16
  std::vector<std::string> boxes;                   // pending changes counted, by id, at most 256
  std::optional<orvel_api::mail::Person> first_to;  // the first message's first to recipient
  bool operator==(const Addresses&) const = default;
};

inline constexpr std::size_t kMaxAuthors = 64;
inline constexpr std::size_t kMaxRecipients = 16;
inline constexpr std::size_t kMaxBoxes = 256;

// (account, conversation) → its addresses; every conversation of the page has one.
using PageAddresses = std::map<std::pair<std::string, std::string>, Addresses>;

// A mailbox of a shown account, as a list scope names it.
struct ScopeBox {
  std::string account;
  std::string name;  // as lists show it (display_name)
  std::string role;
  std::string kind;  // the account's kind
  bool operator==(const ScopeBox&) const = default;
};

}  // namespace orvel_store::projection
