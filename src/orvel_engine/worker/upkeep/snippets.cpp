// Previews of IMAP messages whose sync brought none: the newest message of
// each conversation on screen, then of the newest conversations of the
// scope in view, read a few at a time over a short connection of their own,
// stored, and announced. The task runs as the account's warm task, so that
// a read the person asks for stops it.

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <set>

#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/read/meta.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/accounts/imap_open.hpp"
#include "orvel_engine/worker/bodies/body_reader.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_engine/worker/sync/pacing.hpp"
#include "orvel_engine/worker/sync/runs.hpp"
#include "orvel_engine/worker/views/viewer.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/intake/intake.hpp"
#include "source_gmail/http/admission.hpp"

namespace orvel_engine::worker {

namespace asio = boost::asio;
using orvel_api::accounts::NetworkPath;
using orvel_core::Err;
using orvel_core::Result;
using orvel_store::SnippetTarget;

namespace snippet_repair {

// Each preview read is charged as this many bytes of the download budget.
constexpr std::uint64_t kPreviewBytes = 4096;
constexpr std::uint8_t kSnippetLane = 2;
constexpr std::chrono::seconds kLogoutLimit{2};
// From this many failed messages on, those no longer targets are dropped.
constexpr std::size_t kFailedKept = 21;

bool stops_account(const Fault& fault) {
  if (std::holds_alternative<Fault::Offline>(fault.v) || std::holds_alternative<Fault::AuthRequired>(fault.v))
    return true;
  const auto* provider = std::get_if<Fault::Provider>(&fault.v);
  return provider && provider->value.kind == orvel_source::FailureKind::Unavailable;
}

asio::awaitable<Result<std::vector<SnippetRead>, Fault>> read_previews(ImapProviders providers,
                                                                       orvel_store::imap::ImapAccount account,
                                                                       std::filesystem::path profile, bool fixture,
                                                                       std::vector<SnippetEntry> entries,
                                                                       std::shared_ptr<pacing::Backfill> pacer) {
  // Held back while foreground work holds paced downloads back.
  co_await pacer->wait(0);
  auto connecting = connect(providers, std::move(account), std::move(profile), nullptr, fixture, true);
  auto opened = co_await std::move(connecting);
  if (!opened) co_return Err(std::move(opened).error());
  auto calls = session_calls(providers, opened->source.get());
  if (!calls) co_return Err(Fault(Fault::Invalid{}));
  std::vector<std::pair<std::string, std::string>> wanted;
  wanted.reserve(entries.size());
  for (const auto& e : entries) wanted.emplace_back(e.message, e.part);
  auto reading = calls->snippets(wanted);
  auto texts = co_await std::move(reading);
  {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer limit(ex, kLogoutLimit);
    auto closing = opened->source->close();
    auto waiting = limit.async_wait(asio::use_awaitable);
    auto either = std::move(closing) || std::move(waiting);
    (void)co_await std::move(either);
  }
  calls.reset();
  opened->source.reset();
  pacer->charge(kPreviewBytes * wanted.size());
  std::vector<SnippetRead> out;
  out.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    Result<std::string, Fault> text = Err(Fault(Fault::Invalid{}));
    if (i < texts.size()) {
      if (texts[i])
        text = std::move(*texts[i]);
      else
        text = Err(Fault::from(texts[i].error()));
    }
    out.emplace_back(std::move(entries[i].key), std::move(entries[i].message), std::move(text));
  }
  co_return out;
}

asio::awaitable<Done> snippet_job(ImapProviders providers, orvel_store::imap::ImapAccount account,
                                  std::filesystem::path profile, bool fixture, std::vector<SnippetEntry> entries,
                                  std::shared_ptr<pacing::Backfill> pacer, std::uint64_t task) {
  std::string id = account.a;
  auto work = read_previews(std::move(providers), std::move(account), std::move(profile), fixture,
                            std::move(entries), std::move(pacer));
  auto lane = source_gmail::http::Lane::make(kSnippetLane).run(std::move(work));
  auto outcome = co_await std::move(lane);
  co_return Done(Done::Snippets{std::move(id), task, std::move(outcome)});
}

}  // namespace snippet_repair

Result<std::vector<SnippetTarget>, Fault> Viewer::snippet_targets(const std::string& account, NetworkPath path) {
  std::vector<std::string> ids;
  if (const auto* rows = views_.rows(account)) ids = *rows;
  auto rows = owner_.store().intake().snippet_targets_in(account, ids);
  if (!rows) return Err(orvel_store::to_fault(rows.error()));
  if (path == NetworkPath::Metered || path == NetworkPath::Constrained) return std::move(*rows);
  const std::string* scope = views_.scope(account);
  auto more =
      owner_.store().intake().snippet_targets(account, scope ? *scope : std::string("@inboxes"));
  if (!more) return Err(orvel_store::to_fault(more.error()));
  std::set<std::string, std::less<>> shown;
  for (const auto& t : *rows) shown.insert(t.conversation);
  for (auto& t : *more)
    if (!shown.contains(t.conversation)) rows->push_back(std::move(t));
  return std::move(*rows);
}

Result<SnippetPlan, Fault> Viewer::snippet_plan(const std::string& account, NetworkPath path) {
  ORVEL_TRY_ASSIGN(auto targets, snippet_targets(account, path));
  auto usage = owner_.store().intake().snippet_usage(account);
  if (!usage) return Err(orvel_store::to_fault(usage.error()));
  SnippetPlan plan;
  plan.status.targets = targets.size();
  plan.status.messages = usage->first;
  plan.status.bytes = usage->second;
  plan.status.path = path;
  plan.status.active = false;
  const auto& warm_failed = needs_.bodies().fetches().warm_failed;
  const auto failed = warm_failed.find(account);
  for (auto& t : targets) {
    if (!t.part || t.has_preview) {
      ++plan.status.ready;
    } else if (failed != warm_failed.end() && failed->second.contains(t.entry)) {
      plan.status.capped = true;
    } else {
      plan.entries.push_back(SnippetEntry{{account, std::move(t.conversation)}, std::move(t.entry), std::move(*t.part)});
    }
  }
  return plan;
}

Result<bool, Fault> Viewer::warm_imap(const std::string& account, NetworkPath path, bool metered) {
  ORVEL_TRY_ASSIGN(auto plan, snippet_plan(account, path));
  SyncRuns& runs = needs_.sync_runs();
  BodyFetches& reads = needs_.bodies().fetches();
  const auto watch = runs.watches.find(account);
  // A pass someone waits for has the server to itself.
  const bool busy =
      watch != runs.watches.end() && runs.sync_tasks.contains(account) && watch->second.asked.has_value();
  const bool reading = std::any_of(reads.watches.begin(), reads.watches.end(),
                                   [&](const auto& w) { return w.first.first.account == account; });
  if (!reads.warm_tasks.contains(account) && !reading && watch != runs.watches.end() && !busy &&
      !plan.entries.empty()) {
    ORVEL_TRY_ASSIGN(auto config, needs_.accounts().config(account));
    auto* rt = orvel_core::task::Runtime::current();
    if (!rt) return Err(Fault(Fault::Closed{}));
    auto entries = std::move(plan.entries);
    if (entries.size() > kSnippetBatch) entries.resize(kSnippetBatch);
    auto pacer = std::make_shared<pacing::Backfill>(runs.link());
    const std::uint64_t task = needs_.next_task();
    auto handle = owner_.jobs().spawn(
        rt->executor(), snippet_repair::snippet_job(needs_.accounts().providers(), std::move(config), owner_.profile(),
                                                    owner_.settings().fixture, std::move(entries), std::move(pacer),
                                                    task));
    reads.warm_tasks.insert_or_assign(account, std::make_pair(task, std::move(handle)));
    plan.status.active = true;
    ORVEL_TRY(warm_state(account, plan.status));
    return true;
  }
  plan.status.active = false;
  if (watch == runs.watches.end()) {
    if (metered) ORVEL_TRY(warm_state(account, plan.status));
    return false;
  }
  if (metered || busy) {
    ORVEL_TRY(warm_state(account, plan.status));
    return busy;
  }
  return false;
}

void Viewer::cancel_snippet(const std::string& account) {
  auto& warm_tasks = needs_.bodies().fetches().warm_tasks;
  auto found = warm_tasks.find(account);
  if (found == warm_tasks.end()) return;
  found->second.second.abort();
  warm_tasks.erase(found);
}

void Viewer::finish_snippet(Done::Snippets& done) {
  const std::string& account = done.account;
  auto& warm_tasks = needs_.bodies().fetches().warm_tasks;
  auto found = warm_tasks.find(account);
  if (found == warm_tasks.end() || found->second.first != done.task) return;
  warm_tasks.erase(found);
  if (!done.outcome) {
    // No connection: the account rests instead of trying again at once.
    pause_warm(account);
    return;
  }
  std::vector<orvel_api::list::Key> changed_keys;
  std::vector<std::string> failed;
  bool stop = false;
  for (auto& [key, message, text] : *done.outcome) {
    std::optional<Fault> fault;
    if (text) {
      if (auto saved = owner_.store().intake().save_snippet(account, message, *text); saved)
        changed_keys.push_back(key);
      else
        fault = orvel_store::to_fault(saved.error());
    } else {
      fault = text.error();
    }
    if (!fault) continue;
    if (snippet_repair::stops_account(*fault))
      stop = true;
    else
      failed.push_back(message);
  }
  if (!changed_keys.empty()) {
    if (auto r = owner_.changed({account}, changed_keys, Changed{.list = true, .reader = true}); !r)
      log::note("change not announced", r.error());
    needs_.classify_soon();
  }
  if (stop) {
    pause_warm(account);
    return;
  }
  if (!failed.empty()) {
    auto& marked = needs_.bodies().fetches().warm_failed[account];
    for (auto& id : failed) marked.insert(std::move(id));
    if (marked.size() >= snippet_repair::kFailedKept) {
      NetworkPath path = owner_.read().download_path.load();
      if (path == NetworkPath::Unknown) path = NetworkPath::Unmetered;
      if (auto targets = snippet_targets(account, path)) {
        std::set<std::string, std::less<>> current;
        for (const auto& t : *targets) current.insert(t.entry);
        std::erase_if(marked, [&](const std::string& id) { return !current.contains(id); });
      }
    }
  }
  if (auto r = warm(account); !r) log::note("warm failed", r.error());
}

}  // namespace orvel_engine::worker
