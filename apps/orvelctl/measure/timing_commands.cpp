#include "orvelctl/measure/timing_commands.hpp"

#include <algorithm>
#include <map>
#include <ostream>

#include "orvel_api/command/reading.hpp"
#include "orvel_core/json/json.hpp"
#include "orvelctl/engine_client.hpp"
#include "orvelctl/usage.hpp"
#include "orvelctl/words.hpp"

namespace orvelctl::engine {

namespace cmd = orvel_api::command;
namespace list = orvel_api::list;
namespace rd = orvel_api::reader;
using orvel_api::accounts::NetworkPath;
using orvel_api::answer::Answer;
using orvel_api::answer::Event;
using orvel_api::answer::Notice;
using orvel_core::Err;
using orvel_core::json::debug_text;
using Clock = std::chrono::steady_clock;

namespace {

std::uint64_t ms_since(Clock::time_point from) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count());
}

std::uint64_t epoch_ms_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

struct Hydration {
  std::vector<std::uint64_t> times;
  std::size_t failed = 0;
};

// Bodies of `ids`, at most kHydrationWindow outstanding, until all are
// answered or the deadline passes.
orvel_core::Result<Hydration, std::string> hydrate_all(Link& link, const list::Key& key,
                                                       const std::vector<std::string>& ids,
                                                       Instant deadline) {
  const auto started = Clock::now();
  Hydration out;
  std::map<std::uint64_t, std::string> outstanding;
  std::size_t next_id = 0;
  for (;;) {
    while (outstanding.size() < kHydrationWindow && next_id < ids.size()) {
      auto id = link.submit(cmd::Hydrate{key, ids[next_id]});
      if (!id) return Err(id.error().message());
      outstanding.emplace(*id, ids[next_id]);
      ++next_id;
    }
    if (outstanding.empty() || Clock::now() >= deadline) break;
    auto event = link.next(deadline);
    // Nothing comes only at the deadline or once the engine is gone: either
    // way no further reply can arrive.
    if (!event) break;
    auto* reply = std::get_if<Event::Reply>(&event->v);
    if (reply == nullptr || outstanding.erase(reply->id) == 0) continue;
    out.times.push_back(ms_since(started));
    if (!reply->result) ++out.failed;
  }
  return out;
}

}  // namespace

orvel_core::Result<rd::ReaderPage, std::string> timing_page(Link& link, cmd::Command request) {
  ORVEL_TRY_ASSIGN(auto reply, link.ask_id(std::move(request)));
  auto* page = std::get_if<Answer::Reader>(&reply.second.v);
  if (page == nullptr) return Err(std::string("invalid reader reply"));
  return std::move(page->value);
}

Outcome backfill_started(Link& link, const std::string& account, Instant deadline) {
  auto sync = link.submit(cmd::Sync{account});
  if (!sync) return Err(sync.error().message());
  for (;;) {
    auto event = link.next(deadline);
    if (!event || event->is_stopped()) return Err(std::string("backfill did not start"));
    if (auto* reply = std::get_if<Event::Reply>(&event->v)) {
      if (reply->id != *sync) continue;
      if (!reply->result) return Err(reply->result.error().message());
      return {};
    }
    if (auto* notice = std::get_if<Event::Notice>(&event->v)) {
      auto* state = std::get_if<Notice::Account>(&notice->notice.v);
      if (state != nullptr && state->account == account && state->delta.last_commit) return {};
    }
  }
}

std::string hydrate_line(std::size_t asked, const std::vector<std::uint64_t>& times,
                         std::size_t failed, std::uint64_t start_epoch_ms) {
  const std::size_t n = times.size();
  const auto at = [&](std::size_t i) { return n == 0 ? std::uint64_t{0} : times[i]; };
  return "hydrate asked=" + std::to_string(asked) + " answered=" + std::to_string(n) +
         " failed=" + std::to_string(failed) + " first_ms=" + std::to_string(at(0)) +
         " median_ms=" + std::to_string(at(n / 2)) + " last_ms=" + std::to_string(at(n - 1)) +
         " start_epoch_ms=" + std::to_string(start_epoch_ms);
}

std::string prefetch_line(const orvel_api::accounts::PrefetchStatus& p) {
  return "path=" + debug_text(p.path) + " ready=" + std::to_string(p.ready) +
         " targets=" + std::to_string(p.targets) + " cached_snippets=" + std::to_string(p.messages) +
         " bytes=" + std::to_string(p.bytes) + " capped=" + (p.capped ? "true" : "false");
}

Outcome earlier_timing(Link& link, Words words) {
  if (words.size() < 3) return Err(std::string(kUsage));
  ORVEL_TRY_ASSIGN(auto directory, link.directory());
  const auto* account = find_account(directory, words[1]);
  if (account == nullptr) return Err(std::string("unknown account"));
  const std::string id = account->info.id;
  const auto options = words.subspan(3);
  std::uint64_t count = 20;
  if (words.size() >= 5) {
    if (auto value = opt(options, "--count")) {
      ORVEL_TRY_ASSIGN(count, orvelctl::words::parse_u64(*value));
    }
  }
  const Instant deadline = Clock::now() + kEarlierLimit;
  std::ostream& out = link.out();
  if (std::find(options.begin(), options.end(), "--during-backfill") != options.end()) {
    ORVEL_TRY(backfill_started(link, id, deadline));
    out << "backfill running\n";
  }

  const list::Key key{id, words[2]};
  ORVEL_TRY_ASSIGN(auto tail, timing_page(link, cmd::ReaderTail{key}));
  if (!tail.earlier) return Err(std::string("no earlier messages"));
  const auto asked_at = Clock::now();
  ORVEL_TRY_ASSIGN(auto earlier, timing_page(link, cmd::ReaderEarlier{key, *tail.earlier}));
  out << "earlier page messages=" << earlier.messages.size() << " ms=" << ms_since(asked_at) << '\n';

  std::vector<std::string> ids;
  for (auto m = earlier.messages.rbegin(); m != earlier.messages.rend() && ids.size() < count; ++m)
    ids.push_back(m->header.id);
  const auto start_epoch = epoch_ms_now();
  ORVEL_TRY_ASSIGN(auto hydrated, hydrate_all(link, key, ids, deadline));
  out << hydrate_line(ids.size(), hydrated.times, hydrated.failed, start_epoch) << '\n';
  return {};
}

Outcome preview_timing(Link& link, Words words) {
  if (words.size() < 2) return Err(std::string(kUsage));
  const std::string& id = words[1];
  ORVEL_TRY_ASSIGN(auto directory, link.directory());
  const bool imap = std::any_of(directory.accounts.begin(), directory.accounts.end(), [&](const auto& a) {
    return a.info.id == id && (a.info.kind == "imap" || a.info.kind == "microsoft");
  });
  if (!imap) return Err(std::string("expected an IMAP account id"));
  const auto options = words.subspan(2);
  const bool cancel = options.size() == 1 && options[0] == "--cancel";
  if (!options.empty() && !cancel) return Err(std::string("expected --cancel or no options"));

  ORVEL_TRY(link.ask_id(cmd::VisibleScope{id, "@inboxes"}));
  ORVEL_TRY(link.ask_id(cmd::NetworkChanged{NetworkPath::Unmetered}));
  if (cancel) ORVEL_TRY(link.ask_id(cmd::NetworkChanged{NetworkPath::Metered}));

  const Instant deadline = Clock::now() + kPreviewLimit;
  for (;;) {
    ORVEL_TRY_ASSIGN(auto now, link.directory());
    const auto it = std::find_if(now.accounts.begin(), now.accounts.end(),
                                 [&](const auto& a) { return a.info.id == id; });
    if (it == now.accounts.end()) return Err(std::string("account disappeared"));
    if (!it->prefetch.active) {
      link.out() << prefetch_line(it->prefetch) << '\n';
      return {};
    }
    auto event = link.next(deadline);
    if (!event || event->is_stopped()) return Err(std::string("preview lane timed out"));
  }
}

Outcome read_close_check(Link& link, Words words) {
  if (words.size() != 3) return Err(std::string(kUsage));
  const list::Key key{words[1], words[2]};
  ORVEL_TRY_ASSIGN(auto directory, link.directory());
  const auto query = default_query(orvel_core::views::PresetId::Column);
  const cmd::Open open{key, query, directory.revision};

  ORVEL_TRY_ASSIGN(auto first, link.ask_id(open));
  // The first open marks an unread conversation read, which moves the
  // revision: the second carries the one current after it, or it is stale.
  ORVEL_TRY_ASSIGN(auto after, link.directory());
  cmd::Open again = open;
  again.revision = after.revision;
  ORVEL_TRY_ASSIGN(auto second, link.ask_id(std::move(again)));
  auto* opened = std::get_if<Answer::Opened>(&second.second.v);
  if (opened == nullptr) return Err(std::string("invalid open reply"));
  rd::ReaderPage page = std::move(opened->reader);

  ORVEL_TRY_ASSIGN(auto stale, link.ask_id(cmd::CloseReaderFor{first.first}));
  if (!std::holds_alternative<Answer::NoChange>(stale.second.v))
    return Err(std::string("stale close accepted"));

  const Instant deadline = Clock::now() + kReopenLimit;
  while (page.ready < page.total) {
    if (page.ready + page.failed >= page.total) return Err(std::string("member unavailable"));
    auto event = link.next(deadline);
    if (!event || event->is_stopped()) return Err(std::string("new open did not finish"));
    bool reread = std::holds_alternative<Event::Missed>(event->v);
    if (auto* notice = std::get_if<Event::Notice>(&event->v)) {
      auto* changed = std::get_if<Notice::Changed>(&notice->notice.v);
      reread = changed != nullptr && changed->reader;
    }
    if (!reread) continue;
    ORVEL_TRY_ASSIGN(page, timing_page(link, cmd::Reader{key, std::nullopt}));
  }

  const std::string not_consumed = "close did not consume the current open";
  ORVEL_TRY_ASSIGN(auto matched, link.ask_id(cmd::CloseReaderFor{second.first}));
  if (!std::holds_alternative<Answer::Configured>(matched.second.v)) return Err(not_consumed);
  ORVEL_TRY_ASSIGN(auto repeated, link.ask_id(cmd::CloseReaderFor{second.first}));
  if (!std::holds_alternative<Answer::NoChange>(repeated.second.v)) return Err(not_consumed);
  link.out() << "same_key=true stale_close_ignored=true readable=" << page.ready
             << " total=" << page.total << " matched_close=true repeated_close_ignored=true\n";
  return {};
}

}  // namespace orvelctl::engine
