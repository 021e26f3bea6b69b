// Taking pages of new messages into a profile: with the read model off and
// on, with the search index filled (as `sync --once` and as the engine fill
// it), beside plain SQLite inserting the same rows with prepared statements
// in one transaction per page; and the time to a usable store on a profile
// of 100,000 messages.

#include <benchmark/benchmark.h>

#include "folder.hpp"
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "orvel_source/changes.hpp"
#include "orvel_store/intake/ingest.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_store/search/searcher.hpp"
#include "orvel_store/store.hpp"
#include "source_synthetic/synthetic.hpp"

namespace {

namespace fs = std::filesystem;
using orvel_source::Change;
using orvel_source::ChangePage;

using bench::Folder;

// The demonstration account with the most threads, as pages of new messages:
// every page renames its threads and messages so that all of it is new.
struct Corpus {
  std::unique_ptr<source_synthetic::Synthetic> source;
  std::vector<std::vector<Change>> threads;  // Conversation then its Entry changes

  Corpus() {
    auto all = source_synthetic::accounts(7, 1767225600000, 3600, 20);
    std::size_t best = 0;
    for (std::size_t i = 1; i < all.size(); ++i)
      if (all[i]->threads.size() > all[best]->threads.size()) best = i;
    source = std::move(all[best]);
    for (const auto& t : source->threads) {
      std::vector<Change> changes;
      changes.push_back(Change::Conversation{orvel_source::Conversation{
          t.id.value, t.subject, "People", t.date, t.team}});
      const auto& messages = *t.messages;
      for (std::size_t m = 0; m < messages.size(); ++m)
        changes.push_back(source_synthetic::entry(t, messages[m], m + 1 == messages.size()));
      threads.push_back(std::move(changes));
    }
  }

  orvel_source::Discovery discovery() const {
    orvel_source::Discovery d;
    d.account = source->account.id;
    d.name = source->account.name;
    d.kind = "synthetic";
    d.identity = {source->account.owner, source->account.address};
    for (const auto& m : source->mailboxes)
      d.collections.push_back({m.id.value, m.name, orvel_source::CollectionRole::Custom});
    return d;
  }

  // Page `n` of `size` messages, all new.
  ChangePage page(std::size_t n, std::size_t size) const {
    ChangePage p;
    const std::string tag = "#" + std::to_string(n);
    std::size_t messages = 0;
    for (std::size_t t = n * 31; messages < size; ++t) {
      const auto& thread = threads[t % threads.size()];
      for (std::size_t i = 0; i < thread.size() && messages < size; ++i) {
        Change c = thread[i];
        if (auto* conv = std::get_if<Change::Conversation>(&c.v)) {
          conv->value.id += tag + std::to_string(t);
        } else {
          auto& e = std::get<Change::Entry>(c.v).value;
          e.id += tag + std::to_string(t);
          e.conversation += tag + std::to_string(t);
          ++messages;
        }
        p.changes.push_back(std::move(c));
      }
    }
    p.end = orvel_source::PageEnd::Done{std::to_string(n)};
    return p;
  }
};

const Corpus& corpus() {
  static const Corpus c;
  return c;
}

orvel_store::Store fresh_profile(const fs::path& dir) {
  auto s = orvel_store::Store::create(dir, std::nullopt, false);
  if (!s) std::abort();
  if (!s->intake().register_discovery(corpus().discovery())) std::abort();
  return std::move(*s);
}

// What a page is taken in with.
struct Intake {
  bool read_model = false;  // the engine's: every page publishes its conversations' slots
  bool search = false;      // the search index is filled with the page's messages
};

// Pages taken in with the read model off or on. With the search index on, a
// page with the read model indexes its messages as it publishes (the
// engine's way); without it they are indexed after the page in the owner's
// batches (the way of `sync --once`).
void ingest_pages(benchmark::State& state, Intake how) {
  const auto size = static_cast<std::size_t>(state.range(0));
  Folder folder;
  auto store = fresh_profile(folder.path);
  if (how.search && !store.schema_steps().init_search()) std::abort();
  if (how.read_model && !store.enable_projection(0)) std::abort();
  const std::string account = corpus().source->account.id;
  std::size_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ChangePage page = corpus().page(++n, size);
    state.ResumeTiming();
    auto r = store.intake().ingest(account, "bench", page);
    if (!r) state.SkipWithError(r.error().message().c_str());
    while (how.search && !how.read_model) {
      auto waiting = store.searcher().search_backlog();
      if (!waiting || *waiting == 0) break;
      if (!store.searcher().index_some()) state.SkipWithError("index_some failed");
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_ingest_page(benchmark::State& state) { ingest_pages(state, {}); }
BENCHMARK(BM_ingest_page)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ingest_page_read_model(benchmark::State& state) {
  ingest_pages(state, {.read_model = true});
}
BENCHMARK(BM_ingest_page_read_model)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ingest_page_search_index(benchmark::State& state) {
  ingest_pages(state, {.search = true});
}
BENCHMARK(BM_ingest_page_search_index)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ingest_page_engine(benchmark::State& state) {
  ingest_pages(state, {.read_model = true, .search = true});
}
BENCHMARK(BM_ingest_page_engine)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same rows through the raw C API: statements prepared once, one
// transaction per page.
struct Raw {
  sqlite3* db = nullptr;
  std::map<std::string, sqlite3_stmt*> cache;
  ~Raw() {
    for (auto& [_, st] : cache) sqlite3_finalize(st);
    sqlite3_close(db);
  }
  sqlite3_stmt* st(const char* sql) {
    auto& s = cache[sql];
    if (!s && sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK)
      std::abort();
    sqlite3_reset(s);
    return s;
  }
  static void text(sqlite3_stmt* s, int i, const std::string& v) {
    sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
  }
  static void text(sqlite3_stmt* s, int i, const std::optional<std::string>& v) {
    v ? text(s, i, *v) : void(sqlite3_bind_null(s, i));
  }
  static void done(sqlite3_stmt* s) {
    if (sqlite3_step(s) != SQLITE_DONE) std::abort();
  }
  void exec(const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }

  void page(const std::string& a, const ChangePage& p) {
    exec("BEGIN DEFERRED");
    for (const Change& c : p.changes) {
      if (auto* conv = std::get_if<Change::Conversation>(&c.v)) {
        auto* s = st("INSERT INTO conversations VALUES(?1,?2,?3,?4,?5,?6) ON CONFLICT(a,id) DO "
                     "UPDATE SET title=excluded.title,last_ms=excluded.last_ms,category=excluded."
                     "category,team=excluded.team");
        text(s, 1, a);
        text(s, 2, conv->value.id);
        text(s, 3, conv->value.title);
        sqlite3_bind_int64(s, 4, conv->value.last_ms);
        text(s, 5, conv->value.category);
        sqlite3_bind_int(s, 6, conv->value.team);
        done(s);
        continue;
      }
      const auto& e = std::get<Change::Entry>(c.v).value;
      auto* s = st("INSERT INTO entries(a,id,conversation,author,endpoint,date_ms,preview,unread,"
                   "starred,quote_by,quote_text,size_estimate) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,"
                   "?10,?11,?12) ON CONFLICT(a,id) DO NOTHING");
      text(s, 1, a);
      text(s, 2, e.id);
      text(s, 3, e.conversation);
      text(s, 4, e.author.name);
      text(s, 5, e.author.address);
      sqlite3_bind_int64(s, 6, e.date_ms);
      text(s, 7, e.preview);
      sqlite3_bind_int(s, 8, e.unread);
      sqlite3_bind_int(s, 9, e.starred);
      if (e.quote) {
        text(s, 10, e.quote->first);
        text(s, 11, e.quote->second);
      } else {
        sqlite3_bind_null(s, 10);
        sqlite3_bind_null(s, 11);
      }
      if (e.size_estimate) sqlite3_bind_int64(s, 12, *e.size_estimate);
      else sqlite3_bind_null(s, 12);
      done(s);
      for (auto [role, list] : {std::pair{"to", &e.to}, std::pair{"cc", &e.cc}}) {
        int ordinal = 0;
        for (const auto& actor : *list) {
          auto* r = st("INSERT INTO recipients VALUES(?1,?2,?3,?4,?5,?6)");
          text(r, 1, a);
          text(r, 2, e.id);
          sqlite3_bind_text(r, 3, role, -1, SQLITE_STATIC);
          sqlite3_bind_int(r, 4, ordinal++);
          text(r, 5, actor.name);
          text(r, 6, actor.address);
          done(r);
        }
      }
      if (e.invite) {
        auto* r = st("INSERT INTO invites VALUES(?1,?2,?3,?4,?5,?6)");
        text(r, 1, a);
        text(r, 2, e.id);
        text(r, 3, e.invite->title);
        sqlite3_bind_int64(r, 4, e.invite->start_ms);
        sqlite3_bind_int64(r, 5, e.invite->end_ms);
        text(r, 6, e.invite->location);
        done(r);
      }
      for (const auto& part : e.parts) {
        auto* r = st("INSERT INTO parts(a,entry,id,mime,filename,size,downloadable) "
                     "VALUES(?1,?2,?3,?4,?5,?6,?7) ON CONFLICT(a,entry,id) DO UPDATE SET "
                     "mime=excluded.mime,filename=excluded.filename,size=excluded.size,"
                     "downloadable=excluded.downloadable");
        text(r, 1, a);
        text(r, 2, e.id);
        text(r, 3, part.id);
        text(r, 4, part.mime);
        text(r, 5, part.filename);
        sqlite3_bind_int64(r, 6, static_cast<sqlite3_int64>(part.size));
        sqlite3_bind_int(r, 7, part.downloadable);
        done(r);
        if (part.charset || part.cid || part.mime == "text/html") {
          auto* d = st("INSERT OR REPLACE INTO mime_descriptor VALUES(?1,?2,?3,?4,?5)");
          text(d, 1, a);
          text(d, 2, e.id);
          text(d, 3, part.id);
          text(d, 4, part.charset);
          text(d, 5, part.cid);
          done(d);
        }
      }
      for (const auto& box : e.boxes) {
        auto* r = st("INSERT INTO memberships VALUES(?1,?2,?3)");
        text(r, 1, a);
        text(r, 2, e.id);
        text(r, 3, box);
        done(r);
      }
    }
    auto* s = st("INSERT INTO checkpoints VALUES(?1,?2,?3,NULL) ON CONFLICT(a,stream) DO UPDATE "
                 "SET checkpoint=excluded.checkpoint,continuation=NULL");
    text(s, 1, a);
    sqlite3_bind_text(s, 2, "bench", -1, SQLITE_STATIC);
    text(s, 3, std::get<orvel_source::PageEnd::Done>(p.end.v).value);
    done(s);
    exec("COMMIT");
  }
};

void BM_sqlite_baseline(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  Folder folder;
  { auto store = fresh_profile(folder.path); }
  Raw raw;
  if (sqlite3_open_v2((folder.path / "orvel.sqlite").c_str(), &raw.db, SQLITE_OPEN_READWRITE,
                      nullptr) != SQLITE_OK)
    std::abort();
  raw.exec("PRAGMA foreign_keys=ON;PRAGMA synchronous=FULL");
  const std::string account = corpus().source->account.id;
  std::size_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ChangePage page = corpus().page(++n, size);
    state.ResumeTiming();
    raw.page(account, page);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_sqlite_baseline)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A profile of 100,000 messages, made once.
const fs::path& big_profile() {
  static Folder folder;
  static const bool made = [] {
    auto store = fresh_profile(folder.path);
    const std::string account = corpus().source->account.id;
    for (std::size_t n = 1; n <= 100; ++n)
      if (!store.intake().ingest(account, "bench", corpus().page(n, 1000))) std::abort();
    std::fprintf(stderr, "profile of %lld messages\n",
                 static_cast<long long>(
                     *store.connection().query_one<std::int64_t>("SELECT count(*) FROM entries")));
    return true;
  }();
  (void)made;
  return folder.path;
}

// Open to the first answered question: the stream's checkpoint.
void BM_open_profile(benchmark::State& state) {
  const bool writable = state.range(0) != 0;
  const fs::path& dir = big_profile();
  const std::string account = corpus().source->account.id;
  for (auto _ : state) {
    auto s = orvel_store::Store::open(dir, writable);
    if (!s) {
      state.SkipWithError(s.error().message().c_str());
      break;
    }
    auto p = s->intake().progress(account, "bench");
    if (!p || !p->checkpoint) state.SkipWithError("no checkpoint");
    benchmark::DoNotOptimize(p);
  }
  state.SetLabel(writable ? "writable" : "read-only");
}
BENCHMARK(BM_open_profile)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
