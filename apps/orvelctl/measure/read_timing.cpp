#include "orvelctl/measure/read_timing.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <ostream>

#include "orvel_api/command/reading.hpp"
#include "orvel_store/reading/reader_reads.hpp"
#include "orvel_store/store.hpp"
#include "orvelctl/engine_client.hpp"
#include "orvelctl/measure/timing_commands.hpp"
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
using Clock = std::chrono::steady_clock;

namespace google {

namespace {

using words::has_word;

// The conversation a pass opens; none when the account has no such one.
orvel_core::Result<std::optional<std::string>, std::string> target_of(
    const std::filesystem::path& profile, const std::string& account, bool uncached) {
  auto store = orvel_store::Store::open(profile, false);
  if (!store) return Err(store.error().message());
  auto target = store->reader_reads().reading_target(account, uncached);
  if (!target) return Err(target.error().message());
  return std::move(*target);
}

// Whether `event` asks for the conversation's page to be read again.
bool reread(const Event& event, const list::Key& key) {
  if (std::holds_alternative<Event::Missed>(event.v)) return true;
  const auto* notice = std::get_if<Event::Notice>(&event.v);
  if (notice == nullptr) return false;
  const auto* changed = std::get_if<Notice::Changed>(&notice->notice.v);
  return changed != nullptr && changed->reader &&
         std::find(changed->threads.begin(), changed->threads.end(), key) != changed->threads.end();
}

}  // namespace

std::string ms_text(Clock::duration d) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.3f", std::chrono::duration<double, std::milli>(d).count());
  return buf;
}

Outcome timed_open(Link& link, const std::filesystem::path& profile, std::string_view name,
                   Words options, Instant started) {
  const bool uncached = has_word(options, "--uncached"), pair = has_word(options, "--pair"),
             offline = has_word(options, "--offline"), backfill = has_word(options, "--during-backfill");
  if (offline && backfill) return Err(std::string("--offline cannot be combined with --during-backfill"));
  ORVEL_TRY_ASSIGN(auto directory, link.directory());
  const auto* account = find_account(directory, name);
  if (account == nullptr) return Err(std::string("unknown account"));
  if (account->info.kind != "google") return Err(std::string("read-timing requires a Google account"));
  const std::string id = account->info.id;
  const Instant deadline = Clock::now() + kReadTimingLimit;
  if (offline) ORVEL_TRY(link.ask_id(cmd::NetworkChanged{NetworkPath::Offline}));
  if (backfill) ORVEL_TRY(backfill_started(link, id, deadline));
  if (pair && (!uncached || offline)) return Err(std::string("--pair requires online --uncached"));

  std::ostream& out = link.out();
  const int passes = pair ? 2 : 1;
  std::uint64_t revision = directory.revision;
  for (int pass = 0; pass < passes; ++pass) {
    ORVEL_TRY_ASSIGN(auto target, target_of(profile, id, uncached));
    if (!target) {
      out << "matching_conversations=0\n";
      return {};
    }
    // An open marks local mail read, which moves the revision an open names.
    if (pass > 0) {
      ORVEL_TRY_ASSIGN(auto now, link.directory());
      revision = now.revision;
    }
    const list::Key key{id, *target};
    const auto start = Clock::now();
    ORVEL_TRY_ASSIGN(auto opened,
                     link.ask_id(cmd::Open{key, default_query(orvel_core::views::PresetId::Column), revision}));
    auto* open = std::get_if<Answer::Opened>(&opened.second.v);
    if (open == nullptr) return Err(std::string("invalid open reply"));
    rd::ReaderPage page = std::move(open->reader);
    const std::uint64_t cached_at_open = page.ready;
    for (;;) {
      out << "readable=" << page.ready << " total=" << page.total
          << " elapsed_ms=" << ms_text(Clock::now() - start) << '\n';
      if (page.ready >= page.total || offline) break;
      if (page.ready + page.failed >= page.total && page.failure) return Err(page.failure->message());
      std::optional<Event> event;
      do {
        event = link.next(deadline);
        if (!event || event->is_stopped()) return Err(std::string("reader did not finish"));
      } while (!reread(*event, key));
      ORVEL_TRY_ASSIGN(page, timing_page(link, cmd::Reader{key, page.start}));
    }
    const auto open_time = Clock::now() - start;
    out << "cached_at_open=" << cached_at_open << " readable=" << page.ready << " total=" << page.total
        << " open_ms=" << ms_text(open_time) << '\n';
    if (pair) {
      const bool cold = pass == 0;
      out << (cold ? "cold_process_ms=" : "warm_open_ms=")
          << ms_text(cold ? Clock::now() - started : Clock::now() - start)
          << " uncached_members=" << page.total - std::min(page.total, cached_at_open) << '\n';
    }
  }
  return {};
}

}  // namespace google

Outcome timed_open_call(Call& call) {
  ClientLink link(call.client);
  return google::timed_open(link, call.profile, call.words[1], call.words.subspan(2),
                            call.client.started());
}

}  // namespace orvelctl::engine
