#include <ostream>
#include <thread>

#include "orvel_api/command/reading.hpp"
#include "orvel_core/json/json.hpp"
#include "orvelctl/engine_client.hpp"
#include "orvelctl/measure/measure.hpp"
#include "orvelctl/words.hpp"

namespace orvelctl::engine {

namespace cmd = orvel_api::command;
namespace list = orvel_api::list;
using orvel_api::answer::Answer;
using orvel_api::answer::Event;
using orvel_api::answer::Notice;
using orvel_api::profile::RepairProgress;
using orvel_core::Err;
using orvel_core::mailbox::MailScope;
using std::chrono::steady_clock;

namespace {

constexpr auto kWatchPass = std::chrono::milliseconds(100);
constexpr std::uint64_t kDefaultWatchS = 5;

// Whole milliseconds since the session's start.
std::uint64_t stamp(Instant start) {
  const auto d = steady_clock::now() - start;
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

orvel_core::Result<std::optional<std::uint64_t>, std::string> app_option(Words words, std::string_view name) {
  auto word = opt(words, name);
  if (!word) return std::optional<std::uint64_t>();
  ORVEL_TRY_ASSIGN(const std::uint64_t n, words::parse_u64(*word));
  return std::optional<std::uint64_t>(n);
}

std::string repair_text(const orvel_api::mail::Repair& r) {
  std::string tables;
  for (const auto& t : r.tables) {
    if (!tables.empty()) tables += '+';
    tables += std::get<0>(t);
  }
  return r.kind + ":" + tables + ":precious_lost=" + (r.precious_lost ? "true" : "false") +
         ":resync=" + (r.resync ? "true" : "false");
}

// What the app's account list shows; asks the engine afresh each time.
std::string directory_summary(Link& link) {
  auto reply = link.ask_id(cmd::Directory{});
  if (!reply) return "directory error=" + words::in_quotes(reply.error());
  const auto* page = std::get_if<Answer::Directory>(&reply->second.v);
  if (page == nullptr) return "directory ?";
  const auto& d = page->value;
  const std::string failed = d.failed_sign_in ? d.failed_sign_in->kind + ":" + d.failed_sign_in->fault : "none";
  return "directory failed_sign_in=" + failed + " repairing=" + (d.repairing ? "true" : "false") +
         " damaged=" + (d.damaged ? "true" : "false") + " accounts=" + std::to_string(d.accounts.size()) +
         " conversations=" + std::to_string(d.inbox.total) +
         " repaired=" + (d.repaired ? repair_text(*d.repaired) : std::string("None"));
}

std::string progress_text(const RepairProgress& p) {
  if (std::holds_alternative<RepairProgress::Repairing>(p.v)) return "repair=repairing";
  if (const auto* refused = std::get_if<RepairProgress::Refused>(&p.v)) return "repair=refused kind=" + refused->kind;
  const auto& r = std::get<RepairProgress::Repaired>(p.v).value;
  return "repair=repaired kind=" + r.kind + " tables=" + std::to_string(r.tables.size()) +
         " precious_lost=" + (r.precious_lost ? "true" : "false");
}

// Prints what the subscription holds now; never waits.
void drain_repair(Link& link, Instant start, RepairReceiver& repair) {
  for (;;) {
    auto value = repair.try_recv();
    if (!value) return;
    link.out() << "t=" << stamp(start) << " " << progress_text(*value) << "\n";
  }
}

std::optional<std::string> inbox_scope(Link& link) {
  auto reply = link.ask_id(cmd::Directory{});
  if (!reply) return std::nullopt;
  const auto* page = std::get_if<Answer::Directory>(&reply->second.v);
  if (page == nullptr) return std::nullopt;
  for (const auto& box : page->value.boxes)
    if (box.role == "inbox") return box.id;
  return std::nullopt;
}

// The inbox view and its first conversation, as the app opens them.
void open_inbox(Link& link, Instant start) {
  list::ViewQuery q;
  q.preset = orvel_core::views::PresetId::Column;
  if (auto scope = inbox_scope(link)) q.route.scope = MailScope::Mailbox{std::move(*scope)};
  q.limit = 64;
  auto view = link.ask_id(cmd::View{std::move(q)});
  if (!view) {
    link.out() << "t=" << stamp(start) << " view error=" << words::in_quotes(view.error()) << "\n";
    return;
  }
  const auto* page = std::get_if<Answer::View>(&view->second.v);
  if (page == nullptr) return;
  link.out() << "t=" << stamp(start) << " view rows=" << page->value.rows.size()
             << " conversations=" << page->value.count.total << "\n";
  const auto key = measure::first_thread(page->value);
  if (!key) return;
  auto reader = link.ask_id(cmd::Reader{*key, std::nullopt});
  if (!reader) {
    link.out() << "t=" << stamp(start) << " reader error=" << words::in_quotes(reader.error()) << "\n";
    return;
  }
  if (const auto* r = std::get_if<Answer::Reader>(&reader->second.v))
    link.out() << "t=" << stamp(start) << " reader messages=" << r->value.messages.size() << "\n";
}

}  // namespace

Outcome app_launch(Link& link, Words words, Instant start, std::optional<RepairReceiver> held,
                   const std::function<RepairReceiver()>& subscribe) {
  ORVEL_TRY_ASSIGN(const auto subscribe_after, app_option(words, "--subscribe-after-ms"));
  if (subscribe_after) {
    std::this_thread::sleep_for(std::chrono::milliseconds(*subscribe_after));
    link.out() << "t=" << stamp(start) << " subscribing\n";
  }
  RepairReceiver repair = held ? std::move(*held) : subscribe();
  link.out() << "t=" << stamp(start) << " " << directory_summary(link) << "\n";
  open_inbox(link, start);

  ORVEL_TRY_ASSIGN(const auto watch_s, app_option(words, "--watch-s"));
  const Instant now = steady_clock::now();
  const std::uint64_t seconds = watch_s.value_or(kDefaultWatchS);
  const auto longest = std::chrono::duration_cast<std::chrono::seconds>(Instant::max() - now).count();
  const Instant end =
      seconds >= static_cast<std::uint64_t>(longest) ? Instant::max() : now + std::chrono::seconds(seconds);
  while (steady_clock::now() < end) {
    const Instant at = steady_clock::now();
    auto event = link.next(end - at < kWatchPass ? end : at + kWatchPass);
    drain_repair(link, start, repair);
    if (!event) continue;
    if (const auto* n = std::get_if<Event::Notice>(&event->v)) {
      const auto* changed = std::get_if<Notice::Changed>(&n->notice.v);
      if (changed != nullptr && changed->directory)
        link.out() << "t=" << stamp(start) << " notice " << directory_summary(link) << "\n";
      continue;
    }
    if (const auto* failed = std::get_if<Event::Failed>(&event->v)) {
      link.out() << "t=" << stamp(start) << " stopped fault=" << orvel_core::json::debug_text(failed->fault) << "\n";
      break;
    }
  }
  drain_repair(link, start, repair);
  link.out() << "t=" << stamp(start) << " end " << directory_summary(link) << "\n";
  return {};
}

Outcome app_launch_measure(Client& client, Words words) {
  ClientLink link(client);
  auto held = std::move(client.repair());
  client.repair().reset();
  return app_launch(link, words, client.started(), std::move(held),
                    [&client] { return client.engine().subscribe_repair(); });
}

}  // namespace orvelctl::engine
