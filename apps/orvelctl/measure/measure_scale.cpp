#include <algorithm>
#include <array>
#include <ostream>
#include <vector>

#include "orvel_api/command/mail_actions.hpp"
#include "orvel_api/command/reading.hpp"
#include "orvelctl/engine_client.hpp"
#include "orvelctl/measure/measure.hpp"
#include "orvelctl/words.hpp"

namespace orvelctl::engine {

namespace cmd = orvel_api::command;
namespace list = orvel_api::list;
using orvel_api::answer::Answer;
using orvel_core::Err;
using orvel_core::mailbox::MailScope;
using std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kScalePageRows = 50;
constexpr std::uint64_t kDefaultLaterPages = 40;
constexpr std::size_t kReaderRuns = 10;
constexpr std::uint64_t kSearchPages = 20;

// The searches a person types most, one naming a sender the scale fixture writes.
constexpr std::array<std::string_view, 5> kScaleSearches = {
    "project", "taxes review", "from:person0.0@people.scale.example", "is:unread project", "\xE6\x9D\xB1\xE4\xBA\xAC"};

struct TimedPage {
  list::ListPage page;
  double ms = 0;
};

orvel_core::Result<TimedPage, std::string> scope_page(Link& link, const std::string& scope,
                                                      std::optional<std::string> after) {
  list::ViewQuery q;
  q.preset = orvel_core::views::PresetId::Column;
  q.route.scope = MailScope::Mailbox{scope};
  q.after = std::move(after);
  q.limit = kScalePageRows;
  const Instant t0 = steady_clock::now();
  auto reply = link.ask_id(cmd::View{std::move(q)});
  if (!reply) return Err(std::move(reply).error());
  const double ms = measure::ms_since(t0);
  auto* page = std::get_if<Answer::View>(&reply->second.v);
  if (page == nullptr) return Err(std::string("bad view"));
  return TimedPage{std::move(page->value), ms};
}

// The custom label holding the most conversations; the last of equals wins.
std::string largest_label(const orvel_api::accounts::DirectoryPage& directory) {
  std::string id;
  std::optional<std::uint64_t> most;
  for (const auto& box : directory.boxes) {
    if (box.role != "custom") continue;
    if (!most || box.count.total >= *most) {
      most = box.count.total;
      id = box.id;
    }
  }
  return id;
}

Outcome page_through(Link& link, Words words, const std::string& scope, const std::string& largest) {
  ORVEL_TRY_ASSIGN(TimedPage first, scope_page(link, scope, std::nullopt));
  std::uint64_t walked = first.page.rows.size();
  std::uint64_t limit = kDefaultLaterPages;
  if (auto word = opt(words, "--pages")) {
    ORVEL_TRY_ASSIGN(limit, words::parse_u64(*word));
  }
  std::vector<double> later;
  std::optional<std::string> cursor = first.page.next;
  while (cursor && later.size() < limit) {
    ORVEL_TRY_ASSIGN(TimedPage next, scope_page(link, scope, cursor));
    later.push_back(next.ms);
    walked += next.page.rows.size();
    cursor = next.page.next;
  }
  std::sort(later.begin(), later.end());
  const double p50 = later.empty() ? 0.0 : later[later.size() / 2];
  const double max = later.empty() ? 0.0 : later.back();
  link.out() << "list scope=" << (scope == largest ? std::string("(largest label)") : scope)
             << " total=" << first.page.rows_total << " first_page_ms=" << measure::fixed(first.ms, 1)
             << " later_pages=" << later.size() << " p50_ms=" << measure::fixed(p50, 1)
             << " max_ms=" << measure::fixed(max, 1) << " rows_walked=" << walked << "\n";
  return {};
}

Outcome time_reader(Link& link, std::string_view label, const list::Key& key) {
  std::uint64_t messages = 0;
  std::vector<double> runs;
  for (std::size_t i = 0; i < kReaderRuns; ++i) {
    const Instant t0 = steady_clock::now();
    auto reply = link.ask_id(cmd::Reader{key, std::nullopt});
    if (!reply) return Err(std::move(reply).error());
    if (const auto* page = std::get_if<Answer::Reader>(&reply->second.v)) messages = page->value.total;
    runs.push_back(measure::ms_since(t0));
  }
  std::sort(runs.begin(), runs.end());
  link.out() << "reader " << label << " messages=" << messages << " p50_ms=" << measure::fixed(runs[5], 1)
             << " max_ms=" << measure::fixed(runs[9], 1) << "\n";
  return {};
}

orvel_core::Result<std::pair<list::SearchPage, double>, std::string> search_page(Link& link, std::string_view text,
                                                                                 std::optional<std::string> after) {
  const Instant t0 = steady_clock::now();
  auto reply = link.ask_id(cmd::SearchMail{std::string(text), "@live", kScalePageRows, std::move(after)});
  if (!reply) return Err(std::move(reply).error());
  const double ms = measure::ms_since(t0);
  auto* page = std::get_if<Answer::SearchPage>(&reply->second.v);
  if (page == nullptr) return Err(std::string("bad search"));
  return std::pair<list::SearchPage, double>(std::move(page->value), ms);
}

Outcome time_search(Link& link, std::string_view text) {
  ORVEL_TRY_ASSIGN(auto first, search_page(link, text, std::nullopt));
  std::uint64_t fetched = 1;
  double last_ms = 0;
  std::optional<std::string> cursor = first.first.next;
  while (cursor && fetched < kSearchPages) {
    ORVEL_TRY_ASSIGN(auto next, search_page(link, text, cursor));
    last_ms = next.second;
    ++fetched;
    cursor = next.first.next;
  }
  link.out() << "search " << words::in_quotes(text) << " total=" << first.first.total << (first.first.more ? "+" : "")
             << " first_page_ms=" << measure::fixed(first.second, 1) << " page_" << fetched
             << "_ms=" << measure::fixed(last_ms, 1) << " indexing=" << first.first.indexing << "\n";
  return {};
}

// Archives the newest inbox conversation and undoes it at once, so that a
// finished run leaves the mailbox as it was.
Outcome archive_and_undo(Link& link) {
  ORVEL_TRY_ASSIGN(TimedPage inbox, scope_page(link, "@inboxes", std::nullopt));
  const auto key = measure::first_thread(inbox.page);
  if (!key) return Err(std::string("no inbox rows"));
  ORVEL_TRY_ASSIGN(const auto directory, link.directory());
  Instant t0 = steady_clock::now();
  auto archived = link.ask_id(
      cmd::SubmitMail{*key, "@inboxes", directory.revision, orvel_api::mail::MailAction::Archive{}});
  if (!archived) return Err(std::move(archived).error());
  const double archive_ms = measure::ms_since(t0);
  const auto* action = std::get_if<Answer::Action>(&archived->second.v);
  if (action == nullptr) return Err("archive: " + orvel_api::answer::debug_text(archived->second));
  t0 = steady_clock::now();
  auto undone = link.ask_id(cmd::UndoMail{action->value});
  if (!undone) return Err(std::move(undone).error());
  const double undo_ms = measure::ms_since(t0);
  ORVEL_TRY_ASSIGN(const std::uint64_t rss, measure::rss_kib());
  link.out() << "archive_ms=" << measure::fixed(archive_ms, 1) << " undo_ms=" << measure::fixed(undo_ms, 1)
             << " rss_kib=" << rss << "\n";
  return {};
}

}  // namespace

Outcome scale_measure(Link& link, Words words, Instant start) {
  const double open_ms = measure::ms_since(start);
  const Instant t0 = steady_clock::now();
  auto reply = link.ask_id(cmd::Directory{});
  if (!reply) return Err(std::move(reply).error());
  const double directory_ms = measure::ms_since(t0);
  const auto* directory = std::get_if<Answer::Directory>(&reply->second.v);
  if (directory == nullptr) return Err(std::string("invalid directory reply"));
  ORVEL_TRY_ASSIGN(const std::uint64_t rss, measure::rss_kib());
  link.out() << "open_to_directory_ms=" << measure::fixed(open_ms, 1)
             << " directory_ms=" << measure::fixed(directory_ms, 1) << " boxes=" << directory->value.boxes.size()
             << " rss_kib=" << rss << "\n";

  const std::string largest = largest_label(directory->value);
  for (const std::string& scope : {std::string("@inboxes"), std::string("@live"), largest})
    ORVEL_TRY(page_through(link, words, scope, largest));

  ORVEL_TRY_ASSIGN(TimedPage live, scope_page(link, "@live", std::nullopt));
  const auto newest = measure::first_thread(live.page);
  if (!newest) return Err(std::string("no rows"));
  ORVEL_TRY(time_reader(link, "newest", *newest));
  if (auto longest = opt(words, "--long")) ORVEL_TRY(time_reader(link, "longest", list::Key("scale", *longest)));

  for (const auto text : kScaleSearches) ORVEL_TRY(time_search(link, text));
  return archive_and_undo(link);
}

Outcome scale_measure_run(Client& client, Words words) {
  ClientLink link(client);
  return scale_measure(link, words, client.started());
}

}  // namespace orvelctl::engine
