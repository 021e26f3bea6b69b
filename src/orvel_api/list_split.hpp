#pragma once

// What clients send about split inboxes: their saved splits and what a split
// request reads. Both are read only; the engine keeps no saved splits of its
// own, so every request that depends on them carries the whole list.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "orvel_api/list.hpp"
#include "orvel_core/json/describe.hpp"

namespace orvel_api::list {

// One of the person's own tabs: a named search query. Conversations may be in
// any number of saved splits.
struct SavedSplit {
  std::string id;     // names the split in page reads, searches and answers
  std::string name;   // the tab's display name
  std::string query;  // a conversation belongs when this query matches it

  bool operator==(const SavedSplit&) const = default;
};
ORVEL_RECORD(SavedSplit, id, name, query)

// What an `InboxSplits` request reads: the counts of every split, the splits
// given conversations belong to, or one page of one split. Tagged by the
// variant's name; only `Counts` may be given as a bare string.
struct SplitRead {
  struct Counts {
    static constexpr std::string_view tag = "Counts";
    bool operator==(const Counts&) const = default;
  };
  struct Members {
    static constexpr std::string_view tag = "Members";
    std::vector<Key> value;  // may be empty
    bool operator==(const Members&) const = default;
  };
  struct Page {
    static constexpr std::string_view tag = "Page";
    std::string split;  // the split to page through
    std::string text;   // narrows the page; empty for none
    bool unread_only = false;
    uint64_t limit = 0;
    std::optional<std::string> after;  // the previous page's `next`; none for the first
    bool operator==(const Page&) const = default;
  };

  using Variant = std::variant<Counts, Members, Page>;
  Variant v;

  SplitRead() = default;
  template <class A>
    requires std::is_constructible_v<Variant, A&&>
  SplitRead(A&& a) : v(std::forward<A>(a)) {}

  bool operator==(const SplitRead&) const = default;
};
ORVEL_RECORD(SplitRead::Page, split, text, unread_only, limit, after)
ORVEL_SUM(SplitRead)

}  // namespace orvel_api::list
