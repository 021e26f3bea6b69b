// The front walk, which brings the newest mail in while an inventory runs,
// and the relisting, which lists all mail and then every label again when the
// history can no longer be followed. Both run under the entries' lock that
// the pull holds and hand back one page per call.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "orvel_text/utf8.hpp"
#include "source_gmail/gmail.hpp"
#include "source_gmail/walk_steps.hpp"

namespace source_gmail {

namespace front_walk {

constexpr std::uint64_t kFrontListLimit = 524'288;
constexpr std::uint64_t kRelistListLimit = 2'097'152;
constexpr std::uint64_t kListPage = 500;
constexpr size_t kRelistReads = 6;

// Each new message costs this much of a front call's budget: ten per call.
constexpr int kNewCost = 20;
constexpr int kFrontBudget = 200;
// More consecutive old known messages than this end the front.
constexpr int kOldRun = 7;

SourceError protocol() { return SourceError(SourceError::Protocol{}); }

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One page of messages.list, newest first, of 500 ids; `label` empty lists
// all mail.
Pending<Listing> list_page(http::Api& api, std::string_view label,
                           const std::optional<std::string>& page, std::uint64_t answer_limit) {
  std::optional<std::string_view> of;
  if (!label.empty()) of = label;
  return list_messages(api, of, page, kListPage, answer_limit);
}

// The floor of a front that has none yet: the date of the earliest stored
// entry a listing has seen (by store order, then entry id) that is not in
// the future, else now.
int64_t first_floor(const Entries& entries, int64_t now) {
  const ReplicaEntry* first = nullptr;
  for (const auto& [id, e] : entries) {
    if (!e.generation || e.date_ms > now) continue;
    if (first == nullptr || e.order < first->order) first = &e;
  }
  return first ? first->date_ms : now;
}

uint8_t grown(uint8_t met) { return met == 255 ? met : static_cast<uint8_t>(met + 1); }

bool front_texts_are_utf8(const Front& f) {
  auto ok = [](std::string_view s) { return orvel_text::valid_utf8(s); };
  if (!ok(f.generation) || !ok(f.history) || (f.page && !ok(*f.page))) return false;
  for (const auto& i : f.ids)
    if (!ok(i.id) || !ok(i.thread_id)) return false;
  return true;
}

// The page end of a front call: the walk's next position, or its record
// once it is done.
SourceResult<orvel_source::PageEnd> front_end(const Front& f, bool finished) {
  if (!front_texts_are_utf8(f)) return orvel_core::Err(protocol());
  if (!finished) return orvel_source::PageEnd(orvel_source::PageEnd::More{front_text(f)});
  FrontDone done{f.generation, std::max(f.floor.value_or(0), f.newest), f.history};
  return orvel_source::PageEnd(orvel_source::PageEnd::Done{front_done_text(done)});
}

using Read = orvel_core::Result<Got, SourceError>;


// A listed label that no longer exists lists as empty.
bool label_vanished(const SourceError& e) {
  if (gone(e)) return true;
  auto* p = std::get_if<SourceError::Provider>(&e.v);
  return p != nullptr && p->value.kind == orvel_source::FailureKind::InvalidRequest;
}

bool has(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace front_walk

Pending<orvel_source::ChangePage> Gmail::front(Entries& entries, Front f) {
  const int64_t now = front_walk::now_ms();
  orvel_source::ChangePage out;
  std::vector<Change>& changes = out.changes;

  if (f.history.empty()) {
    auto p = co_await profile();
    if (!p) co_return orvel_core::Err(std::move(p).error());
    f.history = std::move(p->history_id.value);
    if (p->messages_total.value)
      changes.push_back(Change::InventoryEstimate{*p->messages_total.value});
  }
  if (!f.floor) f.floor = front_walk::first_floor(entries, now);
  const int64_t floor = *f.floor;

  if (f.ids.empty() && !f.last) {
    const std::string_view label = f.everything ? std::string_view() : std::string_view("INBOX");
    auto listed = co_await front_walk::list_page(*api_, label, f.page, front_walk::kFrontListLimit);
    if (listed) {
      f.last = !listed->next_page_token;
      f.page = std::move(listed->next_page_token);
      f.ids = std::move(listed->messages.items);
    } else if (f.page &&
               std::holds_alternative<SourceError::InvalidCheckpoint>(listed.error().v)) {
      // The page token expired: the next call lists from the top.
      f.page.reset();
      f.listed = false;
      f.met = 0;
    } else {
      co_return orvel_core::Err(std::move(listed).error());
    }
  }

  // Which listed ids this call handles: known ones count towards the run of
  // old mail, new ones are read within the budget.
  std::size_t consumed = 0;
  uint8_t met = f.met;
  int cost = 0;
  std::vector<Id> wanted;
  for (const auto& pair : f.ids) {
    auto known = entries.find(mid(pair.id));
    if (known != entries.end()) {
      met = known->second.date_ms > floor ? 0 : front_walk::grown(met);
    } else {
      cost += front_walk::kNewCost;
      if (cost > front_walk::kFrontBudget) break;
      wanted.push_back(pair);
    }
    ++consumed;
    if (met > front_walk::kOldRun) break;
  }
  if (met <= front_walk::kOldRun && consumed < f.ids.size()) f.gap = true;

  if (!wanted.empty()) {
    auto reads = co_await read_many(std::move(wanted));
    if (!reads) co_return orvel_core::Err(std::move(reads).error());
    std::vector<Message> messages;
    for (auto& r : *reads) {
      if (auto* m = std::get_if<Got::Message>(&r.got.v)) {
        messages.push_back(std::move(m->value));
      } else if (std::holds_alternative<Got::Gone>(r.got.v)) {
        erased(entries, r.id, changes);
      } else {
        std::string why = std::get<Got::Unreadable>(r.got.v).reason.str();
        std::vector<std::string> no_labels;
        co_await mark(entries, changes, r.thread_id, f.generation, r.id, std::move(no_labels),
                      std::move(why));
      }
    }
    std::stable_sort(messages.begin(), messages.end(), [](const Message& a, const Message& b) {
      return a.internal_date.value_or(0) > b.internal_date.value_or(0);
    });
    for (auto& m : messages) {
      Seen seen{.floor = 0};
      auto taken = co_await take(entries, std::move(m), std::move(seen), changes,
                                 f.generation);
      if (!taken) co_return orvel_core::Err(std::move(taken).error());
    }
  }

  std::vector<Id> handled(f.ids.begin(), f.ids.begin() + static_cast<std::ptrdiff_t>(consumed));
  f.ids.erase(f.ids.begin(), f.ids.begin() + static_cast<std::ptrdiff_t>(consumed));
  for (const auto& pair : handled) {
    auto known = entries.find(mid(pair.id));
    if (known == entries.end()) continue;  // gone, or not read
    const int64_t date = known->second.date_ms;
    if (!f.listed && date <= now) {
      f.newest = date;
      f.listed = true;
    }
    f.met = date > floor ? 0 : front_walk::grown(f.met);
    if (f.met > front_walk::kOldRun) break;
  }

  bool finished = f.met > front_walk::kOldRun || (f.ids.empty() && f.last);
  if (finished && f.all && !f.everything) {
    // The inbox is in; all mail follows, down to the same floor.
    f.page.reset();
    f.ids.clear();
    f.newest = 0;
    f.last = false;
    f.listed = false;
    f.met = 0;
    f.everything = true;
    finished = false;
  }
  auto end = front_walk::front_end(f, finished);
  if (!end) co_return orvel_core::Err(std::move(end).error());
  out.end = std::move(*end);
  co_return out;
}

Pending<orvel_source::ChangePage> Gmail::relist(Entries& entries, cursor::Relist r,
                                                uint64_t limit) {
  orvel_source::ChangePage out;
  std::vector<Change>& changes = out.changes;

  if (!r.fetch.empty()) {
    // Reads first: what the listings found missing or disagreeing.
    const std::size_t n =
        static_cast<std::size_t>(std::min<uint64_t>(std::max<uint64_t>(limit, 1), r.fetch.size()));
    std::vector<Id> batch(r.fetch.begin(), r.fetch.begin() + static_cast<std::ptrdiff_t>(n));
    r.fetch.erase(r.fetch.begin(), r.fetch.begin() + static_cast<std::ptrdiff_t>(n));
    const std::optional<uint64_t> floor = history_number(r.base);
    auto read = [&](size_t i) -> boost::asio::awaitable<front_walk::Read> {
      co_return got_of(co_await fetch(batch[i].id, true));
    };
    auto use = [&](size_t i, front_walk::Read got) -> boost::asio::awaitable<SourceResult<void>> {
      if (!got) co_return orvel_core::Err(std::move(got).error());
      co_return co_await settle_reread(*this, entries, batch[i].id, batch[i].thread_id,
                                       std::move(*got), floor, r.generation, changes);
    };
    auto walked = co_await read_in_order(batch.size(), front_walk::kRelistReads, read, use);
    if (!walked) co_return orvel_core::Err(std::move(walked).error());
    auto end = more(std::move(r));
    if (!end) co_return orvel_core::Err(std::move(end).error());
    out.end = std::move(*end);
    co_return out;
  }

  if (r.at > r.labels.size()) {
    // Every listing is done: the sweep removes what none of them saw.
    auto end = more(Cursor::Sweep{r.generation, r.base});
    if (!end) co_return orvel_core::Err(std::move(end).error());
    out.end = std::move(*end);
    co_return out;
  }

  const bool all = r.at == 0;
  const std::string label = all ? std::string() : r.labels[r.at - 1];
  const std::string box = all ? std::string() : mailbox(account_, label);
  {
    // A listing this object did not begin starts from its first page, so
    // that the seen ids cover all of it.
    auto slot = co_await relisting.lock();
    if (!*slot || (*slot)->generation != r.generation || (*slot)->label != label) {
      r.page.reset();
      *slot = Relisting{r.generation, label, {}};
    }
  }

  Listing page;
  auto listed = co_await front_walk::list_page(*api_, label, r.page, front_walk::kRelistListLimit);
  if (listed) {
    page = std::move(*listed);
  } else if (all || !front_walk::label_vanished(listed.error())) {
    co_return orvel_core::Err(std::move(listed).error());
  }

  {
    auto slot = co_await relisting.lock();
    if (!*slot) co_return orvel_core::Err(front_walk::protocol());
    for (auto& pair : page.messages.items) {
      (*slot)->seen.insert(pair.id);
      const std::string entry = mid(pair.id);
      auto known = entries.find(entry);
      if (all) {
        if (known == entries.end()) {
          r.fetch.push_back(std::move(pair));
        } else if (known->second.generation != r.generation) {
          known->second.generation = r.generation;
          changes.push_back(Change::Seen{entry, r.generation});
        }
      } else if (known != entries.end() && !front_walk::has(known->second.labels, box)) {
        r.fetch.push_back(std::move(pair));
      }
    }
  }

  if (page.next_page_token) {
    r.page = std::move(page.next_page_token);
  } else {
    if (!all) {
      // Messages filed under the label here that its listing did not name
      // have lost it on the server: read them again.
      auto slot = co_await relisting.lock();
      if (!*slot) co_return orvel_core::Err(front_walk::protocol());
      std::set<std::string> queued;
      for (const auto& pair : r.fetch) queued.insert(pair.id);
      for (const auto& [id, e] : entries) {
        if (!front_walk::has(e.labels, box)) continue;
        auto gmail_id = native(id);
        if (!gmail_id) continue;
        std::string message(*gmail_id);
        if ((*slot)->seen.contains(message) || queued.contains(message)) continue;
        queued.insert(message);
        r.fetch.push_back(Id{std::move(message), std::string()});
      }
    }
    ++r.at;
    r.page.reset();
  }
  auto end = more(std::move(r));
  if (!end) co_return orvel_core::Err(std::move(end).error());
  out.end = std::move(*end);
  co_return out;
}

}  // namespace source_gmail
