// The pull entry: one page of one folder, with the session locked for the
// whole call, the session's Gmail ids kept in step with the pages handed
// out, the account's message estimate reported, and a fresh connection
// after a page that failed in a way that leaves the connection in doubt.

#include <string_view>
#include <variant>

#include "orvel_core/task/carried.hpp"
#include "source_imap/common.hpp"
#include "source_imap/steps.hpp"
#include "source_imap/window.hpp"

namespace source_imap {

namespace os = orvel_source;
using orvel_core::Err;

namespace {

std::optional<uint64_t> estimate_now(const std::shared_ptr<os::download::Progress>& progress) {
  if (!progress) return std::nullopt;
  return progress->snapshot().estimate;
}

// The failure the entry hands back and whether the connection is replaced.
std::pair<SourceError, bool> judged(SourceError e) {
  const auto rewritten = [](std::string_view item, os::FailureKind kind, os::Kept reason) {
    SourceError out = reply_problem("IMAP inventory", item);
    auto& failure = std::get<SourceError::Provider>(out.v).value;
    failure.kind = kind;
    failure.reason = reason;
    return out;
  };
  if (const auto* p = std::get_if<SourceError::Provider>(&e.v)) {
    const auto place = p->value.at();
    const bool imap = place && place->starts_with("IMAP ");
    return {std::move(e), imap};
  }
  if (std::holds_alternative<SourceError::Limit>(e.v))
    return {rewritten("response limit", os::FailureKind::Limit, "responseLimit"), true};
  if (std::holds_alternative<SourceError::Protocol>(e.v))
    return {rewritten("unexpected response", os::FailureKind::InvalidResponse, "invalidResponse"), true};
  if (std::holds_alternative<SourceError::Refused>(e.v))
    return {rewritten("command refused", os::FailureKind::Refused, "serverRefused"), true};
  return {std::move(e), false};
}

}  // namespace

void track_gmail_ids(const Imap& imap, std::set<uint64_t>& ids, std::span<const os::Change> changes) {
  if (!imap.gmail()) return;
  for (const os::Change& c : changes) {
    if (const auto* entry = std::get_if<os::Change::Entry>(&c.v)) {
      if (const auto id = imap.gmail_id(entry->value.id)) ids.insert(*id);
    } else if (const auto* removal = std::get_if<os::Change::RemoveEntry>(&c.v)) {
      if (const auto id = imap.gmail_id(removal->entry)) ids.erase(*id);
    }
  }
}

Pending<os::ChangePage> Imap::pull_entry(os::PullRequest request) {
  if (request.limit == 0) co_return Err(SourceError(SourceError::Limit{}));
  auto state = co_await lock_state();
  const auto record = folders.find(request.stream);
  if (record == folders.end()) co_return Err(SourceError(SourceError::Gone{}));
  const auto scope = co_await orvel_core::task::carried<StageProgress>();
  const std::shared_ptr<os::download::Progress> progress = scope ? scope->progress : nullptr;
  const std::optional<uint64_t> before = estimate_now(progress);

  auto page = co_await pull_window(*this, *state, request, record->second);
  if (page) {
    track_gmail_ids(*this, state->gmail_ids, page->changes);
    const std::optional<uint64_t> after = estimate_now(progress);
    if (after && after != before) page->changes.push_back(os::Change::InventoryEstimate{*after});
    co_return page;
  }

  // No structured binding: it would not live in the coroutine frame.
  std::pair<SourceError, bool> judgement = judged(std::move(page).error());
  if (judgement.second) {
    state->plan.reset();
    state->stored_uids.reset();
    state->window.reset();
    auto replaced = co_await replace_wire(*this, state->wire);
    if (!replaced) co_return Err(std::move(replaced).error());
  }
  co_return Err(std::move(judgement.first));
}

}  // namespace source_imap
