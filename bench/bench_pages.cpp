// The everyday reads on a profile of 100,000 conversations: the first page
// of a list, and a reader page of a conversation, each as a query thread
// serves it (one read transaction on a read-only store).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "folder.hpp"
#include "orvel_api/command/command.hpp"
#include "orvel_api/command/reading.hpp"
#include "orvel_core/time.hpp"
#include "orvel_engine/list/view_page.hpp"
#include "orvel_source/changes.hpp"
#include "orvel_store/intake/ingest.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_store/projection/cards.hpp"
#include "orvel_store/projection/projection.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_store/search/searcher.hpp"
#include "orvel_store/store.hpp"
#include "peers/corpus.hpp"
#include "running.hpp"
#include "source_synthetic/synthetic.hpp"

namespace {

namespace fs = std::filesystem;
using orvel_source::Change;
using orvel_source::ChangePage;

constexpr std::size_t kConversations = 100000;
constexpr std::int64_t kMonth = 30LL * 86400000;

struct Profile {
  bench::Folder folder;
  std::string account;
  std::string inbox;        // the account's inbox box
  std::string newest;       // the newest conversation
  std::string longest;      // a conversation of several hundred messages
};

// Copies of one demonstration account's threads under new ids, each copy a
// month older than the one before, until there are 100,000 conversations;
// taken in as pages with the read model off, then published once.
const Profile& profile() {
  static Profile p;
  static const bool made = [] {
    const std::int64_t now = orvel_core::time::now_ms();
    auto all = source_synthetic::accounts(7, now, 3600, 20);
    std::size_t best = 0;
    for (std::size_t i = 1; i < all.size(); ++i)
      if (all[i]->threads.size() > all[best]->threads.size()) best = i;
    const auto& source = *all[best];
    p.account = source.account.id;

    auto store = orvel_store::Store::create(p.folder.path, std::nullopt, false);
    if (!store) std::abort();
    // The tables the engine's start makes.
    using Step = orvel_store::Result<void> (orvel_store::schema::Steps::*)();
    for (Step step :
         {&orvel_store::schema::Steps::init_credentials, &orvel_store::schema::Steps::init_google,
          &orvel_store::schema::Steps::init_outbox, &orvel_store::schema::Steps::init_submissions,
          &orvel_store::schema::Steps::init_attachments, &orvel_store::schema::Steps::init_search,
          &orvel_store::schema::Steps::init_local_journal})
      if (!((*store).schema_steps().*step)()) std::abort();
    orvel_source::Discovery d;
    d.account = source.account.id;
    d.name = source.account.name;
    d.kind = "imap";
    d.identity = {source.account.owner, source.account.address};
    for (const auto& m : source.mailboxes) {
      d.collections.push_back({m.id.value, m.name, corpus::role_of(m.role)});
      if (m.role == orvel_core::model::MailboxRole::Inbox) p.inbox = m.id.value;
    }
    if (!store->intake().register_discovery(d)) std::abort();

    std::size_t made_conversations = 0;
    const std::size_t copies = (kConversations + source.threads.size() - 1) / source.threads.size();
    const std::size_t per_copy = (450 + copies - 2) / (copies - 1);
    for (std::size_t copy = 0; made_conversations < kConversations; ++copy) {
      const std::string tag = copy ? "#" + std::to_string(copy) : "";
      const std::int64_t shift = static_cast<std::int64_t>(copy) * kMonth;
      ChangePage page;
      for (const auto& t : source.threads) {
        if (made_conversations == kConversations) break;
        ++made_conversations;
        const std::string id = t.id.value + tag;
        page.changes.push_back(Change::Conversation{
            orvel_source::Conversation{id, t.subject, "People", t.date - shift, t.team}});
        const auto& messages = *t.messages;
        for (std::size_t m = 0; m < messages.size(); ++m) {
          Change c = source_synthetic::entry(t, messages[m], m + 1 == messages.size());
          auto& e = std::get<Change::Entry>(c.v).value;
          e.id += tag;
          e.conversation = id;
          e.date_ms -= shift;
          page.changes.push_back(std::move(c));
        }
        // The newest thread of the oldest copies holds a long conversation:
        // every copy adds its messages to it.
        if (copy > 0 && &t == &source.threads.front()) {
          for (std::size_t r = 0; r < per_copy; ++r) {
            Change c = source_synthetic::entry(t, messages.front(), false);
            auto& e = std::get<Change::Entry>(c.v).value;
            e.id += tag + "@long" + std::to_string(r);
            e.conversation = t.id.value;
            e.date_ms -= shift + static_cast<std::int64_t>(r) * 60000;
            page.changes.push_back(std::move(c));
          }
        }
        // One conversation of the first copy holds 20 messages, the reader
        // page the engine benchmark reads.
        if (copy == 1 && &t == &source.threads[1]) {
          for (std::size_t r = messages.size(); r < 20; ++r) {
            Change c = source_synthetic::entry(t, messages.front(), false);
            auto& e = std::get<Change::Entry>(c.v).value;
            e.id += tag + "@twenty" + std::to_string(r);
            e.conversation = id;
            e.date_ms -= shift + static_cast<std::int64_t>(r) * 60000;
            page.changes.push_back(std::move(c));
          }
        }
        if (page.changes.size() >= 2000) {
          page.end = orvel_source::PageEnd::More{std::to_string(made_conversations)};
          if (!store->intake().ingest(p.account, "bench", page)) std::abort();
          page.changes.clear();
        }
      }
      page.end = orvel_source::PageEnd::Done{std::to_string(copy)};
      if (!store->intake().ingest(p.account, "bench", page)) std::abort();
    }
    if (!store->enable_projection(3600)) std::abort();
    // The search index filled as a finished sync leaves it, so that the
    // engine's owner has nothing to index while the reads are measured.
    for (;;) {
      auto left = store->searcher().index_dirty(20000);
      if (!left) std::abort();
      if (*left == 0) break;
    }
    p.longest = source.threads.front().id.value;
    p.newest = *store->connection().query_one<std::string>(
        "SELECT id FROM scope_slot WHERE scope='@live' AND id!=?1 ORDER BY date DESC,a,id LIMIT 1",
        p.longest);
    std::fprintf(stderr, "profile of %lld conversations, %lld messages\n",
                 static_cast<long long>(*store->connection().query_one<std::int64_t>(
                     "SELECT count(*) FROM conversations")),
                 static_cast<long long>(*store->connection().query_one<std::int64_t>(
                     "SELECT count(*) FROM entries")));
    return true;
  }();
  (void)made;
  return p;
}

orvel_store::Store reader() {
  auto s = orvel_store::Store::open(profile().folder.path, false);
  if (!s) std::abort();
  return std::move(*s);
}

// The first 50 cards of a scope: 0 the unified inbox, 1 all mail, 2 the
// account's inbox box.
void BM_list_first_page(benchmark::State& state) {
  const Profile& p = profile();
  const std::string scopes[] = {"@inboxes", "@live", p.inbox};
  const std::string& scope = scopes[state.range(0)];
  auto store = reader();
  std::size_t cards = 0;
  for (auto _ : state) {
    auto page = store.snapshot([&](orvel_store::Store& s, std::uint64_t)
                                   -> orvel_store::Result<std::size_t> {
      ORVEL_TRY_ASSIGN(auto list, s.read_model().list_scope(scope, orvel_core::time::now_ms()));
      ORVEL_TRY_ASSIGN(auto rows, s.read_model().segment(list, std::nullopt, std::nullopt, 0, 50, false));
      return rows.size();
    });
    if (!page) {
      state.SkipWithError(page.error().message().c_str());
      break;
    }
    cards = *page;
  }
  state.SetLabel(scope + ", " + std::to_string(cards) + " cards");
}
BENCHMARK(BM_list_first_page)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The first page of 50 rows of the list view of the unified inbox under the
// column preset: tallies, plan, the window's cards and their summaries. 0 the
// section folded to its newest eight, 1 the whole section (route.more).
void BM_view_page(benchmark::State& state) {
  (void)profile();
  auto store = reader();
  orvel_api::list::ViewQuery query;
  query.preset = orvel_core::views::PresetId::Column;
  query.limit = 50;
  query.route.more = state.range(0) != 0;
  std::size_t rows = 0;
  for (auto _ : state) {
    auto page = store.snapshot([&](orvel_store::Store& s, std::uint64_t revision)
                                   -> orvel_core::Result<std::size_t, orvel_api::fault::Fault> {
      ORVEL_TRY_ASSIGN(auto view, orvel_engine::list::view_page(
                                      s, query, orvel_core::time::LocalClock::now(), revision,
                                      false, false));
      return view.rows.size();
    });
    if (!page) {
      state.SkipWithError(page.error().message().c_str());
      break;
    }
    rows = *page;
  }
  state.SetLabel("@inboxes, " + std::to_string(rows) + " rows");
}
BENCHMARK(BM_view_page)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reader's first page: the tail of a conversation, at most 200 messages.
// 0 the newest conversation, 1 the longest.
void BM_reader_page(benchmark::State& state) {
  const Profile& p = profile();
  const std::string& conversation = state.range(0) ? p.longest : p.newest;
  auto store = reader();
  std::size_t messages = 0;
  for (auto _ : state) {
    auto page = store.snapshot([&](orvel_store::Store& s, std::uint64_t)
                                   -> orvel_store::Result<std::size_t> {
      ORVEL_TRY_ASSIGN(auto tail, s.read_model().message_page_tail(p.account, conversation, std::nullopt, 200));
      return tail.headers.size();
    });
    if (!page) {
      state.SkipWithError(page.error().message().c_str());
      break;
    }
    messages = *page;
  }
  state.SetLabel(std::to_string(messages) + " messages");
}
BENCHMARK(BM_reader_page)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The account directory's catalog.
void BM_catalog(benchmark::State& state) {
  (void)profile();
  auto store = reader();
  for (auto _ : state) {
    auto c = store.read_model().catalog();
    if (!c) {
      state.SkipWithError(c.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_catalog)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same reads as the command line asks them of a running engine on this
// profile: submitted, routed to the user-facing query thread, answered and
// read back. The engine is started once.
bench::Running& running() {
  static bench::Running r(profile().folder.path);
  return r;
}

void engine_round_trip(benchmark::State& state, const orvel_api::command::Command& command) {
  auto& r = running();
  for (auto _ : state) {
    if (!r.ask(command)) {
      state.SkipWithError("the engine answered with a fault");
      break;
    }
  }
}

// The first page of `view --preset column`: the unified inbox, 64 rows.
void BM_engine_view_first_page(benchmark::State& state) {
  orvel_api::list::ViewQuery query;
  query.preset = orvel_core::views::PresetId::Column;
  query.limit = 64;
  engine_round_trip(state, orvel_api::command::Command(orvel_api::command::View{query}));
}
BENCHMARK(BM_engine_view_first_page)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reader page of the conversation whose message count is nearest 20.
void BM_engine_reader_page(benchmark::State& state) {
  const Profile& p = profile();
  auto store = reader();
  auto picked = store.connection().query_rows<std::string, std::int64_t>(
      "SELECT conversation,count(*) n FROM entries GROUP BY conversation ORDER BY abs(n-20),conversation "
      "LIMIT 1");
  if (!picked || picked->empty()) std::abort();
  const auto& [conversation, messages] = picked->front();
  engine_round_trip(state, orvel_api::command::Command(
                               orvel_api::command::Reader{{p.account, conversation}, std::nullopt}));
  state.SetLabel(std::to_string(messages) + " messages");
}
BENCHMARK(BM_engine_reader_page)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
