#pragma once

// Searches at the level of messages: finding a search text inside one
// conversation's messages (the text's words and from: values grouped by OR,
// and the places each message holds them), and pages of the messages that
// match a search. The store reads are in search_match.cpp.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "orvel_api/list_search.hpp"
#include "orvel_store/search.hpp"

namespace orvel_store {
class Store;
}

namespace orvel_store::search {

// One alternative of a find group: a word (looked for in the author and the
// text) or a from: value (the author only).
struct FindTerm {
  std::string text;
  bool in_text = true;
  bool operator==(const FindTerm&) const = default;
};

// The groups of a parsed find: every group must be met by one of its
// alternatives. Clauses joined by OR share a group; to: and subject: give
// nothing; a group without a letter or digit is dropped.
std::vector<std::vector<FindTerm>> find_groups(const Parsed& parsed);

// The page position of a message search: the last hit already shown.
struct MessagePosition {
  std::int64_t date_ms = 0;
  std::string account;
  std::string message;
  bool operator==(const MessagePosition&) const = default;
};

// What a message search is asked: the list scope, the page after `after`
// (newest first), its size, and whether each conversation gives only its
// newest matching message. `now_ms` anchors the inbox window and waiting.
struct MessageQuery {
  std::string_view scope;
  std::optional<MessagePosition> after;
  std::uint64_t limit = 0;
  bool per_conversation = false;
  std::int64_t now_ms = 0;
  // When set, only messages of these conversations are hits (a split's).
  const std::vector<orvel_api::list::Key>* within = nullptr;
};

// A page of a message search.
struct MessagePage {
  std::vector<orvel_api::list::MessageHit> hits;
  std::uint64_t total = 0;         // every hit, before the position and limit
  std::vector<Rejected> rejected;  // the parser's, then unknown mailboxes
  bool operator==(const MessagePage&) const = default;
};

// The search's filters as SQL conditions on the messages `e` (" AND ..."),
// with the values they bind: ?1 the scope, ?2 its window start, then the
// filters' own. Unknown mailboxes join `rejected`.
struct Conditions {
  using Value = std::variant<std::int64_t, std::string>;
  std::string where;
  std::vector<Value> args;
};
Result<Conditions> message_conditions(Store& store, std::string_view scope, std::int64_t since,
                                      const Filters& filters, std::int64_t now_ms,
                                      std::vector<Rejected>& rejected);

}  // namespace orvel_store::search
