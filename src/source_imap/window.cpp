// The folder window pull.

#include "source_imap/window.hpp"

#include "orvel_core/time.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "orvel_core/task/carried.hpp"
#include "orvel_source/unreadable.hpp"
#include "source_imap/common.hpp"
#include "source_imap/entry_id.hpp"
#include "source_imap/flags_pass.hpp"
#include "source_imap/inventory.hpp"
#include "source_imap/steps.hpp"

namespace source_imap {

namespace os = orvel_source;
using orvel_core::Err;
using Role = os::CollectionRole;

namespace {

constexpr int64_t kRecentMs = 1814400000;  // 21 days

os::ChangePage ends(std::vector<os::Change> changes, os::PageEnd end) {
  return os::ChangePage{std::move(changes), std::move(end)};
}

std::size_t known_count(const Imap& imap, const std::string& folder) {
  const auto known = imap.known.find(folder);
  return known == imap.known.end() ? 0 : known->second.size();
}

bool label_folder(const Imap& imap, const std::string& folder, const Folder& record) {
  if (!imap.gmail() || record.all_mail) return false;
  if (record.role == Role::Inbox || record.role == Role::Trash || record.role == Role::Junk) return false;
  if (!std::any_of(imap.folders.begin(), imap.folders.end(), [](const auto& f) { return f.second.all_mail; }))
    return false;
  const auto known = imap.known.find(folder);
  if (known == imap.known.end()) return true;
  return std::all_of(known->second.begin(), known->second.end(),
                     [&](const auto& k) { return imap.located.contains(k.first); });
}

// Folders whose EXISTS adds up to the account's message count.
bool counted(const Imap& imap, const Folder& record) {
  return !imap.gmail() || record.all_mail || record.role == Role::Trash || record.role == Role::Junk;
}

boost::asio::awaitable<void> note_count(const Imap& imap, State& state, const std::string& folder,
                                        const Folder& record, uint32_t exists) {
  const auto scope = co_await orvel_core::task::carried<StageProgress>();
  if (!scope || !scope->progress || !counted(imap, record)) co_return;
  const auto recorded = state.folder_counts.try_emplace(folder, exists);
  if (!recorded.second) {
    if (recorded.first->second == exists) co_return;
    recorded.first->second = exists;
  }
  uint64_t sum = 0;
  for (const auto& [id, f] : imap.folders) {
    if (!counted(imap, f)) continue;
    const auto seen = state.folder_counts.find(id);
    sum += seen != state.folder_counts.end() ? seen->second : known_count(imap, id);
  }
  scope->progress->estimate(sum);
}

std::string recent_day() {
  return imap_day(orvel_core::time::now_ms() - kRecentMs);
}

Pending<os::ChangePage> head_only(const Imap& imap, State& state, const os::PullRequest& request,
                                  const Folder& record, const wire::MailboxState& box) {
  const std::string& folder = request.stream;
  state.plan.reset();
  state.stored_uids.reset();
  state.window.reset();
  const std::size_t stored = known_count(imap, folder);
  if (stored == 0 && box.exists == 0) co_return ends({}, os::PageEnd::Done{empty_checkpoint(box.uidvalidity)});
  if (stored == box.exists && !request.continuation && request.checkpoint && box.highest_modseq &&
      unchanged(*request.checkpoint, box.uidvalidity, *box.highest_modseq, false))
    co_return ends({}, os::PageEnd::Done{*request.checkpoint});
  const uint32_t read = last_uid(request.continuation, request.checkpoint, box.uidvalidity);
  const uint32_t last = request.continuation ? 0 : read;
  const std::string day = recent_day();
  const std::string text = last != 0 ? "UID SEARCH UID " + std::to_string(last == kFlagsDone ? last : last + 1) +
                                           ":* SINCE " + day
                                     : "UID SEARCH SINCE " + day;
  auto found = co_await Imap::search_inventory_once(imap, state.wire, record.name, text, box.uidvalidity);
  if (!found) co_return Err(std::move(found).error());
  const auto known = imap.known.find(folder);
  std::vector<uint32_t> uids;
  for (const uint32_t uid : *found) {
    if (uid <= last) continue;
    if (known != imap.known.end() && known->second.contains(entry_id(folder, box.uidvalidity, uid))) continue;
    uids.push_back(uid);
  }
  std::sort(uids.rbegin(), uids.rend());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  uids.resize(std::min<std::size_t>(uids.size(), std::min(request.limit, kHeadMessages)));
  std::vector<os::Change> changes;
  if (!uids.empty()) {
    auto read_back = co_await Imap::read_uids(imap, state, folder, uids, box.uidvalidity);
    if (!read_back) co_return Err(std::move(read_back).error());
    for (const uint32_t uid : uids) {
      auto got = read_back->find(uid);
      if (got == read_back->end()) continue;
      for (os::Change& c : got->second) changes.push_back(std::move(c));
    }
  }
  co_return ends(std::move(changes),
                 os::PageEnd::Partial{head_continuation(request.continuation, box.uidvalidity, read)});
}

// The quick plan, with one new connection after an answer that could not be
// read; none: the folder is read whole.
Pending<std::optional<Plan>> quick(const Imap& imap, State& state, const std::string& folder, const Folder& record,
                                   std::string_view checkpoint, wire::MailboxState& box) {
  using Out = std::optional<Plan>;
  auto first = co_await Imap::quick_plan_once(imap, state.wire, folder, checkpoint, *box.highest_modseq,
                                              box.uidvalidity, box.exists);
  if (first || !os::unreadable(first.error())) co_return first;
  auto replaced = co_await Imap::replace_wire(imap, state.wire);
  if (!replaced) co_return Err(std::move(replaced).error());
  auto again = co_await state.wire.examine_state(record.name);
  if (!again) co_return Err(at_stage(std::move(again).error(), "IMAP EXAMINE", "mailbox state"));
  if (again->uidvalidity != box.uidvalidity) co_return Err(SourceError(SourceError::InvalidCheckpoint{}));
  box.exists = again->exists;
  if (!again->highest_modseq) co_return Out();
  box.highest_modseq = again->highest_modseq;
  auto second = co_await Imap::quick_plan_once(imap, state.wire, folder, checkpoint, *box.highest_modseq,
                                               box.uidvalidity, box.exists);
  if (second || !os::unreadable(second.error())) co_return second;
  auto reconnected = co_await Imap::reconnect(imap, state.wire, record.name, box.uidvalidity);
  if (!reconnected) co_return Err(std::move(reconnected).error());
  co_return Out();
}

// A message that left a Gmail label: still in the account, it leaves the
// folder and is read again; gone from the account, it is removed.
Pending<void> departures(const Imap& imap, State& state, std::vector<os::Change>& changes) {
  const std::size_t n = changes.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto* removal = std::get_if<os::Change::RemoveEntry>(&changes[i].v);
    if (!removal) continue;
    const auto located = imap.located.find(removal->entry);
    if (located == imap.located.end()) continue;
    const std::string location = removal->entry;
    const std::optional<uint64_t> msgid = imap.gmail_id(located->second);
    if (!msgid) co_return Err(SourceError(SourceError::Protocol{}));
    auto found = co_await Imap::gmail_address(imap, state, *msgid, std::nullopt);
    if (!found) {
      if (!std::holds_alternative<SourceError::Gone>(found.error().v)) co_return Err(std::move(found).error());
      changes.push_back(os::Change::RemoveEntry{located->second});
    } else {
      const std::vector<uint32_t> one = {found->uid};
      auto read = co_await Imap::gmail_fetch(imap, state, found->folder_id, found->uidvalidity, one, false);
      if (!read) co_return Err(std::move(read).error());
      auto got = read->find(found->uid);
      if (got == read->end() || got->second.empty()) co_return Err(SourceError(SourceError::Uncertain{}));
      for (os::Change& c : got->second) changes.push_back(std::move(c));
    }
    changes[i] = os::Change::RemoveLocation{location};
  }
  co_return orvel_core::Result<void, SourceError>();
}

}  // namespace

Pending<os::ChangePage> pull_window(const Imap& imap, State& state, const os::PullRequest& request,
                                    const Folder& record) {
  const std::string& folder = request.stream;
  const bool gmail = imap.gmail();
  if (label_folder(imap, folder, record)) co_return ends({}, os::PageEnd::Done{std::string(kGmailLabels)});

  co_await stage("IMAP EXAMINE");
  wire::MailboxState box;
  // Between the pages of one pass the folder stays selected on the
  // connection, and what its EXAMINE told still holds.
  if (const auto& seen = state.wire.selected; !request.head_only && request.continuation && state.plan &&
                                               state.plan->folder == folder && seen && seen->first == record.name &&
                                               seen->second.uidvalidity == state.plan->uidvalidity) {
    box = seen->second;
  } else {
    auto examined = co_await state.wire.examine_state(record.name);
    if (!examined) co_return Err(unopened_folder(std::move(examined).error()));
    box = *examined;
  }
  const uint32_t v = box.uidvalidity;
  if (gmail && request.checkpoint && !request.continuation && box.highest_modseq &&
      unchanged(*request.checkpoint, v, *box.highest_modseq, true) && known_count(imap, folder) == box.exists)
    co_return ends({}, os::PageEnd::Done{*request.checkpoint});
  co_await note_count(imap, state, folder, record, box.exists);

  if (request.head_only) co_return co_await head_only(imap, state, request, record, box);

  auto cursor = pull_cursor(request.continuation, v, box.highest_modseq);
  if (!cursor) co_return Err(std::move(cursor).error());
  std::optional<Plan> plan = std::exchange(state.plan, std::nullopt);
  if (plan && (plan->folder != folder || plan->uidvalidity != v))
    co_return Err(SourceError(SourceError::InvalidCheckpoint{}));

  std::optional<os::Change> counts;
  if (!plan) {
    if (box.highest_modseq && request.checkpoint && !request.continuation) {
      auto quick_plan = co_await quick(imap, state, folder, record, *request.checkpoint, box);
      if (!quick_plan) co_return Err(std::move(quick_plan).error());
      plan = std::move(*quick_plan);
    } else if (!request.checkpoint && !request.continuation) {
      auto recent = co_await recent_plan(imap, state, folder, v, box.exists);
      if (!recent) co_return Err(std::move(recent).error());
      plan = std::move(*recent);
    }
    if (!plan) {
      if (box.highest_modseq && request.checkpoint && std::getenv("ORVEL_LOG"))
        std::fputs("source-imap: folder read whole (CONDSTORE/QRESYNC couldn't say what changed)\n", stderr);
      auto flags = co_await flag_page(imap, state, folder, v, *cursor);
      if (!flags) co_return Err(std::move(flags).error());
      if (*flags) co_return ends(std::move((*flags)->changes), os::PageEnd::Partial{std::move((*flags)->next)});
      auto whole = co_await inventory_plan(imap, state, folder, v, box.exists);
      if (!whole) co_return Err(std::move(whole).error());
      plan = std::move(*whole);
    }
    plan->modseq = cursor->modseq_to_record(box.highest_modseq);
    state.fetch_total = plan->fetch.size();
    if (!record.all_mail && !state.window && !plan->fetch.empty()) {
      auto unseen = co_await state.wire.unseen_count(record.name);
      if (!unseen) co_return Err(std::move(unseen).error());
      if (*unseen) counts = os::Change::Counts{folder, box.exists, **unseen, false};
    }
  }

  const uint64_t cap = std::min(request.limit, kPageMessages);
  std::vector<os::Change> changes;
  while (changes.size() < cap && !plan->prepared.empty()) {
    changes.push_back(std::move(plan->prepared.front()));
    plan->prepared.pop_front();
  }
  const std::size_t taken = changes.size();
  if (counts) changes.push_back(std::move(*counts));
  const uint64_t total = state.fetch_total;
  co_await stage("IMAP FETCH metadata",
                 os::download::Counts{total - std::min<uint64_t>(total, plan->fetch.size()), total});
  std::vector<uint32_t> uids;
  while (uids.size() + taken < cap && !plan->fetch.empty()) {
    uids.push_back(plan->fetch.front());
    plan->fetch.pop_front();
  }
  if (!uids.empty()) {
    auto read = co_await Imap::read_uids(imap, state, folder, uids, v);
    if (!read) co_return Err(std::move(read).error());
    for (const uint32_t uid : uids) {
      auto got = read->find(uid);
      if (got == read->end()) continue;
      for (os::Change& c : got->second) changes.push_back(std::move(c));
    }
  }
  if (gmail) {
    auto departed = co_await departures(imap, state, changes);
    if (!departed) co_return Err(std::move(departed).error());
  }

  if (!plan->fetch.empty() || !plan->prepared.empty()) {
    if (plan->prepared.empty()) {
      // The server reads the next page's messages while this page is stored.
      const std::vector<uint32_t> ahead(
          plan->fetch.begin(), plan->fetch.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(cap, plan->fetch.size())));
      auto sent = co_await Imap::fetch_ahead(imap, state, folder, v, ahead);
      if (!sent) co_return Err(std::move(sent).error());
    }
    const uint32_t next = plan->fetch.empty() ? 0 : plan->fetch.front();
    std::string text = cursor->flag_after != 0
                           ? flag_text(plan->uidvalidity, plan->top, next, cursor->flag_modseq, cursor->flag_after)
                           : plain_text(plan->uidvalidity, plan->top, next);
    state.plan = std::move(plan);
    co_return ends(std::move(changes), os::PageEnd::Partial{std::move(text)});
  }
  if (state.window) co_return ends(std::move(changes), os::PageEnd::Partial{plain_text(plan->uidvalidity, plan->top, 0)});
  if (plan->problem) co_return ends(std::move(changes), os::PageEnd::Retry{std::move(*plan->problem)});
  co_return ends(std::move(changes), os::PageEnd::Done{checkpoint_text(plan->uidvalidity, plan->top, plan->modseq)});
}

}  // namespace source_imap
