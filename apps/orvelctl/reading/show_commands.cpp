#include "orvelctl/reading/show_commands.hpp"

#include <algorithm>
#include <iostream>
#include <limits>
#include <map>
#include <vector>

#include "orvel_api/command/reading.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_core/unicode.hpp"
#include "orvelctl/engine_client.hpp"
#include "orvelctl/measure/timing_commands.hpp"
#include "orvelctl/words.hpp"

namespace orvelctl::engine {

namespace cmd = orvel_api::command;
namespace list = orvel_api::list;
namespace rd = orvel_api::reader;
using orvel_api::answer::Answer;
using orvel_api::answer::Event;
using orvel_core::Err;
using orvel_core::json::debug_text;
using Clock = std::chrono::steady_clock;

namespace google {

namespace {

const char* flag(bool b) {
  return b ? "true" : "false";
}

bool is_loaded(const rd::ReaderMessage& m) {
  return std::holds_alternative<rd::ContentState::Loaded>(m.content.v);
}

const rd::ReaderMessage* message_in(const rd::ReaderPage& page, const std::string& id) {
  for (const auto& m : page.messages)
    if (m.header.id == id) return &m;
  return nullptr;
}

// What the run carries from group to group.
struct Run {
  Link& link;
  const list::Key& key;
  bool safe;
  bool diagnose;
  std::ostream& err;
  std::optional<std::string> first_fault;  // of a failed hydration
};

// One group of messages of the page asked with `cursor`: loaded ones are
// printed at once, the others hydrated, re-read and printed as their
// answers arrive.
Outcome show_group(Run& run, const std::optional<std::string>& cursor,
                   const std::vector<const rd::ReaderMessage*>& group) {
  std::ostream& out = run.link.out();
  std::map<std::uint64_t, std::string> hydrations, rereads;
  for (const auto* m : group) {
    if (is_loaded(*m)) {
      emit(out, *m, run.safe, run.diagnose);
      continue;
    }
    auto id = run.link.submit(cmd::Hydrate{run.key, m->header.id});
    if (!id) return Err(id.error().message());
    hydrations.emplace(*id, m->header.id);
  }
  if (hydrations.empty()) return {};
  const Instant deadline = Clock::now() + kShowLimit;
  while (!hydrations.empty() || !rereads.empty()) {
    auto event = run.link.next(deadline);
    if (!event || event->is_stopped()) return Err(std::string("hydration did not complete"));
    const auto* reply = std::get_if<Event::Reply>(&event->v);
    if (reply == nullptr) continue;
    if (auto h = hydrations.find(reply->id); h != hydrations.end()) {
      const std::string message = std::move(h->second);
      hydrations.erase(h);
      if (!reply->result) {
        const std::string why = reply->result.error().message();
        run.err << "message unavailable: " << why << '\n';
        if (!run.first_fault) run.first_fault = why;
        continue;
      }
      auto again = run.link.submit(cmd::Reader{run.key, cursor});
      if (!again) return Err(again.error().message());
      rereads.emplace(*again, message);
      continue;
    }
    auto r = rereads.find(reply->id);
    if (r == rereads.end()) continue;
    const std::string message = std::move(r->second);
    rereads.erase(r);
    if (!reply->result) return Err(reply->result.error().message());
    const auto* page = std::get_if<Answer::Reader>(&reply->result->v);
    if (page == nullptr) return Err(std::string("invalid reader reply"));
    const auto* m = message_in(page->value, message);
    if (m == nullptr) return Err(std::string("message changed during open"));
    emit(out, *m, run.safe, run.diagnose);
  }
  return {};
}

}  // namespace

orvel_core::Result<ShowOptions, std::string> show_options(Words options) {
  ShowOptions o;
  for (std::size_t i = 0; i < options.size(); ++i) {
    if (options[i] == "--safe") {
      o.safe = true;
    } else if (options[i] == "--limit") {
      if (i + 1 == options.size()) return Err(std::string("missing limit"));
      ORVEL_TRY_ASSIGN(o.limit, orvelctl::words::parse_u64(options[++i]));
    } else {
      return Err(std::string("unknown show option"));
    }
  }
  return o;
}

orvel_core::Result<list::Key, std::string> key(Link& link, std::string_view typed) {
  ORVEL_TRY_ASSIGN(auto reply, link.ask_id(cmd::Locate{std::string(typed)}));
  auto* located = std::get_if<Answer::Located>(&reply.second.v);
  if (located == nullptr) return Err(std::string("invalid lookup reply"));
  return std::move(located->value);
}

void emit(std::ostream& out, const rd::ReaderMessage& m, bool safe, bool diagnose_http) {
  const auto& h = m.header;
  if (diagnose_http) {
    const auto cached = std::count_if(h.parts.begin(), h.parts.end(), [](const auto& p) { return p.cached; });
    out << "loaded=" << flag(is_loaded(m)) << " parts=" << h.parts.size() << " cached=" << cached << '\n';
    return;
  }
  std::string labels;
  for (const auto& box : h.mailboxes) labels += (labels.empty() ? "" : ",") + box;
  // The state's debug form is its name, a failure's with its fault.
  out << "message=" << h.id << " state=" << debug_text(m.content) << " parts=" << h.parts.size()
      << " labels=" << labels << " from_me=" << flag(m.from_me) << '\n';
  for (const auto& p : h.parts)
    out << "part=" << p.id << " mime=" << p.mime << " bytes=" << p.bytes
        << " attachment=" << flag(p.attachment) << " cached=" << flag(p.cached) << '\n';
  if (safe) return;
  for (const auto& f : h.attachments) out << "attachment=" << f.name << " cached=false\n";
  out << "display=" << h.mime.value_or("") << '\n'
      << (h.text ? orvel_core::unicode::trim_end(*h.text) : std::string_view()) << '\n';
}

Outcome show(Link& link, std::string_view typed, Words options, bool diagnose_http,
             std::ostream& err) {
  ORVEL_TRY_ASSIGN(const auto o, show_options(options));
  ORVEL_TRY_ASSIGN(const auto k, key(link, typed));
  ORVEL_TRY_ASSIGN(const auto directory, link.directory());
  const bool gmail = std::any_of(directory.accounts.begin(), directory.accounts.end(), [&](const auto& a) {
    return a.info.id == k.account && a.info.kind == "google";
  });
  if (o.limit == std::optional<std::uint64_t>(0)) return {};
  const std::uint64_t limit = o.limit.value_or(std::numeric_limits<std::uint64_t>::max());

  Run run{link, k, o.safe, diagnose_http, err, std::nullopt};
  std::ostream& out = link.out();
  std::optional<std::string> cursor;
  std::uint64_t taken = 0;
  for (bool first = true;; first = false) {
    ORVEL_TRY_ASSIGN(const auto page, timing_page(link, cmd::Reader{k, cursor}));
    if (first) {
      if (diagnose_http)
        out << "conversation_members=" << page.total << '\n';
      else if (o.safe)
        out << "conversation=" << typed << " members=" << page.total << '\n';
      else
        out << "conversation=" << typed << " subject=" << page.title << '\n';
    }
    std::vector<const rd::ReaderMessage*> chosen;
    for (const auto& m : page.messages) {
      if (chosen.size() >= limit - taken) break;
      chosen.push_back(&m);
    }
    // Gmail reads the unread first, newest first, three at a time.
    std::size_t step = 1;
    if (gmail) {
      std::stable_sort(chosen.begin(), chosen.end(), [](const auto* a, const auto* b) {
        if (a->header.unread != b->header.unread) return a->header.unread;
        return a->header.date > b->header.date;
      });
      step = 3;
    }
    for (std::size_t i = 0; i < chosen.size(); i += step) {
      const auto end = chosen.begin() + static_cast<std::ptrdiff_t>(std::min(chosen.size(), i + step));
      const std::vector<const rd::ReaderMessage*> group(chosen.begin() + static_cast<std::ptrdiff_t>(i), end);
      ORVEL_TRY(show_group(run, cursor, group));
    }
    taken += chosen.size();
    if (taken >= limit || !page.next) break;
    cursor = page.next;
  }
  if (run.first_fault) return Err(std::move(*run.first_fault));
  return {};
}

}  // namespace google

Outcome show_call(Call& call) {
  ClientLink link(call.client);
  return google::show(link, call.words[1], call.words.subspan(3), call.client.diagnose_http(),
                      std::cerr);
}

}  // namespace orvelctl::engine
