// The history walk: one page of a Gmail account's change history folded into
// one fact per message, the messages whose stored state is not current read
// (a few at a time) and taken in, and the page ended with the walk's next
// position. A history that can no longer be followed starts a relisting, or a
// new inventory when the account has no entries yet.
#include "source_gmail/gmail_history.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "orvel_source/unreadable.hpp"
#include "source_gmail/http/call_inline.hpp"
#include "source_gmail/walk_steps.hpp"

namespace source_gmail {

namespace history_walk {

namespace asio = boost::asio;
using orvel_source::LabelEvent;

constexpr std::string_view kHistoryFields =
    "history(id,messagesAdded,labelsAdded,labelsRemoved,messagesDeleted),historyId,nextPageToken";
// The most messages one page reads, and how many of those are read at once.
constexpr std::uint64_t kReadBudget = 64;
constexpr std::size_t kReadsAtOnce = 6;

SourceError walk_error(SourceError::Variant v) {
  return SourceError(std::move(v));
}

// A message's place in the page: its highest record id, then its id.
using Key = std::pair<uint64_t, std::string>;

struct Item {
  Key key;
  Told told;
};

// A message that has to be read.
struct Wanted {
  std::string id;
  bool metadata = false;
  Told told;
};

// Applies one label event to `told`: the label state the record gives, and
// the event's labels in `direction`, each once per record.
void fold_label_event(std::string_view account, Told& told, const Event& event, uint64_t h,
                      bool direction) {
  told.deleted = false;
  told.latest = std::max(told.latest, h);
  if (!event.message.thread_id || told.added) {
    told.snapshot.reset();
    told.thread.reset();
  } else if (!event.message.label_ids) {
    told.snapshot.reset();
    told.thread = *event.message.thread_id;
  } else {
    told.snapshot = Told::Snapshot{*event.message.thread_id, *event.message.label_ids, h};
    told.thread.reset();
  }
  told.label_change = h;
  for (const auto& label : event.label_ids) {
    LabelEvent made{mailbox(account, label), h, direction};
    if (std::find(told.events.begin(), told.events.end(), made) == told.events.end())
      told.events.push_back(std::move(made));
  }
}

// The folded messages after `after`, in key order.
std::vector<Item> in_order(std::map<std::string, Told> folded, const std::optional<Key>& after) {
  std::vector<Item> items;
  items.reserve(folded.size());
  for (auto& [id, told] : folded) {
    Key key{told.latest, id};
    if (after && !(key > *after)) continue;
    items.push_back(Item{std::move(key), std::move(told)});
  }
  std::stable_sort(items.begin(), items.end(),
                   [](const Item& a, const Item& b) { return a.key < b.key; });
  return items;
}

bool adds_inbox(std::string_view account, const Told& told) {
  const std::string inbox = mailbox(account, "INBOX");
  return std::any_of(told.events.begin(), told.events.end(),
                     [&](const LabelEvent& e) { return e.added && e.label == inbox; });
}

// The stored label state is current: nothing to read.
bool current(const ReplicaEntry* entry, const Told& told) {
  return entry != nullptr && !told.deleted && told.latest != 0 && entry->history >= told.latest;
}

// A label record gave the thread alone: when applying the page's events to
// the stored labels leaves none, the message's whole state is known after all.
void settle_thread(const ReplicaEntry* entry, Told& told) {
  if (!told.thread) return;
  std::string thread = std::move(*told.thread);
  told.thread.reset();
  if (entry == nullptr) return;
  std::set<std::string> boxes(entry->labels.begin(), entry->labels.end());
  for (const auto& e : told.events) {
    if (e.added)
      boxes.insert(e.label);
    else
      boxes.erase(e.label);
  }
  if (boxes.empty()) told.snapshot = Told::Snapshot{std::move(thread), {}, told.label_change};
}

// One read: a deleted message is gone without asking.
Pending<Got> read_one(Gmail& gmail, std::string id, bool metadata, bool deleted) {
  if (deleted) co_return Got{Got::Gone{}};
  co_return got_of(co_await gmail.fetch(id, metadata));
}

}  // namespace history_walk

SourceResult<std::map<std::string, Told>> fold_history(std::string_view account,
                                                       const std::vector<History>& records) {
  using history_walk::walk_error;
  std::map<std::string, Told> folded;
  for (const auto& record : records) {
    const uint64_t h = record.id.value;
    for (const auto& e : record.messages_added.items) {
      if (!valid(e.message.id)) return orvel_core::Err(walk_error(SourceError::Protocol{}));
      Told& t = folded[e.message.id];
      t.deleted = false;
      t.snapshot.reset();
      t.thread.reset();
      t.added = true;
      t.latest = std::max(t.latest, h);
    }
    for (const auto& [list, direction] :
         {std::pair{&record.labels_added, true}, std::pair{&record.labels_removed, false}}) {
      for (const auto& e : list->items) {
        if (!valid(e.message.id)) return orvel_core::Err(walk_error(SourceError::Protocol{}));
        history_walk::fold_label_event(account, folded[e.message.id], e, h, direction);
      }
    }
    for (const auto& e : record.messages_deleted.items) {
      if (!valid(e.message.id)) return orvel_core::Err(walk_error(SourceError::Protocol{}));
      Told gone_now;
      gone_now.latest = h;
      gone_now.deleted = true;
      folded[e.message.id] = std::move(gone_now);
    }
  }
  return folded;
}

Pending<orvel_source::ChangePage> Gmail::history(Entries& entries, HistoryWalk walk,
                                                 EntryLoader loader) {
  namespace hw = history_walk;
  const std::optional<std::string> generation =
      walk.generation ? walk.generation : walk.front_generation;
  // A limit of 0 would never get past the page's first message.
  const uint64_t budget = std::clamp<uint64_t>(walk.limit, 1, hw::kReadBudget);

  const std::string max_results =
      budget == hw::kReadBudget || walk.after ? "500" : std::to_string(budget);
  http::Query q = query({{"startHistoryId", walk.start},
                         {"fields", hw::kHistoryFields},
                         {"maxResults", max_results}});
  if (walk.page) q.emplace_back("pageToken", *walk.page);
  constexpr std::string_view kHistoryPath = "history";
  auto answer = co_await api_->get<HistoryPage>(kHistoryPath, std::move(q), hw::kHistoryAnswerLimit,
                                                hw::kHistoryUnits);

  if (!answer) {
    SourceError e = std::move(answer).error();
    if (std::holds_alternative<SourceError::InvalidCheckpoint>(e.v) && walk.page) {
      // The page token is no longer taken: read the history again from the start.
      auto end = more(Cursor::History{walk.start, std::nullopt, 0, std::nullopt, walk.generation});
      if (!end) co_return orvel_core::Err(std::move(end).error());
      co_return orvel_source::ChangePage{{}, std::move(*end)};
    }
    const bool expired = gone(e) || orvel_source::unreadable(e).has_value();
    if (expired && walk.visible)
      co_return orvel_core::Err(hw::walk_error(SourceError::InvalidCheckpoint{}));
    if (expired && !entries.empty()) {
      auto p = co_await profile();
      if (!p) co_return orvel_core::Err(std::move(p).error());
      std::vector<std::string> labels;
      {
        auto known = co_await known_labels.lock();
        labels = relist_labels(*known);
      }
      auto end = more(Cursor::Relist{new_generation(),
                                     std::move(p->history_id.value),
                                     std::move(labels),
                                     0,
                                     std::nullopt,
                                     {}});
      if (!end) co_return orvel_core::Err(std::move(end).error());
      co_return orvel_source::ChangePage{{}, std::move(*end)};
    }
    if (gone(e) && !walk.visible) {
      auto p = co_await profile();
      if (!p) co_return orvel_core::Err(std::move(p).error());
      std::string generation = new_generation();
      co_return co_await scan(entries, std::move(generation), std::move(p->history_id.value),
                              std::nullopt, budget, Pass::Inbox);
    }
    co_return orvel_core::Err(std::move(e));
  }

  HistoryPage page = std::move(*answer);
  if (!valid(page.history_id))
    co_return orvel_core::Err(hw::walk_error(SourceError::InvalidCheckpoint{}));

  auto folded = fold_history(account_, page.history.items);
  if (!folded) co_return orvel_core::Err(std::move(folded).error());
  std::vector<hw::Item> items = hw::in_order(std::move(*folded), walk.after);
  const std::size_t total = items.size();

  if (loader && !items.empty()) {
    std::vector<std::string> ids;
    ids.reserve(items.size());
    for (const auto& item : items) ids.push_back(mid(item.key.second));
    auto stored = co_await loader(std::move(ids));
    if (!stored) co_return orvel_core::Err(std::move(stored).error());
    for (auto& e : *stored) {
      std::string key = e.id;
      entries.insert_or_assign(std::move(key), std::move(e));
    }
  }

  std::vector<Change> changes;
  std::vector<hw::Wanted> wanted;
  std::size_t consumed = 0;
  std::optional<hw::Key> last;
  for (auto& item : items) {
    if (wanted.size() >= budget) break;
    ++consumed;
    last = item.key;
    const std::string& id = item.key.second;
    const std::string entry_id = mid(id);
    Told& t = item.told;
    auto found = entries.find(entry_id);
    ReplicaEntry* entry = found == entries.end() ? nullptr : &found->second;

    if (hw::current(entry, t)) {
      if (generation && entry->generation != generation) {
        entry->generation = *generation;
        changes.push_back(Change::Seen{entry_id, *generation});
      }
      continue;
    }
    if (entry == nullptr && walk.only_inbox && !t.added && !t.deleted &&
        !hw::adds_inbox(account_, t))
      continue;
    const bool metadata = entry == nullptr || !entry->size_estimate;
    hw::settle_thread(entry, t);
    if (t.snapshot && !t.deleted && !metadata) {
      // The history gave the whole label state: no read is needed.
      Message m;
      m.id = id;
      m.thread_id = t.snapshot->thread;
      m.label_ids = t.snapshot->labels;
      m.history_id = t.snapshot->history;
      Seen seen{t.snapshot->history, 0, t.events};
      auto taken = co_await take(entries, std::move(m), std::move(seen), changes, generation);
      if (!taken) co_return orvel_core::Err(std::move(taken).error());
      continue;
    }
    wanted.push_back(hw::Wanted{id, metadata, std::move(t)});
  }

  auto read = [&](std::size_t i) {
    return hw::read_one(*this, wanted[i].id, wanted[i].metadata, wanted[i].told.deleted);
  };
  auto use = [&](std::size_t i, SourceResult<Got> got) -> boost::asio::awaitable<SourceResult<void>> {
    hw::Wanted& w = wanted[i];
    if (!got) co_return orvel_core::Err(std::move(got).error());
    if (auto* m = std::get_if<Got::Message>(&got->v)) {
      Seen seen{std::nullopt, 0, std::move(w.told.events)};
      co_return co_await take(entries, std::move(m->value), std::move(seen), changes, generation);
    }
    if (std::holds_alternative<Got::Gone>(got->v)) {
      std::string entry_id = mid(w.id);
      if (walk.visible && !entries.contains(entry_id))
        changes.push_back(Change::RemoveEntry{std::move(entry_id)});
      else
        erased(entries, w.id, changes);
      co_return SourceResult<void>();
    }
    const auto& reason = std::get<Got::Unreadable>(got->v).reason;
    std::optional<std::string> thread;
    std::vector<std::string> labels;
    if (w.told.snapshot) {
      thread = std::move(w.told.snapshot->thread);
      labels = std::move(w.told.snapshot->labels);
    }
    std::string why(reason);
    co_await mark(entries, changes, std::move(thread), generation, w.id, std::move(labels),
                  std::move(why));
    co_return SourceResult<void>();
  };
  auto read_all = co_await read_in_order(wanted.size(), hw::kReadsAtOnce, read, use);
  if (!read_all) co_return orvel_core::Err(std::move(read_all).error());

  orvel_core::Result<orvel_source::PageEnd, SourceError> end;
  if (consumed < total)
    end = more(Cursor::History{walk.start, walk.page, 0, std::move(last), walk.generation});
  else if (page.next_page_token)
    end = more(Cursor::History{walk.start, std::move(page.next_page_token), 0, std::nullopt,
                               walk.generation});
  else if (walk.generation)
    end = more(Cursor::Sweep{*walk.generation, page.history_id});
  else
    end = orvel_source::PageEnd(orvel_source::PageEnd::Done{page.history_id});
  if (!end) co_return orvel_core::Err(std::move(end).error());
  co_return orvel_source::ChangePage{std::move(changes), std::move(*end)};
}

}  // namespace source_gmail
