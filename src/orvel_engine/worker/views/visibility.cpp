// What the person can see: the scope each account's list shows, the
// conversations on screen and the reader that was closed. Recorded so that
// the bodies looked at next are fetched ahead; no mail changes here.

#include <algorithm>
#include <set>
#include <variant>

#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/worker.hpp"

namespace orvel_engine::worker {

using orvel_api::accounts::NetworkPath;
using orvel_api::accounts::PrefetchStatus;
using orvel_api::accounts::SyncState;
using orvel_api::answer::Answer;
using orvel_core::Err;
using orvel_core::Result;

namespace {

constexpr std::size_t kScopeMost = 512;
constexpr std::size_t kConversationIdMost = 512;
constexpr std::size_t kRowsMost = 200;

}  // namespace

Outcome Worker::visible_scope(const std::string& account, std::string scope) {
  if (scope.empty() || scope.size() > kScopeMost) return Err(Fault(Fault::Invalid{}));
  ORVEL_TRY_ASSIGN(auto id, account_id(account));
  views.set_scope(id, std::move(scope));
  // A new scope gives the messages whose reads failed another chance.
  body_fetches.warm_failed.erase(id);
  if (auto r = open_apply(); !r) log::note("Morvane's held verdict not filed", r.error());
  ORVEL_TRY(warm(id));
  return Outcome(Answer::Configured{});
}

Outcome Worker::rows_in_view(const std::string& account, const std::vector<std::string>& conversations) {
  if (conversations.size() > kRowsMost) return Err(Fault(Fault::Invalid{}));
  if (std::ranges::any_of(conversations,
                          [](const std::string& c) { return c.empty() || c.size() > kConversationIdMost; }))
    return Err(Fault(Fault::Invalid{}));
  std::vector<std::string> rows;
  std::set<std::string_view> seen;
  for (const auto& c : conversations)
    if (seen.insert(c).second) rows.push_back(c);
  ORVEL_TRY_ASSIGN(auto id, account_id(account));
  if (!views.set_rows(id, std::move(rows))) return Outcome(Answer::Configured{});
  ORVEL_TRY(warm(id));
  return Outcome(Answer::Configured{});
}

Outcome Worker::close_reader_for(std::uint64_t open) {
  const auto& reader = views.open_reader();
  // A later reader replaced that one, or it was closed already.
  if (!reader || reader->second != std::to_string(open)) return Outcome(Answer::NoChange{});
  views.close_reader(reader->second);
  std::optional<std::string> account;
  if (views.eager()) account = views.eager()->account;
  ORVEL_TRY(close_eager());
  if (account) ORVEL_TRY(warm(*account));
  return Outcome(Answer::Configured{});
}

Result<void, Fault> Worker::close_eager() {
  auto eager = views.take_eager();
  if (!eager) return {};
  // Its eager body reads stop with it; the reader learns it closed.
  return changed({eager->account}, {*eager}, Changed{.reader = true});
}

Result<void, Fault> Worker::warm(const std::string& account) {
  // What is on screen is taken up first; the body fetches for it come with
  // the body queue.
  auto& warmed = views.warmed(account);
  if (const auto* rows = views.rows(account))
    for (const auto& c : *rows) warmed.insert(c);
  if (!settings.prefetch) return {};
  bool gmail = accounts().gmail_api(account);
  if (!gmail) {
    ORVEL_TRY_ASSIGN(auto google, accounts().google_config(account));
    gmail = google.has_value();
  }
  if (views.warm_paused(account)) {
    // While paused the status only shows that the account is out of reach.
    auto status = read->prefetch.with_read([&](const auto& all) {
      auto found = all.find(account);
      return found == all.end() ? PrefetchStatus{} : found->second;
    });
    status.path = NetworkPath::Offline;
    status.active = false;
    return warm_state(account, status);
  }
  // Only the previews of IMAP accounts are read ahead here.
  if (gmail || !accounts().config(account)) return {};
  NetworkPath path = read->download_path.load();
  if (path == NetworkPath::Unknown) path = NetworkPath::Unmetered;
  const auto watch = sync_runs.watches.find(account);
  const bool sign_in =
      watch != sync_runs.watches.end() && std::holds_alternative<SyncState::SignInNeeded>(watch->second.state.v);
  if ((path == NetworkPath::Metered || path == NetworkPath::Constrained) && !sign_in) {
    ORVEL_TRY(warm_imap(account, path, true));
    return {};
  }
  if (path != NetworkPath::Unmetered) {
    auto status = read->prefetch.with_read([&](const auto& all) {
      auto found = all.find(account);
      return found == all.end() ? PrefetchStatus{} : found->second;
    });
    status.path = path;
    status.active = false;
    return warm_state(account, status);
  }
  if (sign_in) return {};
  ORVEL_TRY_ASSIGN(const bool stop, warm_imap(account, NetworkPath::Unmetered, false));
  if (stop) return {};
  // No preview task runs: the status shows what the previews have come to.
  ORVEL_TRY_ASSIGN(auto plan, snippet_plan(account, NetworkPath::Unmetered));
  return warm_state(account, plan.status);
}

Result<void, Fault> Worker::open_apply() {
  // Mail is held back for the agent server's verdicts only while it
  // classifies mail; nothing is held without it.
  return {};
}

}  // namespace orvel_engine::worker
