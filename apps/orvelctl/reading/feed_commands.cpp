#include "orvelctl/reading/feed_commands.hpp"

#include <locale.h>
#include <wctype.h>

#include <ostream>
#include <utility>

#include "orvel_api/answer/answer.hpp"
#include "orvel_api/command/reading.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_core/unicode.hpp"
#include "orvelctl/engine_client.hpp"
#include "orvelctl/usage.hpp"
#include "orvelctl/words.hpp"

namespace orvelctl::engine {

namespace {

namespace cmd = orvel_api::command;
namespace list = orvel_api::list;
namespace unicode = orvel_core::unicode;
using orvel_api::answer::Answer;
using orvel_core::Err;
using orvel_core::json::debug_text;

Outcome usage() { return Err(std::string(kUsage)); }

// Characters whose upper case is more than one character: every
// unconditional multi-character mapping of Unicode's special casing.
struct Expansion {
  char32_t c;
  std::string_view upper;
};
constexpr Expansion kExpansions[] = {
    {U'\u00DF', "SS"}, {U'\u0149', "\u02BCN"}, {U'\u01F0', "J\u030C"}, {U'\u0390', "\u0399\u0308\u0301"},
    {U'\u03B0', "\u03A5\u0308\u0301"}, {U'\u0587', "\u0535\u0552"}, {U'\u1E96', "H\u0331"},
    {U'\u1E97', "T\u0308"}, {U'\u1E98', "W\u030A"}, {U'\u1E99', "Y\u030A"}, {U'\u1E9A', "A\u02BE"},
    {U'\u1F50', "\u03A5\u0313"}, {U'\u1F52', "\u03A5\u0313\u0300"}, {U'\u1F54', "\u03A5\u0313\u0301"},
    {U'\u1F56', "\u03A5\u0313\u0342"}, {U'\u1F80', "\u1F08\u0399"}, {U'\u1F81', "\u1F09\u0399"},
    {U'\u1F82', "\u1F0A\u0399"}, {U'\u1F83', "\u1F0B\u0399"}, {U'\u1F84', "\u1F0C\u0399"},
    {U'\u1F85', "\u1F0D\u0399"}, {U'\u1F86', "\u1F0E\u0399"}, {U'\u1F87', "\u1F0F\u0399"},
    {U'\u1F88', "\u1F08\u0399"}, {U'\u1F89', "\u1F09\u0399"}, {U'\u1F8A', "\u1F0A\u0399"},
    {U'\u1F8B', "\u1F0B\u0399"}, {U'\u1F8C', "\u1F0C\u0399"}, {U'\u1F8D', "\u1F0D\u0399"},
    {U'\u1F8E', "\u1F0E\u0399"}, {U'\u1F8F', "\u1F0F\u0399"}, {U'\u1F90', "\u1F28\u0399"},
    {U'\u1F91', "\u1F29\u0399"}, {U'\u1F92', "\u1F2A\u0399"}, {U'\u1F93', "\u1F2B\u0399"},
    {U'\u1F94', "\u1F2C\u0399"}, {U'\u1F95', "\u1F2D\u0399"}, {U'\u1F96', "\u1F2E\u0399"},
    {U'\u1F97', "\u1F2F\u0399"}, {U'\u1F98', "\u1F28\u0399"}, {U'\u1F99', "\u1F29\u0399"},
    {U'\u1F9A', "\u1F2A\u0399"}, {U'\u1F9B', "\u1F2B\u0399"}, {U'\u1F9C', "\u1F2C\u0399"},
    {U'\u1F9D', "\u1F2D\u0399"}, {U'\u1F9E', "\u1F2E\u0399"}, {U'\u1F9F', "\u1F2F\u0399"},
    {U'\u1FA0', "\u1F68\u0399"}, {U'\u1FA1', "\u1F69\u0399"}, {U'\u1FA2', "\u1F6A\u0399"},
    {U'\u1FA3', "\u1F6B\u0399"}, {U'\u1FA4', "\u1F6C\u0399"}, {U'\u1FA5', "\u1F6D\u0399"},
    {U'\u1FA6', "\u1F6E\u0399"}, {U'\u1FA7', "\u1F6F\u0399"}, {U'\u1FA8', "\u1F68\u0399"},
    {U'\u1FA9', "\u1F69\u0399"}, {U'\u1FAA', "\u1F6A\u0399"}, {U'\u1FAB', "\u1F6B\u0399"},
    {U'\u1FAC', "\u1F6C\u0399"}, {U'\u1FAD', "\u1F6D\u0399"}, {U'\u1FAE', "\u1F6E\u0399"},
    {U'\u1FAF', "\u1F6F\u0399"}, {U'\u1FB2', "\u1FBA\u0399"}, {U'\u1FB3', "\u0391\u0399"},
    {U'\u1FB4', "\u0386\u0399"}, {U'\u1FB6', "\u0391\u0342"}, {U'\u1FB7', "\u0391\u0342\u0399"},
    {U'\u1FBC', "\u0391\u0399"}, {U'\u1FC2', "\u1FCA\u0399"}, {U'\u1FC3', "\u0397\u0399"},
    {U'\u1FC4', "\u0389\u0399"}, {U'\u1FC6', "\u0397\u0342"}, {U'\u1FC7', "\u0397\u0342\u0399"},
    {U'\u1FCC', "\u0397\u0399"}, {U'\u1FD2', "\u0399\u0308\u0300"}, {U'\u1FD3', "\u0399\u0308\u0301"},
    {U'\u1FD6', "\u0399\u0342"}, {U'\u1FD7', "\u0399\u0308\u0342"}, {U'\u1FE2', "\u03A5\u0308\u0300"},
    {U'\u1FE3', "\u03A5\u0308\u0301"}, {U'\u1FE4', "\u03A1\u0313"}, {U'\u1FE6', "\u03A5\u0342"},
    {U'\u1FE7', "\u03A5\u0308\u0342"}, {U'\u1FF2', "\u1FFA\u0399"}, {U'\u1FF3', "\u03A9\u0399"},
    {U'\u1FF4', "\u038F\u0399"}, {U'\u1FF6', "\u03A9\u0342"}, {U'\u1FF7', "\u03A9\u0342\u0399"},
    {U'\u1FFC', "\u03A9\u0399"}, {U'\uFB00', "FF"}, {U'\uFB01', "FI"}, {U'\uFB02', "FL"}, {U'\uFB03', "FFI"},
    {U'\uFB04', "FFL"}, {U'\uFB05', "ST"}, {U'\uFB06', "ST"}, {U'\uFB13', "\u0544\u0546"},
    {U'\uFB14', "\u0544\u0535"}, {U'\uFB15', "\u0544\u053B"}, {U'\uFB16', "\u054E\u0546"},
    {U'\uFB17', "\u0544\u053D"},
};

char32_t simple_upper(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 0x20 : c;
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (utf8 == static_cast<locale_t>(nullptr)) return c;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), utf8));
}

std::string sign_in_text(const std::optional<orvel_api::accounts::FailedSignIn>& f) {
  std::optional<std::string> text;
  if (f) text = f->kind + ":" + f->fault;
  return debug_text(text);
}

std::string trouble_text(const std::optional<orvel_api::accounts::Trouble>& t) {
  std::optional<std::string> text;
  if (t) {
    text = debug_text(t->kind) + ":";
    *text += t->reason ? std::string(t->reason->view()) : std::string("-");
  }
  return debug_text(text);
}

std::string adoption_text(const std::optional<orvel_api::accounts::ClientAdoption>& a) {
  if (!a) return "none";
  return std::string(a->trying ? "trying" : "held") + ":" + a->reason.value_or("-") + ":" +
         std::to_string(a->tries);
}

std::string grant_text(const std::optional<orvel_api::accounts::OldGrant>& g) {
  if (!g) return "none";
  return g->client.value_or("configuration-file");
}

std::string step_text(const std::optional<orvel_api::accounts::StepCheck>& s) {
  if (!s) return "none";
  if (s->in_step) return "in-step";
  return "differs:" + std::to_string(s->differences.size());
}

const char* flag(bool b) { return b ? "true" : "false"; }

void name_part(std::ostream& out, const orvel_api::mail::BoxInfo& b, bool names) {
  if (names) {
    out << "name=" << debug_text(b.name) << " leaf=" << debug_text(b.leaf);
  } else {
    out << "name_chars=" << unicode::count_chars(b.name) << " leaf_chars=" << unicode::count_chars(b.leaf);
  }
}

using words::has_word;

}  // namespace

std::string mark_of(std::string_view name) {
  if (name.empty()) return "?";
  const auto d = unicode::decode(name, 0);
  for (const auto& e : kExpansions)
    if (e.c == d.c) return std::string(e.upper);
  std::string out;
  unicode::append_utf8(out, simple_upper(d.c));
  return out;
}

void print_directory(std::ostream& out, const orvel_api::accounts::DirectoryPage& p) {
  out << "revision=" << p.revision << " disk_full=" << flag(p.disk_full) << " accounts=" << p.accounts.size()
      << " inbox=" << p.inbox.total << " unread=" << p.inbox.unread
      << " provider_inbox=" << debug_text(p.provider_inbox) << " provider_starred=" << debug_text(p.provider_starred)
      << " damaged=" << flag(p.damaged) << " repaired=" << debug_text(p.repaired)
      << " download_anyway=" << flag(p.download_anyway) << " network=" << debug_text(p.network)
      << " failed_sign_in=" << sign_in_text(p.failed_sign_in) << '\n';
  for (const auto& a : p.accounts) {
    out << a.info.id << " kind=" << a.info.kind << " mark=" << mark_of(a.info.name)
        << " flags=" << debug_text(a.rights.mark) << " filing=" << debug_text(a.rights.archive)
        << " sync=" << debug_text(a.sync) << " last_synced_ms=" << debug_text(a.last_synced_ms)
        << " backfill=" << debug_text(a.backfill) << " last_checked_ms=" << debug_text(a.last_checked_ms)
        << " repair_pending=" << a.repair.pending << " repair_active=" << flag(a.repair.active)
        << " messages=" << a.inventory.messages << " of_about=" << debug_text(a.inventory.of_about)
        << " paused=" << debug_text(a.inventory.paused) << " pending=" << a.pending_changes
        << " client=" << debug_text(a.google_client) << " trouble=" << trouble_text(a.trouble)
        << " can_send=" << flag(a.rights.can_send) << " write_rights=" << debug_text(a.write_rights)
        << " name=" << debug_text(a.info.name) << " adoption=" << adoption_text(a.client_adoption)
        << " old_grant=" << grant_text(a.old_grant) << " step=" << step_text(a.step_check)
        << " ms_registration=" << debug_text(a.microsoft_registration) << '\n';
    if (const auto& eta = a.inventory.eta) {
      out << "  eta seconds=" << eta->seconds << " messages_left=" << eta->messages_left
          << " units_left=" << eta->units_left << " measured=" << flag(eta->measured) << '\n';
    }
  }
}

void print_boxes(std::ostream& out, const orvel_api::accounts::DirectoryPage& p, bool names) {
  for (const auto& b : p.unified) {
    out << "unified scope=" << b.id << " role=" << b.role << ' ';
    name_part(out, b, names);
    out << " total=" << b.count.total << " unread=" << b.count.unread << " backfill=" << debug_text(b.backfill)
        << " provider=" << debug_text(b.provider) << " provider_unit=" << debug_text(b.provider_unit) << '\n';
  }
  for (const auto& b : p.boxes) {
    const std::string scope = !names && b.role == "custom" ? std::string("(label)") : b.id;
    out << "box account=" << b.account << " scope=" << scope << " role=" << b.role
        << " assigned=" << flag(b.assigned) << " suggested=" << debug_text(b.suggested_role)
        << " depth=" << b.depth << " parent=" << flag(b.parent.has_value()) << " hidden=" << flag(b.hidden) << ' ';
    name_part(out, b, names);
    out << " total=" << b.count.total << " unread=" << b.count.unread << " backfill=" << debug_text(b.backfill)
        << " color=" << debug_text(b.color) << " provider=" << debug_text(b.provider)
        << " provider_unit=" << debug_text(b.provider_unit) << '\n';
  }
}

void print_changes(std::ostream& out, const std::optional<list::ChangeFeed>& feed) {
  if (!feed) {
    out << "reload\n";
    return;
  }
  out << "revision=" << feed->revision << " changes=" << feed->changes.size() << " rows=" << feed->rows.size()
      << '\n';
  for (std::size_t i = 0; i < feed->rows.size() && i < 5; ++i) {
    const auto& r = feed->rows[i];
    out << "  row " << r.key.account << '/' << r.key.id << " unread=" << flag(r.facts.unread)
        << " starred=" << flag(r.facts.starred) << '\n';
  }
  for (std::size_t i = 0; i < feed->changes.size() && i < 20; ++i) {
    const auto& c = feed->changes[i];
    out << "  " << debug_text(c.kind) << ' ' << c.key.account << '/' << c.key.id
        << " date=" << debug_text(c.date_ms) << " old_date=" << debug_text(c.old_date_ms) << '\n';
  }
}

void print_arrivals(std::ostream& out, const list::ArrivalPage& page) {
  out << "arrivals=" << page.items.size() << " last=" << page.last << '\n';
  for (const auto& a : page.items)
    out << "  seq=" << a.seq << " from=" << debug_text(a.from) << " subject=" << debug_text(a.subject) << '\n';
}

void print_summaries(std::ostream& out, const std::vector<list::Summary>& rows) {
  for (const auto& r : rows)
    out << r.key.account << '/' << r.key.id << " unread=" << flag(r.facts.unread)
        << " starred=" << flag(r.facts.starred) << " messages=" << r.facts.messages << '\n';
}

void print_months(std::ostream& out,
                  const std::vector<std::tuple<std::int32_t, std::uint8_t, std::uint64_t>>& months) {
  for (std::size_t i = 0; i < months.size() && i < 24; ++i) {
    const auto& [year, month, count] = months[i];
    out << year << '-' << (month < 10 ? "0" : "") << static_cast<unsigned>(month) << ' ' << count << '\n';
  }
}

std::vector<list::Key> keys_of(std::string_view text) {
  std::vector<list::Key> keys;
  if (text.empty()) return keys;
  for (std::size_t start = 0;;) {
    const std::size_t comma = text.find(',', start);
    const std::string_view piece = text.substr(start, comma == std::string_view::npos ? text.size() - start
                                                                                      : comma - start);
    if (const std::size_t slash = piece.find('/'); slash != std::string_view::npos)
      keys.emplace_back(piece.substr(0, slash), piece.substr(slash + 1));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return keys;
}

Outcome directory(Link& link, Words words) {
  auto page = link.directory();
  if (!page) return Err(std::move(page).error());
  if (words.size() >= 2 && words[1] == "--boxes") {
    print_boxes(link.out(), *page, has_word(words, "--names"));
  } else {
    print_directory(link.out(), *page);
  }
  return {};
}

Outcome changes(Link& link, Words words) {
  if (words.size() < 2) return usage();
  const Words options = words.subspan(2);
  auto since_word = opt(options, "--since");
  if (!since_word) return Err(std::string("--since REVISION"));
  auto since = words::parse_u64(*since_word);
  if (!since) return Err(std::move(since).error());
  std::uint64_t limit = 500;
  if (auto w = opt(options, "--limit")) {
    auto n = words::parse_u64(*w);
    if (!n) return Err(std::move(n).error());
    limit = *n;
  }
  auto reply = link.ask_id(cmd::ListChanges{words[1], *since, limit});
  if (!reply) return Err(std::move(reply).error());
  auto* feed = std::get_if<Answer::Changes>(&reply->second.v);
  if (feed == nullptr) return Err(std::string("bad changes reply"));
  print_changes(link.out(), feed->value);
  return {};
}

Outcome new_mail(Link& link, Words words) {
  std::int64_t after = 0;
  if (auto w = opt(words.subspan(1), "--after")) {
    auto n = words::parse_i64(*w);
    if (!n) return Err(std::move(n).error());
    after = *n;
  }
  auto reply = link.ask_id(cmd::NewMail{after, 100, false});
  if (!reply) return Err(std::move(reply).error());
  auto* page = std::get_if<Answer::Arrivals>(&reply->second.v);
  if (page == nullptr) return Err(std::string("bad answer"));
  print_arrivals(link.out(), page->value);
  return {};
}

Outcome summaries(Link& link, Words words) {
  if (words.size() != 3) return usage();
  auto reply = link.ask_id(cmd::Summaries{words[1], keys_of(words[2])});
  if (!reply) return Err(std::move(reply).error());
  auto* rows = std::get_if<Answer::Summaries>(&reply->second.v);
  if (rows == nullptr) return Err(std::string("bad answer"));
  print_summaries(link.out(), rows->value);
  return {};
}

Outcome months(Link& link, Words words) {
  if (words.size() != 2) return usage();
  auto reply = link.ask_id(cmd::MonthCounts{words[1]});
  if (!reply) return Err(std::move(reply).error());
  auto* counts = std::get_if<Answer::MonthCounts>(&reply->second.v);
  if (counts == nullptr) return Err(std::string("bad answer"));
  print_months(link.out(), counts->value);
  return {};
}

}  // namespace orvelctl::engine
