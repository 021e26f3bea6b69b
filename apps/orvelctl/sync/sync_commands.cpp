#include "orvelctl/sync/sync_commands.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "orvel_api/fault.hpp"
#include "orvel_core/json/source.hpp"
#include "orvelctl/engine_client.hpp"
#include "orvelctl/words.hpp"

namespace orvelctl::engine {

namespace {

namespace cmd = orvel_api::command;
using orvel_api::accounts::SyncState;
using orvel_api::answer::Answer;
using orvel_api::answer::Delta;
using orvel_api::answer::Event;
using orvel_api::answer::Notice;
using orvel_core::Err;
using std::chrono::steady_clock;

constexpr std::uint64_t kLongestLinger = 120000;
constexpr std::size_t kChunk = 4;
constexpr auto kViewSpacing = std::chrono::milliseconds(16);

double ms_between(Instant from, Instant to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

std::string fixed3(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%.3f", v);
  return text;
}

void linger() {
  if (auto ms = linger_ms(std::getenv("ORVELCTL_LINGER_MS")))
    std::this_thread::sleep_for(std::chrono::milliseconds(*ms));
}

// The account line of a finished one-account sync, after the directory is read.
Outcome print_account(Client& client, std::string_view name, const Delta& delta) {
  auto directory = client.directory();
  if (!directory) return Err(std::move(directory).error());
  std::optional<std::string_view> paused;
  for (const auto& account : directory->accounts) {
    if (account.info.id != name && account.info.name != name) continue;
    if (account.inventory.paused) paused = account.inventory.paused->view();
    break;
  }
  client.out() << account_line(name, delta, paused) << "\n";
  return {};
}

// The engine refuses a demonstration account as an invalid target; the
// refusal then says how that account's mail is filled instead.
std::string refusal(const orvel_api::accounts::DirectoryPage* directory, std::string_view name,
                    std::string error) {
  if (directory == nullptr || error != orvel_api::fault::Fault(orvel_api::fault::Fault::Invalid{}).message())
    return error;
  for (const auto& account : directory->accounts) {
    if (account.info.id != name && account.info.name != name) continue;
    if (account.info.kind == "synthetic")
      error += " " + std::string(name) +
               " is a demonstration account, which has no mail server to sync; \"sync --once\" fills the "
               "demonstration mailbox.";
    break;
  }
  return error;
}

Outcome untimed(Client& client, cmd::Command command, std::string_view name) {
  auto reply = client.ask_id(std::move(command));
  if (!reply) {
    auto directory = client.directory();
    if (directory && directory->disk_full) client.out() << "disk_full=true\n";
    return Err(refusal(directory ? &*directory : nullptr, name, std::move(reply).error()));
  }
  linger();
  if (const auto* synced = std::get_if<Answer::Synced>(&reply->second.v)) return print_account(client, name, synced->value);
  return {};
}

const std::string kDidNotComplete = "sync did not complete";

Outcome timed(Client& client, cmd::Command command, std::string_view name) {
  const Instant t0 = steady_clock::now();
  auto id = client.engine().submit(std::move(command));
  if (!id) return Err(id.error().message());
  const Instant deadline = t0 + kSyncLimit;
  bool visible = false;
  bool paged = false;
  for (;;) {
    auto event = client.next(deadline);
    if (!event || event->is_stopped()) return Err(kDidNotComplete);
    if (const auto* n = std::get_if<Event::Notice>(&event->v)) {
      const auto* account = std::get_if<Notice::Account>(&n->notice.v);
      if (account == nullptr || !std::holds_alternative<SyncState::Syncing>(account->state.v) ||
          account->delta.added == 0)
        continue;
      const double at = ms_between(t0, steady_clock::now());
      if (!visible) {
        visible = true;
        client.out() << "first_visible_ms=" << fixed3(at) << " first_messages=" << account->delta.added << "\n";
      }
      if (!paged && account->delta.pages > 0) {
        paged = true;
        client.out() << "first_page_ms=" << fixed3(at) << " page_messages=" << account->delta.added << "\n";
      }
      continue;
    }
    auto* reply = std::get_if<Event::Reply>(&event->v);
    if (reply == nullptr || reply->id != *id) continue;
    if (!reply->result) {
      auto directory = client.directory();
      return Err(refusal(directory ? &*directory : nullptr, name, reply->result.error().message()));
    }
    const auto* synced = std::get_if<Answer::Synced>(&reply->result->v);
    if (synced == nullptr) {
      linger();
      return {};
    }
    const Delta& delta = synced->value;
    client.out() << timed_line(ms_between(t0, steady_clock::now()), synced->value) << "\n";
    linger();
    return print_account(client, name, delta);
  }
}

// The inbox view asked for while syncs write, as the app's list asks for it.
cmd::Command inbox_view() {
  orvel_api::list::ViewQuery query;
  query.preset = orvel_core::views::PresetId::Column;
  query.route.scope = orvel_core::mailbox::MailScope(orvel_core::mailbox::MailScope::Inboxes{});
  query.limit = 64;
  return cmd::Command(cmd::View{std::move(query)});
}

struct Interval {
  Instant from, to;
};

// One chunk of at most four syncs, with the view measured beside them.
Outcome sync_chunk(Client& client, std::span<const std::string> accounts, bool measuring, SyncTotals& totals,
                   std::vector<Interval>& views, std::vector<Interval>& commits) {
  std::set<std::uint64_t> pending;
  for (const auto& account : accounts) {
    auto id = client.engine().submit(cmd::Command(cmd::Sync{account}));
    if (!id) return Err(id.error().message());
    pending.insert(*id);
  }
  const Instant start = steady_clock::now();
  const Instant deadline = start + kSyncLimit;
  Instant next_view = start;
  std::optional<std::pair<std::uint64_t, Instant>> view;
  while (!pending.empty() || view) {
    if (measuring && !pending.empty() && !view && steady_clock::now() >= next_view) {
      auto id = client.engine().submit(inbox_view());
      if (!id) return Err(id.error().message());
      const Instant sent = steady_clock::now();
      view.emplace(*id, sent);
      next_view = sent + kViewSpacing;
    }
    const bool pacing = measuring && !pending.empty() && !view;
    auto event = client.next(pacing ? std::min(deadline, next_view) : deadline);
    if (!event) {
      if (!measuring || steady_clock::now() >= deadline) return Err(std::string("sync timed out"));
      continue;
    }
    if (const auto* n = std::get_if<Event::Notice>(&event->v)) {
      const auto* account = std::get_if<Notice::Account>(&n->notice.v);
      if (measuring && account != nullptr && std::holds_alternative<SyncState::Syncing>(account->state.v) &&
          account->delta.last_commit) {
        const auto& [began, took] = *account->delta.last_commit;
        commits.push_back({began, began + took});
      }
      continue;
    }
    auto* reply = std::get_if<Event::Reply>(&event->v);
    if (reply == nullptr) continue;
    if (view && reply->id == view->first) {
      if (!reply->result) return Err(reply->result.error().message());
      views.push_back({view->second, steady_clock::now()});
      view.reset();
      continue;
    }
    if (pending.erase(reply->id) == 0) continue;
    if (!reply->result) return Err(reply->result.error().message());
    const auto* synced = std::get_if<Answer::Synced>(&reply->result->v);
    if (synced == nullptr) return Err(std::string("wrong sync reply"));
    totals.added += synced->value.added;
    totals.removed += synced->value.removed;
    totals.flags += synced->value.flags;
    totals.pages += synced->value.pages;
    totals.max_commit_us = std::max(totals.max_commit_us, synced->value.max_commit_us);
  }
  return {};
}

}  // namespace

std::string account_line(std::string_view name, const Delta& delta, const std::optional<std::string_view>& paused) {
  std::ostringstream line;
  line << "account=" << escaped_name(name) << " pages=" << delta.pages << " added=" << delta.added
       << " removed=" << delta.removed << " flags_changed=" << delta.flags << " labels_changed=" << delta.labels
       << " complete=" << (delta.complete ? "true" : "false") << " paused=" << debug_option(paused);
  return line.str();
}

std::string timed_line(double elapsed_ms, const Delta& delta) {
  return "elapsed_ms=" + fixed3(elapsed_ms) +
         " added_per_s=" + fixed3(static_cast<double>(delta.added) / (elapsed_ms / 1000.0)) +
         " max_commit_ms=" + fixed3(static_cast<double>(delta.max_commit_us) / 1000.0);
}

std::string all_accounts_line(std::size_t accounts, const SyncTotals& totals) {
  std::ostringstream line;
  line << "accounts=" << accounts << " added=" << totals.added << " removed=" << totals.removed
       << " flags=" << totals.flags << " pages=" << totals.pages
       << " max_commit_ms=" << fixed3(static_cast<double>(totals.max_commit_us) / 1000.0);
  return line.str();
}

std::string escaped_name(std::string_view name) {
  std::string quoted;
  orvel_core::json::append_debug_quoted(quoted, name);
  if (quoted.size() < 2) return quoted;
  return quoted.substr(1, quoted.size() - 2);
}

std::string debug_option(const std::optional<std::string_view>& text) {
  if (!text) return "None";
  std::string out = "Some(";
  orvel_core::json::append_debug_quoted(out, *text);
  out += ")";
  return out;
}

std::optional<std::uint64_t> linger_ms(const char* value) {
  if (value == nullptr) return std::nullopt;
  auto ms = words::parse_u64(value);
  if (!ms) return std::nullopt;
  return std::min(*ms, kLongestLinger);
}

Outcome sync_account(Call& call) {
  const Words& w = call.words;
  const std::string& name = w[1];
  cmd::Command command;
  if (w.size() == 5) {
    auto pages = words::parse_u64(w[4]);
    if (!pages) return Err(std::move(pages).error());
    command = cmd::Command(cmd::SyncPages{name, *pages});
  } else {
    command = cmd::Command(cmd::Sync{name});
  }
  if (call.flags.timing) return timed(call.client, std::move(command), name);
  return untimed(call.client, std::move(command), name);
}

Outcome sync_all(Call& call) {
  Client& client = call.client;
  const bool measuring = std::find(call.words.begin(), call.words.end(), "--measure-view") != call.words.end();
  auto directory = client.directory();
  if (!directory) return Err(std::move(directory).error());
  std::vector<std::string> accounts;
  for (const auto& account : directory->accounts)
    if (account.info.kind != "synthetic") accounts.push_back(account.info.id);

  SyncTotals totals;
  std::vector<Interval> views, commits;
  for (std::size_t at = 0; at < accounts.size(); at += kChunk) {
    const std::size_t n = std::min(kChunk, accounts.size() - at);
    auto chunk = sync_chunk(client, std::span<const std::string>(accounts).subspan(at, n), measuring, totals, views,
                            commits);
    if (!chunk) return chunk;
  }
  if (measuring) {
    std::vector<double> all, overlapping;
    for (const auto& v : views) {
      const double took = ms_between(v.from, v.to);
      all.push_back(took);
      const bool overlaps =
          std::any_of(commits.begin(), commits.end(), [&](const Interval& c) { return v.from < c.to && c.from < v.to; });
      if (overlaps) overlapping.push_back(took);
    }
    times(client.out(), "full_sync_list", all);
    times(client.out(), "full_sync_write_overlap", overlapping);
  }
  client.out() << all_accounts_line(accounts.size(), totals) << "\n";
  return {};
}

}  // namespace orvelctl::engine
