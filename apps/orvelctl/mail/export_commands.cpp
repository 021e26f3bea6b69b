#include "orvelctl/mail/export_commands.hpp"

#include <chrono>
#include <cstdio>
#include <ostream>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "orvel_api/command/mail_actions.hpp"
#include "orvel_api/command/reading.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_text/space.hpp"
#include "orvel_text/utf8.hpp"
#include "orvelctl/engine_client.hpp"
#include "orvelctl/usage.hpp"
#include "orvelctl/words.hpp"

namespace orvelctl::engine {

namespace cmd = orvel_api::command;
namespace fs = std::filesystem;
using orvel_api::answer::Answer;
using orvel_api::list::SearchPage;
using orvel_core::Err;
using orvel_core::json::debug_text;

namespace {

using Clock = std::chrono::steady_clock;

// The probe text of the index wait: a word no mail holds, so the page is cheap.
constexpr std::string_view kIndexProbe = "zzzzqq";
constexpr std::chrono::seconds kIndexWaitLimit{600};
constexpr std::chrono::milliseconds kIndexPoll{200};

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The options of search-mail, read from the words after TEXT.
struct SearchOptions {
  std::string text;
  std::string scope = "@live";
  std::uint64_t limit = 30;
  std::uint64_t pages = 1;
  bool typing = false;
  std::uint64_t reps = 5;
  bool raw = false;
  bool keys = false;
  bool show = false;
  std::optional<std::string> sync_between;
};

bool has_flag(Words words, std::string_view flag) {
  for (const auto& w : words)
    if (w == flag) return true;
  return false;
}

orvel_core::Result<std::uint64_t, std::string> u64_option(Words words, std::string_view name,
                                                          std::uint64_t fallback) {
  auto value = opt(words, name);
  if (!value) return fallback;
  return words::parse_u64(*value);
}

orvel_core::Result<SearchOptions, std::string> search_options(Words words) {
  SearchOptions o;
  o.text = words[1];
  const Words rest = words.subspan(2);
  if (rest.size() >= 2) {
    if (auto scope = opt(rest, "--scope")) o.scope = std::string(*scope);
    ORVEL_TRY_ASSIGN(o.limit, u64_option(rest, "--limit", o.limit));
    ORVEL_TRY_ASSIGN(o.pages, u64_option(rest, "--pages", o.pages));
  }
  o.typing = has_flag(rest, "--typing");
  ORVEL_TRY_ASSIGN(o.reps, u64_option(rest, "--reps", o.reps));
  o.raw = has_flag(rest, "--raw");
  o.keys = has_flag(rest, "--keys");
  o.show = has_flag(rest, "--show");
  if (auto account = opt(rest, "--sync-between")) o.sync_between = std::string(*account);
  return o;
}

orvel_core::Result<SearchPage, std::string> ask_search(Link& link, std::string text,
                                                       const SearchOptions& o, std::uint64_t limit,
                                                       std::optional<std::string> after) {
  ORVEL_TRY_ASSIGN(auto reply,
                   link.ask_id(cmd::SearchMail{std::move(text), o.scope, limit, std::move(after)}));
  auto* page = std::get_if<Answer::SearchPage>(&reply.second.v);
  if (page == nullptr) return Err(std::string("bad search reply"));
  return std::move(page->value);
}

// The last component of `path` as text, bytes that are no text replaced.
std::string file_name_text(const fs::path& path) {
  std::string name;
  orvel_text::append_lossy_utf8(name, path.filename().native());
  return name;
}

}  // namespace

std::uint64_t whole_ms_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

void print_export(std::ostream& out, const std::vector<fs::path>& files, std::uint64_t ms) {
  std::vector<std::uint64_t> sizes;
  sizes.reserve(files.size());
  for (const auto& path : files) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    sizes.push_back(ec ? 0 : static_cast<std::uint64_t>(size));
  }
  out << "files=" << files.size() << " bytes=" << debug_text(sizes) << " ms=" << ms << '\n';
  for (const auto& path : files) out << "file=" << file_name_text(path) << '\n';
}

void print_search_page(std::ostream& out, std::uint64_t page, double ms, const SearchPage& answer) {
  std::size_t address_matches = 0;
  std::size_t body_excerpts = 0;
  for (const auto& hit : answer.hits) {
    if (!hit.matches.addresses.empty()) ++address_matches;
    if (hit.matches.body) ++body_excerpts;
  }
  std::vector<std::string> rejected;
  rejected.reserve(answer.rejected.size());
  for (const auto& r : answer.rejected) rejected.push_back(r.token + "=" + r.reason.str());
  char elapsed[64];
  std::snprintf(elapsed, sizeof elapsed, "%.1f", ms);
  out << "page=" << page << " ms=" << elapsed << " hits=" << answer.hits.size()
      << " total=" << answer.total << (answer.more ? "+" : "")
      << " next=" << (answer.next ? "true" : "false") << " top=" << answer.top << '\n';
  out << "  changed=" << (answer.changed ? "true" : "false") << " rejected=" << debug_text(rejected)
      << " address_matches=" << address_matches << " body_excerpts=" << body_excerpts << '\n';
}

void print_search_keys(std::ostream& out, const SearchPage& answer) {
  out << "ranked\t" << (answer.ranked ? "true" : "false") << '\n';
  for (const auto& e : answer.entities)
    out << "entity\t" << debug_text(e.kind) << '\t' << e.address << '\t' << e.conversations << '\t'
        << e.name << '\n';
  for (const auto& hit : answer.hits)
    out << "key\t" << hit.row.key.account << '\t' << hit.row.key.id << '\n';
}

void print_search_hits(std::ostream& out, const SearchPage& answer) {
  for (const auto& hit : answer.hits) {
    const auto& m = hit.matches;
    out << "  " << hit.row.facts.sender << " | " << hit.row.facts.subject
        << " | matched subject=" << debug_text(m.subject) << " sender=" << debug_text(m.sender)
        << " preview=" << m.preview.size() << '\n';
    for (const auto& a : m.addresses)
      out << "    address " << a.address << ' ' << debug_text(a.ranges) << '\n';
    if (m.body) out << "    body " << debug_text(m.body->text) << ' ' << debug_text(m.body->ranges) << '\n';
  }
}

std::vector<std::string> typed_prefixes(const std::string& text) {
  std::vector<std::string> prefixes;
  std::size_t end = 0;
  while (end < text.size()) {
    end += orvel_text::decode(text, end).len;
    const std::string_view prefix(text.data(), end);
    if (!orvel_text::trim_white_space(prefix).empty()) prefixes.emplace_back(prefix);
  }
  return prefixes;
}

Outcome export_messages(Link& link, Words words) {
  if (words.size() < 4) return Err(std::string(kUsage));
  std::optional<std::string> message;
  if (auto id = opt(words.subspan(4), "--message")) message = std::string(*id);
  const auto start = Clock::now();
  ORVEL_TRY_ASSIGN(auto reply,
                   link.ask_id(cmd::ExportMessages{{words[1], words[2]}, std::move(message), words[3]}));
  const auto ms = whole_ms_since(start);
  auto* files = std::get_if<Answer::Files>(&reply.second.v);
  if (files == nullptr) return Err(std::string("invalid export reply"));
  std::vector<fs::path> paths;
  paths.reserve(files->value.size());
  for (const auto& p : files->value) paths.push_back(p.value);
  print_export(link.out(), paths, ms);
  return {};
}

Outcome search_mail(Link& link, Words words) {
  if (words.size() < 2) return Err(std::string(kUsage));
  ORVEL_TRY_ASSIGN(auto o, search_options(words));
  auto& out = link.out();
  const auto start = Clock::now();

  // The index first, so that the timings measure searches, not indexing.
  ORVEL_TRY_ASSIGN(auto probe, ask_search(link, std::string(kIndexProbe), o, 1, std::nullopt));
  while (probe.indexing != 0 && Clock::now() - start <= kIndexWaitLimit) {
    std::this_thread::sleep_for(kIndexPoll);
    ORVEL_TRY_ASSIGN(probe, ask_search(link, std::string(kIndexProbe), o, 1, std::nullopt));
  }
  out << "index ready after_ms=" << whole_ms_since(start) << " backlog=" << probe.indexing << '\n';

  if (o.typing) {
    const auto prefixes = typed_prefixes(o.text);
    std::vector<double> kept;
    for (std::uint64_t rep = 0; rep < o.reps; ++rep) {
      for (const auto& prefix : prefixes) {
        const auto sent = Clock::now();
        ORVEL_TRY(ask_search(link, prefix, o, o.limit, std::nullopt));
        const double ms = ms_since(sent);
        kept.push_back(ms);
        if (o.raw) {
          char line[96];
          std::snprintf(line, sizeof line, "keystroke\t%zu\t%.3f\n",
                        orvel_text::count_chars(prefix), ms);
          out << line;
        }
      }
    }
    times(out, "keystroke", kept);
    return {};
  }

  std::uint64_t returned = 0;
  std::set<std::pair<std::string, std::string>> distinct;
  std::optional<std::string> cursor;
  for (std::uint64_t page = 0; page < o.pages; ++page) {
    const auto sent = Clock::now();
    ORVEL_TRY_ASSIGN(auto answer, ask_search(link, o.text, o, o.limit, std::move(cursor)));
    print_search_page(out, page, ms_since(sent), answer);
    returned += answer.hits.size();
    for (const auto& hit : answer.hits) distinct.emplace(hit.row.key.account, hit.row.key.id);
    if (o.keys) print_search_keys(out, answer);
    if (o.show) print_search_hits(out, answer);
    if (page == 0 && o.sync_between) ORVEL_TRY(link.ask_id(cmd::Sync{*o.sync_between}));
    if (!answer.next) break;
    cursor = std::move(answer.next);
  }
  out << "returned=" << returned << " distinct=" << distinct.size() << '\n';
  return {};
}

}  // namespace orvelctl::engine
