// Searching on the providers' servers: the query and scope decide per
// account whether and where it runs (the Gmail API, or IMAP SEARCH in the
// chosen folders); one background task searches the accounts one after
// another within time limits and reads the found messages the profile lacks;
// the owner takes those in and answers with the found conversations.

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <set>

#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/list/search.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_engine/worker/sync/remote.hpp"
#include "orvel_engine/worker/sync/sync.hpp"
#include "orvel_engine/worker/views/views.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_store/projection/cards.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/reading/reader_reads.hpp"
#include "orvel_store/search.hpp"
#include "source_gmail/http/admission.hpp"

namespace orvel_engine::worker {

namespace asio = boost::asio;
using orvel_api::answer::Answer;
using orvel_core::Err;
using orvel_core::Result;
using orvel_source::RemoteQuery;
using orvel_source::SourceError;

namespace server_search {

constexpr std::size_t kQueryBytes = 2048;
constexpr std::uint64_t kMostHits = 200;
constexpr std::chrono::seconds kWholeSearch{30};
constexpr std::chrono::seconds kOneAccount{20};
// What the person waits for goes first.
constexpr std::uint8_t kForegroundLane = 0;

// One account to search: where, and its own copy of the query.
struct Planned {
  std::string account;
  Remote remote;
  std::vector<std::optional<std::string>> boxes;  // none: the whole account
  RemoteQuery query;
};

bool word_in(std::string_view text, std::string_view word) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string wanted(word);
  std::transform(wanted.begin(), wanted.end(), wanted.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find(wanted) != std::string::npos;
}

// A term written with a leading minus.
bool negated_term(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool starts = i == 0 || text[i - 1] == ' ' || text[i - 1] == '\t';
    if (starts && text[i] == '-' && i + 1 < text.size() && text[i + 1] != ' ' && text[i + 1] != '\t') return true;
  }
  return false;
}

// The mailboxes of `account` that a scope searches; `gmail` for a Gmail
// account reached over IMAP, whose labels repeat the messages of its
// archive ("All Mail").
std::vector<std::string> table_boxes(const std::vector<orvel_api::mail::BoxInfo>& boxes, const std::string& account,
                                     std::string_view scope, bool gmail) {
  auto roles_of = [&](auto take) {
    std::vector<std::string> out;
    for (const auto& b : boxes)
      if (b.account == account && take(b.role)) out.push_back(b.id);
    return out;
  };
  auto is = [](std::initializer_list<std::string_view> roles) {
    return [roles](const std::string& role) { return std::find(roles.begin(), roles.end(), role) != roles.end(); };
  };
  if (scope == "@everywhere" || scope.starts_with("@account:")) {
    if (gmail) return roles_of(is({"archive", "junk", "trash"}));
    return roles_of([](const std::string&) { return true; });
  }
  if (scope == "@live") {
    if (gmail) return roles_of(is({"archive"}));
    return roles_of([](const std::string& role) { return role != "junk" && role != "trash"; });
  }
  if (scope == "@starred") return roles_of([](const std::string& role) { return role != "junk" && role != "trash"; });
  if (scope == "@inboxes" || scope == "@inbox") return roles_of(is({"inbox"}));
  if (scope == "@sent") return roles_of(is({"sent"}));
  if (scope == "@spam" || scope == "@junk") return roles_of(is({"junk"}));
  if (scope == "@trash") return roles_of(is({"trash"}));
  if (scope == "@drafts") return roles_of(is({"drafts"}));
  for (const auto& b : boxes)
    if (b.account == account && b.id == scope) return {b.id};
  return {};
}

bool skips_mailbox(const SourceError& error) {
  if (std::holds_alternative<SourceError::Unsupported>(error.v) || std::holds_alternative<SourceError::Gone>(error.v))
    return true;
  return false;
}

// One account's search: the ids found in each mailbox, then the messages
// the profile does not hold read from the server.
asio::awaitable<Result<AccountHits, Fault>> search_account(std::shared_ptr<SourceOpener> opener, Planned entry,
                                                           std::filesystem::path profile) {
  auto opening = opener->source(entry.remote, profile);
  auto opened = co_await std::move(opening);
  if (!opened) co_return Err(std::move(opened).error());
  auto& source = **opened;
  AccountHits hits;
  std::set<std::string, std::less<>> seen;
  bool any = false;
  std::optional<Fault> failed;
  for (const auto& box : entry.boxes) {
    RemoteQuery query = entry.query;
    query.folder = box;
    auto searching = source.search(std::move(query));
    auto page = co_await std::move(searching);
    if (!page) {
      if (skips_mailbox(page.error())) {
        hits.partial = true;
        continue;
      }
      failed = Fault::from(page.error());
      break;
    }
    any = true;
    if (!page->complete) hits.partial = true;
    for (auto& id : page->ids)
      if (seen.insert(id).second) hits.ids.push_back(std::move(id));
  }
  if (!failed && !any) failed = Fault(Fault::Invalid{});
  if (!failed) {
    std::vector<std::string> unknown;
    auto own = orvel_store::Store::open(profile, false);
    if (!own) {
      failed = orvel_store::to_fault(own.error());
    } else {
      for (const auto& id : hits.ids) {
        auto known = own->reader_reads().entry_conversation(entry.account, id);
        if (!known) {
          failed = orvel_store::to_fault(known.error());
          break;
        }
        if (!*known) unknown.push_back(id);
      }
    }
    const std::uint64_t limit = entry.query.limit;
    if (!failed && unknown.size() > limit) {
      hits.partial = true;
      unknown.resize(limit);
    }
    for (std::size_t i = 0; !failed && i < unknown.size(); ++i) {
      auto reading = source.reread(unknown[i]);
      auto read = co_await std::move(reading);
      if (read) {
        hits.fetched.emplace_back(unknown[i], std::move(*read));
      } else if (!std::holds_alternative<SourceError::Gone>(read.error().v)) {
        failed = Fault::from(read.error());
      }
    }
  }
  auto closing = source.close();
  (void)co_await std::move(closing);
  if (failed) co_return Err(std::move(*failed));
  co_return hits;
}

asio::awaitable<Done> search_job(std::shared_ptr<SourceOpener> opener, std::vector<Planned> entries,
                                 std::filesystem::path profile, std::uint64_t request,
                                 std::vector<std::pair<std::string, std::string>> skipped, Sync::SearchClock clock) {
  using namespace asio::experimental::awaitable_operators;
  using Clock = std::chrono::steady_clock;
  const auto deadline = clock() + kWholeSearch;
  Done::ServerSearch done{request, {}, std::move(skipped)};
  auto ex = co_await asio::this_coro::executor;
  for (auto& entry : entries) {
    const auto now = clock();
    if (now >= deadline) {
      done.skipped.emplace_back(entry.account, "searchDeadline");
      continue;
    }
    std::string account = entry.account;
    asio::steady_timer limit(ex, std::min<Clock::duration>(kOneAccount, deadline - now));
    auto work = search_account(opener, std::move(entry), profile);
    auto lane = source_gmail::http::Lane::make(kForegroundLane).run(std::move(work));
    auto waiting = limit.async_wait(asio::use_awaitable);
    auto either = std::move(lane) || std::move(waiting);
    auto raced = co_await std::move(either);
    Result<AccountHits, Fault> got = Err(Fault(Fault::Offline{}));
    if (raced.index() == 0) got = std::move(std::get<0>(raced));
    done.results.emplace_back(std::move(account), std::move(got));
  }
  co_return Done(std::move(done));
}

}  // namespace server_search

Result<void, Fault> Sync::search_server(std::uint64_t id, const std::string& text, const std::string& scope,
                                        std::uint64_t limit) {
  if (text.size() > server_search::kQueryBytes) return Err(Fault(Fault::Invalid{}));
  limit = std::clamp<std::uint64_t>(limit, 1, server_search::kMostHits);
  const auto now = orvel_core::time::LocalClock::now();
  const auto parsed = orvel_store::search::parse(text, now.now_ms, now.offset_ms(now.now_ms));
  auto catalog = owner_.store().read_model().catalog();
  if (!catalog) return Err(orvel_store::to_fault(catalog.error()));
  auto imap = owner_.store().account_book().imap_accounts();
  if (!imap) return Err(orvel_store::to_fault(imap.error()));
  std::map<std::string, std::string, std::less<>> capabilities;
  for (const auto& a : *imap) capabilities.emplace(a.a, a.server_caps);

  // The scope: one account, every account, or the account of one mailbox.
  std::optional<std::string> only;
  bool everywhere = scope == "@everywhere";
  bool one_box = false;
  constexpr std::string_view kAccountScope = "@account:";
  if (scope.starts_with(kAccountScope)) {
    only = scope.substr(kAccountScope.size());
    everywhere = true;
  } else if (!scope.starts_with("@")) {
    for (const auto& box : catalog->boxes)
      if (box.id == scope) {
        only = box.account;
        one_box = true;
      }
  }

  // The query every account gets a copy of.
  const auto& f = parsed.filters;
  RemoteQuery base;
  base.before = f.before;
  base.after = f.after;
  base.unread = f.unread;
  base.starred = f.starred;
  base.text = text;
  for (const auto& w : parsed.words) base.words.push_back(w.text);
  base.from = f.from;
  base.to = f.to;
  base.subject = f.subject;
  base.limit = limit;
  base.spam_and_trash = scope != "@inboxes" && scope != "@live";
  base.box_only = one_box;
  const bool not_on_servers = f.waiting.has_value();
  const bool not_over_imap = f.attachment.value_or(false) || !f.filenames.empty() || !f.mailboxes.empty() ||
                             server_search::negated_term(text);

  std::vector<std::pair<std::string, std::string>> skipped;
  std::vector<server_search::Planned> entries;
  for (const auto& account : catalog->accounts) {
    if (only && account.id != *only) continue;
    auto caps = capabilities.find(account.id);
    const bool over_imap = caps != capabilities.end();
    if (!over_imap && account.kind != "google") {
      skipped.emplace_back(account.id, "noProviderSearch");
      continue;
    }
    if (not_on_servers || (over_imap && not_over_imap)) {
      skipped.emplace_back(account.id, "filterNotOnServer");
      continue;
    }
    RemoteQuery query = base;
    std::vector<std::optional<std::string>> boxes;
    if (!over_imap && (everywhere || scope == "@live")) {
      boxes.emplace_back();
    } else if (!over_imap && scope == "@starred") {
      boxes.emplace_back();
      query.text = "is:starred " + text;
    } else {
      bool gmail = false;
      if (over_imap && server_search::word_in(caps->second, "X-GM-EXT-1")) {
        gmail = std::any_of(catalog->boxes.begin(), catalog->boxes.end(), [&](const auto& b) {
          return b.account == account.id && b.role == "archive" && !b.assigned;
        });
      }
      for (auto& b : server_search::table_boxes(catalog->boxes, account.id, scope, gmail)) boxes.emplace_back(b);
      if (over_imap && scope == "@starred") query.starred = true;
    }
    if (boxes.empty()) {
      skipped.emplace_back(account.id, "noMatchingMailbox");
      continue;
    }
    auto where = remote(account.id);
    if (!where) {
      skipped.emplace_back(account.id, where.error().message());
      continue;
    }
    entries.push_back(
        server_search::Planned{account.id, std::move(*where), std::move(boxes), std::move(query)});
  }

  auto* rt = orvel_core::task::Runtime::current();
  if (!rt) return Err(Fault(Fault::Closed{}));
  owner_.jobs().spawn(rt->executor(), server_search::search_job(runs_.opener(), std::move(entries), owner_.profile(),
                                                                id, std::move(skipped), search_clock_));
  needs_.views().search_started();
  return {};
}

void Sync::finish_server_search(Done::ServerSearch& done) {
  needs_.views().search_ended();
  orvel_api::list::ServerSearch answer;
  answer.ran = !done.results.empty();
  answer.not_searched = std::move(done.skipped);
  std::set<std::pair<std::string, std::string>> found;
  std::vector<std::string> changed_accounts;
  auto failed = [&](const orvel_store::Error& e) {
    owner_.reply(done.request, Outcome(Err(orvel_store::to_fault(e))));
  };
  for (auto& [account, result] : done.results) {
    if (!result) {
      answer.not_searched.emplace_back(account, result.error().message());
      continue;
    }
    // A message that came by sync meanwhile is not taken in twice.
    std::vector<orvel_source::Change> changes;
    for (auto& [id, read] : result->fetched) {
      auto known = owner_.store().reader_reads().entry_conversation(account, id);
      if (!known) return failed(known.error());
      if (*known) continue;
      for (auto& c : read) changes.push_back(std::move(c));
    }
    if (!changes.empty()) {
      if (auto r = owner_.store().intake().ingest_target(account, changes); !r)
        return failed(r.error());
      changed_accounts.push_back(account);
    }
    for (const auto& id : result->ids) {
      auto known = owner_.store().reader_reads().entry_conversation(account, id);
      if (!known) return failed(known.error());
      if (!*known) continue;
      found.emplace(account, **known);
      answer.messages.emplace_back(account, id);
    }
    if (result->partial) answer.partial.push_back(account);
    answer.searched.push_back(account);
  }
  if (!changed_accounts.empty()) {
    if (auto r = owner_.changed(changed_accounts, {}, Changed{.directory = true, .list = true, .reader = true}); !r) {
      owner_.reply(done.request, Outcome(Err(std::move(r).error())));
      return;
    }
  }
  std::vector<orvel_store::search::Hit> hits;
  hits.reserve(found.size());
  for (const auto& [account, conversation] : found) hits.push_back(orvel_store::search::Hit{account, conversation});
  auto rows = orvel_engine::list::hit_rows(owner_.store(), hits);
  if (!rows) {
    owner_.reply(done.request, Outcome(Err(std::move(rows).error())));
    return;
  }
  std::stable_sort(rows->begin(), rows->end(),
                   [](const auto& a, const auto& b) { return a.facts.date > b.facts.date; });
  for (auto& row : *rows) {
    orvel_api::list::SearchHit hit;
    hit.row = std::move(row);
    hit.server = true;
    answer.hits.push_back(std::move(hit));
  }
  owner_.reply(done.request, Outcome(Answer(Answer::ServerSearch{std::move(answer)})));
}

}  // namespace orvel_engine::worker
