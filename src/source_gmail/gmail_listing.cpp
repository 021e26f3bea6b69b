// The listing of an inventory run: pages of the message list of each pass
// (INBOX, STARRED, then all mail), read in budgeted chunks and taken in, and
// the quick look at the newest inbox messages.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "orvel_source/unreadable.hpp"
#include "source_gmail/gmail.hpp"
#include "source_gmail/walk_steps.hpp"
#include "source_gmail/http/call_inline.hpp"

namespace source_gmail {

namespace gmail_listing {

constexpr std::string_view kListPath = "messages";
constexpr std::uint64_t kListLimit = 2'097'152;
constexpr std::uint64_t kNewestLimit = 262'144;
constexpr std::uint32_t kListUnits = 5;
// A list page during an inventory read, and the most ids one chunk accepts.
constexpr std::uint64_t kInventoryPage = 500;
constexpr std::size_t kMostChunkIds = 500;
// What reading ids may cost in one chunk: the full budget, and the small one
// of a pass's first page and of an object's first chunk (smaller still in
// the background).
constexpr std::uint32_t kBudget = 160;
constexpr std::uint32_t kFirstBudget = 80;
constexpr std::uint32_t kFirstBackgroundBudget = 20;
// An id costs this much while fewer than two of its thread are selected; a
// thread with three or more selected ids is read in one go.
constexpr std::uint32_t kIdCost = 20;
constexpr std::size_t kFreeAfter = 2;
constexpr std::size_t kMostSelected = 128;

std::optional<std::string_view> pass_label(Pass pass) {
  switch (pass) {
    case Pass::Inbox:
      return "INBOX";
    case Pass::Starred:
      return "STARRED";
    case Pass::All:
      break;
  }
  return std::nullopt;
}

// The first id or thread id of `ids` that is not of Gmail's form fails them all.
SourceResult<void> check_ids(const std::vector<Id>& ids) {
  for (const auto& i : ids) {
    if (!valid(i.id) || !valid(i.thread_id))
      return orvel_core::Err(SourceError(SourceError::Protocol{}));
  }
  return SourceResult<void>();
}

// Keeps in `ids` the leading ids that fit `budget`, at most kMostSelected of
// them, and gives the ids after them.
std::vector<Id> over_budget(std::vector<Id>& ids, std::uint32_t budget) {
  std::map<std::string, std::size_t> per_thread;
  std::uint32_t spent = 0;
  std::size_t n = 0;
  for (; n < ids.size() && n < kMostSelected; ++n) {
    std::size_t& of_thread = per_thread[ids[n].thread_id];
    const std::uint32_t cost = of_thread < kFreeAfter ? kIdCost : 0;
    if (spent + cost > budget) break;
    spent += cost;
    ++of_thread;
  }
  std::vector<Id> rest(std::make_move_iterator(ids.begin() + static_cast<std::ptrdiff_t>(n)),
                       std::make_move_iterator(ids.end()));
  ids.resize(n);
  return rest;
}

// Where the listing goes after a chunk that left `rest` unread.
Cursor next_cursor(Pass pass, std::string generation, std::string base,
                   std::optional<std::string> page, std::vector<Id> rest) {
  if (!rest.empty())
    return Cursor::Chunk{pass, std::move(generation), std::move(base), std::move(page),
                         std::move(rest)};
  if (page) return Cursor::Scan{pass, std::move(generation), std::move(base), std::move(page)};
  switch (pass) {
    case Pass::Inbox:
      return Cursor::Scan{Pass::Starred, std::move(generation), std::move(base), std::nullopt};
    case Pass::Starred:
      return Cursor::Scan{Pass::All, std::move(generation), std::move(base), std::nullopt};
    case Pass::All:
      break;
  }
  // The inventory is listed: the history since it began follows.
  std::string start = base;
  return Cursor::History{std::move(start), std::nullopt, 0, std::nullopt, std::move(generation)};
}

}  // namespace gmail_listing

Pending<Listing> list_messages(http::Api& api, std::optional<std::string_view> label,
                               const std::optional<std::string>& page, uint64_t size,
                               uint64_t answer_limit) {
  const std::string size_text = std::to_string(size);
  http::Query q = query({{"includeSpamTrash", "true"},
                         {"fields", "messages(id,threadId),nextPageToken"},
                         {"maxResults", size_text}});
  if (label) q.emplace_back("labelIds", std::string(*label));
  if (page) q.emplace_back("pageToken", *page);
  co_return co_await api.get<Listing>(gmail_listing::kListPath, std::move(q), answer_limit,
                                      gmail_listing::kListUnits);
}

Pending<orvel_source::ChangePage> Gmail::scan(Entries& entries, std::string generation,
                                              std::string base, std::optional<std::string> page,
                                              uint64_t limit, Pass pass) {
  const http::Locals here = co_await http::locals();
  const uint64_t size = here.inventory_read ? gmail_listing::kInventoryPage : limit;
  auto listed = co_await list_messages(*api_, gmail_listing::pass_label(pass), page, size,
                                       gmail_listing::kListLimit);
  if (!listed) {
    if (!std::holds_alternative<SourceError::InvalidCheckpoint>(listed.error().v))
      co_return orvel_core::Err(std::move(listed).error());
    // The page token is no longer accepted: the listing begins again, and
    // what it already took is read again under the new generation.
    auto p = co_await profile();
    if (!p) co_return orvel_core::Err(std::move(p).error());
    auto end = more(
        Cursor::Scan{Pass::Inbox, new_generation(), std::move(p->history_id.value), std::nullopt});
    if (!end) co_return orvel_core::Err(std::move(end).error());
    co_return orvel_source::ChangePage{{}, std::move(*end)};
  }
  if (listed->messages.items.size() > size)
    co_return orvel_core::Err(SourceError(SourceError::Limit{}));
  const bool first = !page.has_value();
  co_return co_await chunk(entries, std::move(generation), std::move(base),
                           std::move(listed->messages.items), std::move(listed->next_page_token),
                           first, pass);
}

Pending<orvel_source::ChangePage> Gmail::chunk(Entries& entries, std::string generation,
                                               std::string base, std::vector<Id> ids,
                                               std::optional<std::string> page, bool first,
                                               Pass pass) {
  if (ids.size() > gmail_listing::kMostChunkIds)
    co_return orvel_core::Err(SourceError(SourceError::Limit{}));
  // Ids this listing took earlier need no second read.
  std::erase_if(ids, [&](const Id& i) {
    auto it = entries.find(mid(i.id));
    return it != entries.end() && it->second.generation == generation;
  });
  if (auto checked = gmail_listing::check_ids(ids); !checked)
    co_return orvel_core::Err(std::move(checked).error());

  // Only one chunk in the life of this object learns that it is the first.
  const bool first_of_object = first_chunk.exchange(false);
  std::uint32_t budget = gmail_listing::kBudget;
  if (first_of_object || first)
    budget = co_await http::background() ? gmail_listing::kFirstBackgroundBudget
                                         : gmail_listing::kFirstBudget;
  std::vector<Id> rest = gmail_listing::over_budget(ids, budget);

  std::vector<Change> changes;
  std::vector<Message> kept;
  if (!ids.empty()) {
    auto read = co_await read_many(std::move(ids));
    if (!read) co_return orvel_core::Err(std::move(read).error());
    for (auto& r : *read) {
      if (auto* m = std::get_if<Got::Message>(&r.got.v)) {
        kept.push_back(std::move(m->value));
      } else if (std::holds_alternative<Got::Gone>(r.got.v)) {
        erased(entries, r.id, changes);
      } else {
        std::string reason = std::get<Got::Unreadable>(r.got.v).reason.str();
        std::vector<std::string> no_labels;
        co_await mark(entries, changes, std::move(r.thread_id), generation, std::move(r.id),
                      std::move(no_labels), std::move(reason));
      }
    }
  }
  // Newest first; messages of one date stay in the order they were read.
  std::stable_sort(kept.begin(), kept.end(), [](const Message& a, const Message& b) {
    return a.internal_date.value_or(0) > b.internal_date.value_or(0);
  });
  const std::optional<uint64_t> floor = history_number(base);
  for (auto& m : kept) {
    Seen seen{std::nullopt, floor, {}};
    auto taken = co_await take(entries, std::move(m), std::move(seen), changes, generation);
    if (!taken) co_return orvel_core::Err(std::move(taken).error());
  }

  auto end = more(gmail_listing::next_cursor(pass, std::move(generation), std::move(base),
                                             std::move(page), std::move(rest)));
  if (!end) co_return orvel_core::Err(std::move(end).error());
  co_return orvel_source::ChangePage{std::move(changes), std::move(*end)};
}

Pending<void> Gmail::newest_inbox(orvel_source::ChangePage& page, EntryLoader loader) {
  http::Query q =
      query({{"labelIds", "INBOX"}, {"maxResults", "16"}, {"fields", "messages(id,threadId)"}});
  auto listed = co_await api_->get<Listing>(gmail_listing::kListPath, std::move(q),
                                            gmail_listing::kNewestLimit, gmail_listing::kListUnits);
  if (!listed) co_return orvel_core::Err(std::move(listed).error());
  const std::vector<Id>& newest = listed->messages.items;
  if (auto checked = gmail_listing::check_ids(newest); !checked)
    co_return orvel_core::Err(std::move(checked).error());

  std::vector<std::string> wanted;
  wanted.reserve(newest.size());
  for (const auto& i : newest) wanted.push_back(mid(i.id));
  std::vector<ReplicaEntry> stored;
  if (loader) {
    auto loaded = co_await loader(std::move(wanted));
    if (!loaded) co_return orvel_core::Err(std::move(loaded).error());
    stored = std::move(*loaded);
  }

  auto held = co_await entries.lock();
  for (auto& e : stored) {
    std::string key = e.id;
    held->insert_or_assign(std::move(key), std::move(e));
  }
  std::set<std::string> in_page;
  for (const auto& c : page.changes) {
    if (const auto* e = std::get_if<Change::Entry>(&c.v)) in_page.insert(e->value.id);
  }
  for (const auto& i : newest) {
    const std::string entry = mid(i.id);
    if (held->contains(entry) || in_page.contains(entry)) continue;
    auto m = co_await fetch(i.id, true);
    if (m) {
      Seen seen{std::nullopt, 0, {}};
      auto taken = co_await take(*held, std::move(*m), std::move(seen), page.changes, std::nullopt);
      if (!taken) co_return orvel_core::Err(std::move(taken).error());
      continue;
    }
    if (gone(m.error())) continue;
    auto reason = orvel_source::unreadable(m.error());
    if (!reason) co_return orvel_core::Err(std::move(m).error());
    std::vector<std::string> inbox{"INBOX"};
    std::string why = reason->str();
    co_await mark(*held, page.changes, i.thread_id, std::nullopt, i.id, std::move(inbox),
                  std::move(why));
  }
  co_return SourceResult<void>();
}

}  // namespace source_gmail
