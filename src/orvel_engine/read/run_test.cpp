#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "orvel_api/state.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_core/task/select.hpp"
#include "orvel_core/time.hpp"
#include "orvel_engine/read/meta.hpp"
#include "orvel_engine/read/testing.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/sync/sync.hpp"
#include "orvel_engine/worker/testing.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_store/pages_testing.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "source_synthetic/synthetic.hpp"

namespace orvel_engine::read {
namespace run_test {

namespace cmd = orvel_api::command;
namespace task = orvel_core::task;
using namespace std::chrono_literals;
using orvel_api::answer::Answer;
using orvel_api::answer::Event;
using orvel_api::fault::Fault;

using testing::parse;

// A View command; `scope` and `tab` are JSON values.
cmd::Command view(std::string_view preset, std::string_view scope, std::string_view tab, int epoch,
                  bool passive = false) {
  std::string text = R"({"View":{"preset":")" + std::string(preset) + R"(","route":{"scope":)" +
                     std::string(scope) + R"(,"stack":null,"all":false,"tab":)" + std::string(tab) +
                     R"(,"more":false,"open":[]},"passive":)" + (passive ? "true" : "false") +
                     R"(,"epoch":)" + std::to_string(epoch) + R"(,"limit":20}})";
  return parse(text);
}

const char* const kBody = R"({"Body":{"key":{"account":"acct","id":"c"},"message":"c.1"}})";
const char* const kReader = R"({"Reader":{"key":{"account":"acct","id":"c"},"after":null}})";
const char* const kQuiet = R"({"Quiet":null})";
const char* const kDirectory = R"({"Directory":null})";
const char* const kSearch = R"({"Search":"hello"})";
const char* const kLocateKnown = R"({"Locate":"c"})";
const char* const kLocateUnknown = R"({"Locate":"nowhere"})";

// A profile with one conversation "c" of account "acct", made by the writer
// the test keeps; the query threads open their own read-only stores of it.
struct Profile {
  orvel_store::testing::Pages pages;

  Profile() { pages.thread("c", orvel_store::testing::kNow); }

  orvel_store::Store reader() {
    auto s = orvel_store::Store::open(pages.tmp.path(), false);
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return std::move(*s);
  }
};

// One query thread on `meta`, fed and read by the test.
struct Thread {
  std::shared_ptr<Meta> meta;
  std::optional<task::Sender<QueryItem>> queue;
  std::optional<task::Receiver<worker::Push>> pushes;
  std::optional<task::UnboundedReceiver<Event>> events;
  std::shared_ptr<std::atomic<int>> wakes = std::make_shared<std::atomic<int>>(0);
  std::optional<task::Receiver<QueryItem>> rx;
  std::optional<task::Sender<worker::Push>> push_tx;
  std::optional<task::UnboundedSender<Event>> event_tx;
  std::thread thread;
  std::uint64_t next_id = 0;

  explicit Thread(std::shared_ptr<Meta> m) : meta(std::move(m)) {
    auto [q_tx, q_rx] = task::channel<QueryItem>(kQueueSize);
    auto [p_tx, p_rx] = task::channel<worker::Push>(4);
    auto [e_tx, e_rx] = task::unbounded_channel<Event>();
    queue.emplace(std::move(q_tx));
    rx.emplace(std::move(q_rx));
    pushes.emplace(std::move(p_rx));
    push_tx.emplace(std::move(p_tx));
    events.emplace(std::move(e_rx));
    event_tx.emplace(std::move(e_tx));
  }
  ~Thread() {
    queue.reset();
    if (thread.joinable()) thread.join();
  }

  std::uint64_t send(cmd::Command command) {
    const std::uint64_t id = ++next_id;
    EXPECT_TRUE(queue->try_send(QueryItem(std::in_place, id, std::move(command))));
    return id;
  }
  void stop() { EXPECT_TRUE(queue->try_send(QueryItem{})); }

  void start(bool ui) {
    thread = std::thread([this, ui, q = std::move(*rx), p = std::move(*push_tx), e = std::move(*event_tx)]() mutable {
      run(std::move(q), std::move(p), std::move(e), [w = wakes] { w->fetch_add(1); }, meta, ui);
    });
  }

  std::optional<Event::Reply> reply(std::chrono::milliseconds limit = 20s) {
    auto e = events->blocking_recv_for(limit);
    if (!e) return std::nullopt;
    if (!e->is_reply()) return std::nullopt;
    return std::move(std::get<Event::Reply>(e->v));
  }

  // Sends `command` and waits for its answer.
  orvel_core::Result<Answer, Fault> ask(cmd::Command command) {
    const auto id = send(std::move(command));
    auto r = reply();
    EXPECT_TRUE(r);
    if (!r) return orvel_core::Err(Fault(Fault::Closed{}));
    EXPECT_EQ(r->id, id);
    return std::move(r->result);
  }

  // Whether the thread ended within the limit.
  bool ends() {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // The thread's event sender goes with it; the channel then reports the end.
    for (;;) {
      auto e = events->blocking_recv_until(deadline);
      if (!e) return e.error() == task::RecvTimeoutError::Disconnected;
    }
  }
};

// The owner's Meta with a read-only store of its profile in the UI slot.
std::shared_ptr<Meta> owners_meta(worker::testing::WorkerRig& rig) {
  auto meta = rig.worker->read;
  auto ro = orvel_store::Store::open(rig.folder() / "profile", false);
  EXPECT_TRUE(ro);
  if (ro) *meta->ui_store.lock() = std::move(*ro);
  return meta;
}

std::shared_ptr<Meta> fresh_meta() { return std::make_shared<Meta>(std::make_shared<ReadFlags>()); }

// A started thread on a profile with conversation "c".
struct Running {
  Profile profile;
  std::shared_ptr<Meta> meta = fresh_meta();
  Thread t{meta};
  explicit Running(bool ui) {
    *meta->store_slot(ui).lock() = profile.reader();
    t.start(ui);
  }
};

TEST(QueryThread, UrgentRequestsFirstThenEachClassInArrivalOrder) {
  Profile profile;
  for (bool ui : {true, false}) {
    SCOPED_TRACE(ui ? "ui" : "bg");
    auto meta = fresh_meta();
    *meta->store_slot(ui).lock() = profile.reader();
    Thread t(meta);
    const auto a = t.send(parse(kQuiet));
    const auto b = t.send(parse(kBody));
    const auto c = t.send(parse(kLocateKnown));
    const auto d = t.send(parse(kReader));
    const auto e = t.send(view("runway", R"("Inboxes")", "null", 1, /*passive=*/true));
    const auto f = t.send(view("column", R"("Inboxes")", "null", 1));
    t.stop();
    t.start(ui);
    std::vector<std::uint64_t> order;
    for (int i = 0; i < 6; ++i) {
      auto r = t.reply();
      ASSERT_TRUE(r);
      order.push_back(r->id);
    }
    EXPECT_EQ(order, (std::vector<std::uint64_t>{b, d, f, a, c, e}));
    EXPECT_TRUE(t.ends());
    EXPECT_EQ(t.wakes->load(), 6);
    // The passive view never asked for a fresh reset.
    EXPECT_EQ(meta->fresh_requested.load(), 0u);
  }
}

TEST(QueryThread, RequestsAfterTheStopItemAreAnsweredThenTheThreadEnds) {
  Profile profile;
  auto meta = fresh_meta();
  *meta->bg_store.lock() = profile.reader();
  Thread t(meta);
  t.stop();
  const auto first = t.send(parse(kLocateKnown));
  const auto second = t.send(parse(kLocateUnknown));
  t.start(false);
  auto r1 = t.reply();
  auto r2 = t.reply();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1->id, first);
  ASSERT_TRUE(r1->result);
  EXPECT_TRUE(*r1->result == Answer(Answer::Located{{"acct", "c"}}));
  EXPECT_EQ(r2->id, second);
  EXPECT_FALSE(r2->result);
  EXPECT_TRUE(t.ends());
}

TEST(QueryThread, AClosedQueueEndsTheThreadAfterWhatWasQueued) {
  Profile profile;
  auto meta = fresh_meta();
  *meta->ui_store.lock() = profile.reader();
  Thread t(meta);
  const auto id = t.send(parse(kBody));
  t.queue.reset();
  t.start(true);
  auto r = t.reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, id);
  EXPECT_TRUE(t.ends());
}

TEST(QueryThread, AnEmptySlotAnswersFull) {
  for (bool ui : {true, false}) {
    SCOPED_TRACE(ui ? "ui" : "bg");
    auto meta = fresh_meta();
    Thread t(meta);
    t.start(ui);
    for (const char* command : {kSearch, kLocateKnown}) {
      SCOPED_TRACE(command);
      auto r = t.ask(parse(command));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), Fault(Fault::Full{}));
      EXPECT_EQ(r.error().message(), "The engine is at capacity. Retry on a later frame.");
    }
    // The directory answers all the same, with the page of a repair.
    auto page = t.ask(parse(kDirectory));
    ASSERT_TRUE(page) << page.error().message();
    const auto* directory = std::get_if<orvel_api::answer::Answer::Directory>(&page->v);
    ASSERT_NE(directory, nullptr);
    EXPECT_TRUE(directory->value.repairing);
    EXPECT_FALSE(meta->damaged.load());
  }
}

TEST(QueryThread, AFailureWhileDamagedStopsReadingAndWakesTheOwner) {
  Running run(false);
  auto& meta = run.meta;
  auto& t = run.t;
  // A failure without the damage flag is only the answer.
  ASSERT_FALSE(t.ask(parse(kLocateUnknown)));
  EXPECT_FALSE(meta->damaged.load());
  EXPECT_FALSE(t.pushes->try_recv());

  orvel_api::state::note_damage();
  auto failed = t.ask(parse(kLocateUnknown));
  orvel_api::state::clear_damage();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error(), Fault(Fault::Full{}));
  EXPECT_TRUE(meta->damaged.load());
  auto push = t.pushes->try_recv();
  ASSERT_TRUE(push);
  EXPECT_TRUE(std::holds_alternative<worker::Push::Wake>(push->v));

  // The store works again, but this thread no longer reads it.
  auto r = t.ask(parse(kLocateKnown));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Fault(Fault::Full{}));
  auto page = t.ask(parse(kDirectory));
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_TRUE(std::get<orvel_api::answer::Answer::Directory>(page->v).value.repairing);
}

TEST(QueryThread, TheEmptiedSlotOfARepairAnswersFullUntilRefilled) {
  Running run(false);
  auto& meta = run.meta;
  auto& t = run.t;
  ASSERT_TRUE(t.ask(parse(kLocateKnown)));
  auto taken = std::exchange(*meta->bg_store.lock(), std::nullopt);
  auto r = t.ask(parse(kLocateKnown));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Fault(Fault::Full{}));
  *meta->bg_store.lock() = std::move(taken);
  EXPECT_TRUE(t.ask(parse(kLocateKnown)));
}

TEST(QueryThread, FreshResetsAreAskedOfTheOwnerOncePerNewForegroundView) {
  worker::testing::WorkerRig rig;
  ASSERT_TRUE(rig.worker);
  auto meta = owners_meta(rig);
  Thread t(meta);
  t.start(true);

  struct Step {
    const char* name;
    cmd::Command command;
    bool owner_flushes_first;
    std::uint64_t requested;
    std::optional<std::string> scope;
  };
  const std::vector<Step> steps = {
      // A new profile has no current scope: the store says reset.
      {"first runway view", view("runway", R"("Inboxes")", "null", 1), false, 1, "@inboxes"},
      {"same key again: no check", view("runway", R"("Inboxes")", "null", 1), false, 1, "@inboxes"},
      {"only the tab changed: pending, asked again", view("runway", R"("Inboxes")", R"("t")", 1), false, 2,
       "@inboxes"},
      {"pending: own scope without the store", view("shelf", R"("Starred")", "null", 1), false, 3, "@starred"},
      {"after the owner's reset the store is asked", view("runway", R"({"Mailbox":"acct:inbox"})", "null", 1), true,
       4, "acct:inbox"},
      {"the store says no reset", view("runway", R"({"Mailbox":"acct:inbox"})", "null", 2), true, 4, "acct:inbox"},
      {"another preset never resets", view("column", R"("Inboxes")", "null", 3), true, 4, "acct:inbox"},
      {"a passive view never checks", view("runway", R"("Inboxes")", "null", 4, true), true, 4, "acct:inbox"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.owner_flushes_first) {
      ASSERT_TRUE(rig.worker->flush_pending_fresh());
    }
    auto r = t.ask(s.command);
    // The view arm itself is not this test's concern; a store error would be.
    if (!r) {
      EXPECT_EQ(r.error(), Fault(Fault::Invalid{}));
    }
    EXPECT_EQ(meta->fresh_requested.load(), s.requested);
    EXPECT_EQ(meta->fresh_generation.load(), s.requested);
    EXPECT_EQ(*meta->fresh_scope.lock(), s.scope);
  }
  ASSERT_TRUE(rig.worker->flush_pending_fresh());
  EXPECT_EQ(meta->fresh_done.load(), 4u);
  auto current = rig.worker->store.connection().query_one<std::string>("SELECT group_concat(scope) FROM current_scope");
  ASSERT_TRUE(current);
  EXPECT_EQ(*current, "acct:inbox");
}

TEST(QueryThread, AFailedFreshCheckIsTheAnswerAndKeepsTheLastView) {
  worker::testing::WorkerRig rig;
  ASSERT_TRUE(rig.worker);
  auto meta = owners_meta(rig);
  ASSERT_TRUE(rig.sql("DROP TABLE fresh_old"));
  Thread t(meta);
  t.start(true);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto r = t.ask(view("runway", R"("Inboxes")", "null", 1));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error(), Fault(Fault::Invalid{}));  // the store's failure, asked each time
    EXPECT_EQ(meta->fresh_requested.load(), 0u);
  }
}

// The first conversation row of a list page.
std::optional<orvel_api::list::Key> first_conversation(const orvel_api::list::ListPage& page) {
  for (const auto& row : page.rows) {
    if (const auto* t = std::get_if<orvel_api::list::Row::Thread>(&row.v)) return t->value.key;
    if (const auto* m = std::get_if<orvel_api::list::Row::Member>(&row.v)) return m->row.key;
  }
  return std::nullopt;
}

// The owner runs a real sync pass of a demonstration account, page by page,
// while the query thread answers list and reader requests from its own
// read-only store. Each read is sent once a page is taken in, and the owner
// goes on with the next page while it is answered; the revision each answer
// read shows that it came between two of the pass's pages, and the
// revisions only grow.
TEST(QueryThread, ListsAndReadersAreAnsweredWhileASyncPassWrites) {
  auto built = task::Runtime::build({});
  ASSERT_TRUE(built);
  auto rt = std::move(*built);
  worker::testing::WorkerRig rig;
  ASSERT_TRUE(rig.worker);
  worker::Worker& w = *rig.worker;
  // The tables the engine's start makes.
  using Step = orvel_store::Result<void> (orvel_store::schema::Steps::*)();
  for (Step step :
       {&orvel_store::schema::Steps::init_credentials, &orvel_store::schema::Steps::init_google,
        &orvel_store::schema::Steps::init_outbox, &orvel_store::schema::Steps::init_submissions,
        &orvel_store::schema::Steps::init_attachments, &orvel_store::schema::Steps::init_search,
        &orvel_store::schema::Steps::init_local_journal})
    ASSERT_TRUE((w.store.schema_steps().*step)());
  ASSERT_TRUE(w.store.ensure_demo(20261219, orvel_core::time::now_ms(), 0));
  // A larger mailbox than the usual one: the pass takes many pages.
  ASSERT_TRUE(rig.sql("UPDATE demo SET scale=4"));
  auto demo = w.store.demo();
  ASSERT_TRUE(demo);
  std::string account;
  std::size_t most = 0;
  for (auto& source : source_synthetic::accounts(*demo)) {
    auto discovery = rt->block_on(source->discover());
    ASSERT_TRUE(discovery && w.store.intake().register_discovery(*discovery));
    if (source->threads.size() > most) {
      most = source->threads.size();
      account = source->account.id;
    }
  }
  ASSERT_TRUE(w.store.enable_projection(0));
  w.accounts().track(account);
  Thread t(owners_meta(rig));
  t.start(true);

  struct Read {
    bool list = false;
    std::uint64_t revision = 0;  // of the snapshot it read
  };
  std::vector<Read> reads;
  std::optional<orvel_api::list::Key> listed;
  std::optional<std::uint64_t> waiting;  // the id of the read under way
  int sent_at = 0;                       // the pages taken in when it was sent
  const auto take = [&](Event::Reply r) {
    ASSERT_EQ(r.id, *waiting);
    waiting.reset();
    ASSERT_TRUE(r.result) << r.result.error().message();
    if (const auto* v = std::get_if<Answer::View>(&r.result->v)) {
      reads.push_back({true, v->value.revision});
      if (!listed) listed = first_conversation(v->value);
    } else {
      const auto* page = std::get_if<Answer::Reader>(&r.result->v);
      ASSERT_TRUE(page);
      EXPECT_FALSE(page->value.messages.empty());
      reads.push_back({false, page->value.revision});
    }
  };

  auto first = t.ask(view("column", R"("Inboxes")", "null", 1));
  ASSERT_TRUE(first);
  const std::uint64_t before_pass = std::get<Answer::View>(first->v).value.revision;

  auto [tx, rx] = task::oneshot<worker::Outcome>();
  const auto asked = w.ask(std::move(tx));
  ASSERT_TRUE(rt->block_on([](worker::Worker& w, std::string a, std::uint64_t id)
                               -> boost::asio::awaitable<orvel_core::Result<void, Fault>> {
    co_return w.sync().start_sync(a, id);
  }(w, account, asked)));
  const int pages = rt->block_on([](worker::Worker& w, worker::testing::WorkerRig& rig, Thread& t,
                                    auto& take, auto& waiting, int& sent_at, auto& listed,
                                    auto& reads) -> boost::asio::awaitable<int> {
    int pages = 0;
    while (!w.jobs.is_empty()) {
      auto got = co_await task::select(task::recv(*rig.pushes), task::join_next(w.jobs));
      if (got.index() == 1) {
        auto job = std::move(std::get<1>(got));
        if (job && *job) co_await w.finish(std::move(**job));
        continue;
      }
      auto push = std::move(std::get<0>(got));
      if (!push) continue;
      const bool page = std::holds_alternative<worker::Push::Page>(push->v);
      // A read still under way a page after it was sent is waited for here,
      // so that every read falls inside the pass.
      if (page && waiting && pages - sent_at >= 1) {
        auto r = t.reply();
        EXPECT_TRUE(r);
        if (!r) co_return pages;
        take(std::move(*r));
      }
      co_await w.push_page(std::move(*push));
      if (!page) continue;
      ++pages;
      if (auto e = t.events->try_recv(); e && e->is_reply())
        take(std::move(std::get<Event::Reply>(e->v)));
      if (!waiting) {
        const bool reader = listed && !reads.empty() && reads.back().list;
        waiting = t.send(reader ? cmd::Command(cmd::Reader{*listed, std::nullopt})
                                : view("column", R"("Inboxes")", "null", 1));
        sent_at = pages;
      }
    }
    co_return pages;
  }(w, rig, t, take, waiting, sent_at, listed, reads));
  if (waiting) {
    auto r = t.reply();
    ASSERT_TRUE(r);
    take(std::move(*r));
  }
  auto outcome = rx.try_take();
  ASSERT_TRUE(outcome && *outcome);
  ASSERT_TRUE(std::holds_alternative<Answer::Synced>((*outcome)->v));
  EXPECT_TRUE(std::get<Answer::Synced>((*outcome)->v).value.complete);
  ASSERT_GT(pages, 4);

  auto last = t.ask(view("column", R"("Inboxes")", "null", 1));
  ASSERT_TRUE(last);
  EXPECT_GT(std::get<Answer::View>(last->v).value.count.total, 0u);
  const std::uint64_t after_pass = std::get<Answer::View>(last->v).value.revision;
  // A read of a revision the pass made, other than its last, was answered
  // between two of the pass's pages.
  std::size_t lists_inside = 0, readers_inside = 0;
  std::uint64_t seen = before_pass;
  for (std::size_t i = 0; i < reads.size(); ++i) {
    EXPECT_GE(reads[i].revision, seen) << "read " << i;
    seen = reads[i].revision;
    if (reads[i].revision <= before_pass || reads[i].revision >= after_pass) continue;
    ++(reads[i].list ? lists_inside : readers_inside);
  }
  EXPECT_GT(lists_inside, 1u) << reads.size() << " reads in " << pages << " pages";
  EXPECT_GT(readers_inside, 1u);
  t.stop();
  EXPECT_TRUE(t.ends());
  rt->shutdown();
}

}  // namespace run_test
}  // namespace orvel_engine::read
