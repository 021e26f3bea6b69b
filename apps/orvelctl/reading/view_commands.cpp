#include "orvelctl/reading/view_commands.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ostream>

#include "orvel_api/command/reading.hpp"
#include "orvel_core/json/json.hpp"
#include "orvelctl/engine_client.hpp"
#include "orvelctl/usage.hpp"
#include "orvelctl/words.hpp"

namespace orvelctl::engine {

namespace cmd = orvel_api::command;
namespace list = orvel_api::list;
using orvel_api::answer::Answer;
using orvel_core::Err;
using orvel_core::json::debug_text;
using orvel_core::mailbox::MailScope;
using orvel_core::views::PresetId;

// ---- the link ----

Link::Asked ClientLink::ask_id(cmd::Command command) {
  return client_.ask_id(std::move(command));
}
orvel_core::Result<orvel_api::accounts::DirectoryPage, std::string> ClientLink::directory() {
  return client_.directory();
}
orvel_core::Result<std::uint64_t, orvel_api::fault::Fault> ClientLink::submit(cmd::Command command) {
  return client_.engine().submit(std::move(command));
}
std::optional<orvel_api::answer::Event> ClientLink::next(Instant deadline) {
  return client_.next(deadline);
}
std::ostream& ClientLink::out() {
  return client_.out();
}

namespace {

class NoProgress final : public ProgressWatch {
 public:
  std::optional<orvel_api::accounts::SignInProgress> waiting() override { return std::nullopt; }
};

class EngineProgress final : public ProgressWatch {
 public:
  explicit EngineProgress(orvel_core::task::BroadcastReceiver<orvel_api::accounts::SignInProgress> rx)
      : rx_(std::move(rx)) {}
  std::optional<orvel_api::accounts::SignInProgress> waiting() override {
    for (;;) {
      auto got = rx_.try_recv();
      if (got) return std::move(*got);
      // Falling behind skips what was missed; empty or closed ends the read.
      if (got.error().kind != orvel_core::task::RecvErrorKind::Lagged) return std::nullopt;
    }
  }

 private:
  orvel_core::task::BroadcastReceiver<orvel_api::accounts::SignInProgress> rx_;
};

}  // namespace

std::unique_ptr<ProgressWatch> Link::watch_sign_in() {
  return std::make_unique<NoProgress>();
}

std::unique_ptr<ProgressWatch> ClientLink::watch_sign_in() {
  return std::make_unique<EngineProgress>(client_.engine().subscribe_sign_in());
}

// ---- queries ----

list::ViewQuery default_query(PresetId preset) {
  list::ViewQuery q;
  q.preset = preset;
  q.route.scope = MailScope::Inboxes{};
  q.limit = 64;
  return q;
}

orvel_core::Result<PresetId, std::string> layout_preset(std::optional<std::string_view> word) {
  if (!word || *word == "column") return PresetId(PresetId::Column);
  if (*word == "runway") return PresetId(PresetId::Runway);
  if (*word == "editorial") return PresetId(PresetId::Editorial);
  if (*word == "shelf") return PresetId(PresetId::Shelf);
  return Err(std::string("unknown preset"));
}

MailScope scope_of(std::string_view word) {
  if (word == "inboxes") return MailScope::Inboxes{};
  if (word == "starred") return MailScope::Starred{};
  return MailScope::Mailbox{std::string(word)};
}

namespace {

bool has(Words words, std::string_view flag) {
  return std::find(words.begin(), words.end(), flag) != words.end();
}

// The preset's own static id equal to `word`, so the query holds no copy.
std::optional<orvel_domain::statics::Kept> section_of(PresetId preset, std::string_view word) {
  for (const auto& s : preset.spec().sections)
    if (s.id == word) return s.id;
  return std::nullopt;
}

const list::Summary* conversation(const list::Row& row) {
  if (const auto* t = std::get_if<list::Row::Thread>(&row.v)) return &t->value;
  if (const auto* m = std::get_if<list::Row::Member>(&row.v)) return &m->row;
  return nullptr;
}

std::string decimal(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

double elapsed_ms(Instant since) {
  const auto d = std::chrono::steady_clock::now() - since;
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d - s);
  return (static_cast<double>(s.count()) + static_cast<double>(ns.count()) / 1e9) * 1000.0;
}

std::string boolean(bool b) {
  return b ? "true" : "false";
}

}  // namespace

// ---- lines ----

std::string row_key(const list::Row& row) { return row.key(); }

std::string cursor_line(const list::ListPage& page) {
  std::optional<std::int64_t> first_date;
  for (const auto& row : page.rows) {
    if (const auto* s = conversation(row)) {
      first_date = s->facts.date;
      break;
    }
  }
  const bool heading =
      !page.rows.empty() && std::holds_alternative<list::Row::Heading>(page.rows.front().v);
  return "first_ordinal=" + std::to_string(page.first_ordinal) +
         " first_conversation=" + std::to_string(page.first_conversation) +
         " of=" + std::to_string(page.count.total) +
         " rows_total=" + std::to_string(page.rows_total) +
         " first_row_date=" + debug_text(first_date) + " first_is_heading=" + boolean(heading);
}

std::string dump_line(const list::Summary& row) {
  const auto& c = row.facts;
  std::vector<std::string> people;
  for (const auto& p : row.people)
    people.push_back(std::string(p.me ? "@me:" : "") + (p.sender ? "" : "to:") + p.name);
  return "dump id=" + debug_text(row.key.id) + " date=" + std::to_string(c.date) +
         " unread=" + boolean(c.unread) + " unread_count=" + std::to_string(c.unread_count) +
         " messages=" + std::to_string(c.messages) + " starred=" + boolean(c.starred) +
         " attachment=" + boolean(c.attachment) + " draft=" + boolean(c.draft) +
         " invite=" + boolean(c.invite) + " category=" + debug_text(c.category) +
         " basis=" + debug_text(c.basis) + " sender=" + debug_text(c.sender) +
         " lead=" + debug_text(row.lead) + " participants=" + debug_text(row.participants) +
         " people=" + debug_text(people) + " preview=" + debug_text(c.preview) +
         " arrived_at=" + debug_text(c.arrived_at);
}

void print_page(std::ostream& out, std::string_view preset_title, const list::ListPage& page,
                PageLines lines) {
  out << "preset=" << preset_title << " title=" << page.title << " rows=" << page.rows_total
      << " conversations=" << page.count.total << " unread=" << page.count.unread << '\n';
  for (const auto& s : page.sections)
    out << "section=" << s.id.view() << " total=" << s.count.total << " unread=" << s.count.unread
        << '\n';
  for (const auto& row : page.rows) {
    if (lines.rows) out << "row=" << row_key(row) << '\n';
    if (lines.dump)
      if (const auto* s = conversation(row)) out << dump_line(*s) << '\n';
    if (const auto* more = std::get_if<list::Row::More>(&row.v))
      out << "more=" << more->section.view() << " total=" << more->hidden.total
          << " unread=" << more->hidden.unread << '\n';
  }
}

void Check::take(const list::ListPage& page) {
  expected = page.count.total;
  for (const auto& row : page.rows) {
    const auto* s = conversation(row);
    if (s == nullptr) continue;
    ++threads;
    if (s->facts.date > last_date) newest_first = false;
    last_date = s->facts.date;
    auto at = std::lower_bound(keys.begin(), keys.end(), s->key);
    if (at == keys.end() || *at != s->key) keys.insert(at, s->key);
  }
}

std::string Check::line() const {
  double first = 0.0, slowest_later = 0.0, last = 0.0;
  if (!page_ms.empty()) {
    first = page_ms.front();
    last = page_ms.back();
    for (std::size_t i = 1; i < page_ms.size(); ++i) slowest_later = std::max(slowest_later, page_ms[i]);
  }
  return "check pages=" + std::to_string(page_ms.size()) + " threads=" + std::to_string(threads) +
         " unique=" + std::to_string(keys.size()) + " expected=" + std::to_string(expected) +
         " newest_first=" + boolean(newest_first) + " first_page_ms=" + decimal(first, 1) +
         " slowest_later_page_ms=" + decimal(slowest_later, 1) +
         " last_page_ms=" + decimal(last, 1);
}

// ---- commands ----

namespace {

struct Common {
  PresetId preset;
  list::ViewQuery query;
};

// --preset and --scope, which both commands read first.
orvel_core::Result<Common, std::string> common(Words options) {
  ORVEL_TRY_ASSIGN(auto preset, layout_preset(opt(options, "--preset")));
  auto query = default_query(preset);
  if (auto scope = opt(options, "--scope")) query.route.scope = scope_of(*scope);
  return Common{preset, std::move(query)};
}

orvel_core::Result<std::uint64_t, std::string> unsigned_option(Words options,
                                                               std::string_view name,
                                                               std::uint64_t fallback) {
  auto value = opt(options, name);
  if (!value) return fallback;
  return words::parse_u64(*value);
}

}  // namespace

Outcome view(Link& link, Words words) {
  const Words options = words.subspan(1);
  ORVEL_TRY_ASSIGN(auto c, common(options));
  auto& route = c.query.route;
  for (auto [name, slot] : {std::pair{"--stack", &route.stack}, std::pair{"--tab", &route.tab}}) {
    if (auto word = opt(options, name)) {
      auto id = section_of(c.preset, *word);
      if (!id) return Err(std::string("unknown section"));
      *slot = *id;
    }
  }
  if (auto word = opt(options, "--open-bundle")) {
    auto id = section_of(c.preset, *word);
    if (!id) return Err(std::string("unknown section"));
    route.open = {*id};
  }
  route.all = has(options, "--all");
  route.more = has(options, "--more");
  ORVEL_TRY_ASSIGN(c.query.limit, unsigned_option(options, "--page-size", 64));
  if (auto after = opt(options, "--after")) c.query.after = std::string(*after);
  const bool checking = has(options, "--check");
  ORVEL_TRY_ASSIGN(auto pages, unsigned_option(options, "--pages",
                                               checking ? std::numeric_limits<std::uint64_t>::max() : 1));
  const PageLines lines{has(options, "--rows"), has(options, "--dump")};
  const auto title = c.preset.spec().name.view();

  std::ostream& out = link.out();
  Check check;
  for (std::uint64_t asked = 0; asked < pages;) {
    const bool cursor = c.query.after.has_value();
    const Instant start = std::chrono::steady_clock::now();
    ORVEL_TRY_ASSIGN(auto reply, link.ask_id(cmd::View{c.query}));
    check.page_ms.push_back(elapsed_ms(start));
    ++asked;
    auto* view = std::get_if<Answer::View>(&reply.second.v);
    // Another kind of answer has no page and no cursor to go on with.
    if (view == nullptr) break;
    const auto& page = view->value;
    if (cursor) out << cursor_line(page) << '\n';
    if (checking) check.take(page);
    else print_page(out, title, page, lines);
    c.query.after = page.next;
    c.query.at_revision = page.revision;
    if (!page.next) break;
  }
  if (checking) out << check.line() << '\n';
  return {};
}

Outcome stack_preview(Link& link, Words words) {
  const std::string stack = words[1];
  const Words options = words.subspan(2);
  ORVEL_TRY_ASSIGN(auto c, common(options));
  ORVEL_TRY_ASSIGN(auto limit, unsigned_option(options, "--limit", 3));
  ORVEL_TRY_ASSIGN(auto reply, link.ask_id(cmd::StackPreview{std::move(c.query), stack, limit}));
  const auto* members = std::get_if<Answer::StackMembers>(&reply.second.v);
  if (members == nullptr) return Err(std::string("bad preview reply"));
  std::ostream& out = link.out();
  out << "total=" << members->total << " returned=" << members->members.size() << '\n';
  for (const auto& m : members->members)
    out << "account=" << m.key.account << " conversation=" << m.key.id << '\n';
  return {};
}

}  // namespace orvelctl::engine
