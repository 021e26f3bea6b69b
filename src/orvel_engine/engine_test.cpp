#include "orvel_engine/engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "orvel_api/state.hpp"
#include "orvel_engine/api.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/read/meta.hpp"
#include "orvel_platform/secrets.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_store/store.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_engine {
namespace engine_test {

namespace cmd = orvel_api::command;
using namespace std::chrono_literals;
using orvel_api::answer::Event;
using orvel_api::fault::Fault;
using orvel_store::testing::TempDir;

cmd::Command parse(std::string_view text) {
  auto c = cmd::read_text(text);
  EXPECT_TRUE(c) << text;
  return c ? std::move(*c) : cmd::Command{};
}

TEST(EngineRoute, ByKindAndTheReadFlags) {
  struct Case {
    std::string_view command;
    bool followups_present;
    bool holding;
    Route expected;
  };
  const Case cases[] = {
      {R"({"Body":{"key":{"account":"a","id":"t"},"message":"m"}})", true, false, Route::UserFacing},
      {R"({"View":{"preset":"calm","route":{"scope":"Inboxes","stack":null,"all":false,"tab":null,"more":false,"open":[]},"passive":true,"epoch":1,"limit":20}})", true, false, Route::Background},
      {R"({"View":{"preset":"calm","route":{"scope":"Inboxes","stack":null,"all":false,"tab":null,"more":false,"open":[]},"epoch":1,"limit":20}})", true, false, Route::UserFacing},
      {R"({"Directory":null})", true, false, Route::Background},
      {R"({"NewMail":{"after":0,"limit":5}})", true, true, Route::Background},
      {R"({"NewMail":{"after":0,"limit":5,"for_notification":true}})", true, true, Route::Owner},
      {R"({"NewMail":{"after":0,"limit":5,"for_notification":true}})", true, false, Route::Background},
      {R"({"FollowUps":null})", true, false, Route::Owner},
      {R"({"FollowUps":null})", false, false, Route::Background},
      {R"({"Know":{"Morning":{"since_ms":0}}})", true, false, Route::Background},
      {R"({"Know":{"Ask":{"question":"when?"}}})", true, false, Route::Background},
      {R"({"Know":{"Interpret":{"text":"bills"}}})", true, false, Route::Owner},
      {R"({"Know":{"Write":{"asked":["q",[],null,[],false,true]}}})", true, false, Route::Owner},
      {R"({"CloseReaderFor":{"open":3}})", true, false, Route::Owner},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto command = cmd::read_text(c.command);
    if (!command) {
      ADD_FAILURE() << command.error().message;
      continue;
    }
    read::ReadFlags flags;
    flags.followups_present = c.followups_present;
    flags.arrivals_held = c.holding;
    EXPECT_EQ(route(*command, flags), c.expected);
  }
}

// A kind that nothing turns goes to its row's lane whatever the flags say.
TEST(EngineRoute, KindsThatStayGoToTheLaneOfTheirRow) {
  std::size_t stays = 0;
  for (std::size_t i = 0; i < cmd::kind_count; ++i) {
    const cmd::KindRow& row = cmd::kinds[i];
    if (row.turn != cmd::Turn::Stays) continue;
    ++stays;
    SCOPED_TRACE(std::string(row.name));
    const cmd::Command command = cmd::kind_default(i);
    for (bool present : {false, true}) {
      for (bool held : {false, true}) {
        read::ReadFlags flags;
        flags.followups_present = present;
        flags.arrivals_held = held;
        EXPECT_EQ(route(command, flags), row.lane);
      }
    }
  }
  EXPECT_EQ(stays, cmd::kind_count - 7);
}

TEST(EngineRepairSignal, LateSubscriberLearnsOnlyARunningRepair) {
  RepairSignal signal(orvel_core::task::broadcast<orvel_api::profile::RepairProgress>(16).first);
  using P = orvel_api::profile::RepairProgress;
  EXPECT_EQ(signal.send(P::Repairing{}), 0u);  // nobody listened
  EXPECT_TRUE(signal.last().has_value());
  auto rx = signal.subscribe();
  if (auto last = signal.last()) signal.send(*last);
  auto got = rx.try_recv();
  ASSERT_TRUE(got);
  EXPECT_TRUE(std::holds_alternative<P::Repairing>(got->v));
  signal.send(P::Repaired{});
  EXPECT_FALSE(signal.last().has_value());
  auto late = signal.subscribe();
  EXPECT_FALSE(late.try_recv());
}

// A host: counts wake calls and waits for events with a time limit.
struct Host {
  std::mutex m;
  std::condition_variable cv;
  std::uint64_t wakes = 0;

  std::function<void()> callback() {
    return [this] {
      std::lock_guard lk(m);
      ++wakes;
      cv.notify_all();
    };
  }

  // Reads until `want` matches an event or the time runs out.
  template <class F>
  std::optional<Event> wait_for(Engine& e, F want, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::uint64_t seen;
      {
        std::lock_guard lk(m);
        seen = wakes;
      }
      while (auto ev = e.try_event()) {
        if (want(*ev)) return ev;
      }
      std::unique_lock lk(m);
      if (!cv.wait_until(lk, deadline, [&] { return wakes != seen; })) return std::nullopt;
    }
  }
};

bool is_ready(const Event& e) { return std::holds_alternative<Event::Ready>(e.v); }
bool is_stopped(const Event& e) { return e.is_stopped(); }

std::unique_ptr<Engine> start(const std::filesystem::path& dir, Host& host, bool demo = true) {
  api::Options o;
  o.profile = dir;
  o.demo = demo;
  o.this_is_the_profile = true;
  auto e = Engine::start(std::move(o), host.callback());
  EXPECT_TRUE(e);
  return e ? std::move(*e) : nullptr;
}

// The rows of `table` in the profile, read without the writer's lock; -1
// when they cannot be read.
std::int64_t rows_of(const std::filesystem::path& dir, const std::string& table) {
  auto store = orvel_store::Store::open(dir, false);
  if (!store) return -1;
  auto n = store->connection().query_one<std::int64_t>("SELECT count(*) FROM " + table);
  return n ? *n : -1;
}

TEST(Engine, SeedsTheDemonstrationMailboxAnswersAndStops) {
  TempDir dir;
  Host host;
  auto engine = start(dir.path(), host);
  ASSERT_TRUE(engine);
  ASSERT_TRUE(host.wait_for(*engine, is_ready));

  auto id = engine->submit(parse(R"({"CloseReaderFor":{"open":1}})"));
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 1u);
  auto reply = host.wait_for(*engine, [&](const Event& e) { return e.is_reply(); });
  ASSERT_TRUE(reply);
  const auto& r = std::get<Event::Reply>(reply->v);
  EXPECT_EQ(r.id, 1u);
  ASSERT_TRUE(r.result);
  EXPECT_TRUE(std::holds_alternative<orvel_api::answer::Answer::NoChange>(r.result->v));

  EXPECT_TRUE(engine->stop_within(20s));
  EXPECT_EQ(engine->try_event().has_value(), true);  // the stopped event, reported once
  EXPECT_FALSE(engine->try_event());
  EXPECT_FALSE(engine->submit(parse(R"({"CloseReaderFor":{"open":1}})")));
  Engine::join(std::move(engine));

  EXPECT_GT(rows_of(dir.path(), "entries"), 0);
  EXPECT_GT(rows_of(dir.path(), "accounts"), 0);
  // The seeded mail is in the read model, published.
  EXPECT_GE(rows_of(dir.path(), "scope_slot"), rows_of(dir.path(), "conversations"));
  EXPECT_EQ(rows_of(dir.path(), "projection_dirty"), 0);
}

TEST(Engine, AProfileWithAnAccountIsNotSeeded) {
  TempDir dir;
  {
    auto store = orvel_store::Store::create(dir.path(), std::nullopt, false);
    ASSERT_TRUE(store);
    auto added = store->connection().batch(
        "INSERT INTO accounts(id,name,kind,identity_name,endpoint,hue,filing,archivable)"
        " VALUES('work','Work','imap','Me','me@example.org',0,'folders',1);"
        "INSERT INTO imap_accounts(a,host,port,tls,username,test_ca,credential,fixture_file,server_caps)"
        " VALUES('work','imap.example.org',993,'tls','me',NULL,'cred-1',0,'')");
    ASSERT_TRUE(added);
  }
  Host host;
  auto engine = start(dir.path(), host, true);
  ASSERT_TRUE(engine);
  ASSERT_TRUE(host.wait_for(*engine, is_ready));
  Engine::join(std::move(engine));
  EXPECT_EQ(rows_of(dir.path(), "entries"), 0);
  EXPECT_EQ(rows_of(dir.path(), "accounts"), 1);
}

TEST(Engine, ACheckMarkerRepairsBeforeReady) {
  TempDir dir;
  {
    Host host;
    auto engine = start(dir.path(), host, false);
    ASSERT_TRUE(engine);
    ASSERT_TRUE(host.wait_for(*engine, is_ready));
    Engine::join(std::move(engine));
  }
  std::ofstream(dir.path() / "check-on-open") << "\n";
  Host host;
  auto engine = start(dir.path(), host, false);
  ASSERT_TRUE(engine);
  auto repairs = engine->subscribe_repair();
  ASSERT_TRUE(host.wait_for(*engine, is_ready));
  // Whatever the subscription caught, the repair has ended: no Repairing is
  // left for a late subscriber.
  auto late = engine->subscribe_repair();
  EXPECT_FALSE(late.try_recv());
  // What the early subscription caught ends with the repair's end.
  std::vector<orvel_api::profile::RepairProgress> seen;
  while (auto p = repairs.try_recv()) seen.push_back(*p);
  if (!seen.empty()) {
    EXPECT_TRUE(std::holds_alternative<orvel_api::profile::RepairProgress::Repaired>(seen.back().v));
  }
  Engine::join(std::move(engine));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "check-on-open"));
}

TEST(Engine, TheQuitFoldsTheLogInWhileTheStartCheckStillReads) {
  TempDir dir;
  {
    // A file large enough that the whole-file check the start sets off is
    // still reading it when the engine is asked to quit at once.
    auto store = orvel_store::Store::create(dir.path(), std::nullopt, false);
    ASSERT_TRUE(store);
    auto filled = store->connection().batch(
        "CREATE TABLE ballast(b BLOB NOT NULL);"
        "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n WHERE x<20000)"
        " INSERT INTO ballast SELECT randomblob(3000) FROM n");
    ASSERT_TRUE(filled) << filled.error().message();
  }
  std::filesystem::remove(dir.path() / "last-check");
  Host host;
  auto engine = start(dir.path(), host, true);
  ASSERT_TRUE(engine);
  ASSERT_TRUE(host.wait_for(*engine, is_ready));
  Engine::join(std::move(engine));
  // The seeding wrote to the log; the quit's checkpoint emptied it, so the
  // next start has nothing to check.
  const auto log = dir.path() / "orvel.sqlite-wal";
  std::error_code ec;
  const auto size = std::filesystem::file_size(log, ec);
  EXPECT_TRUE(ec || size == 0) << size << " bytes left in the log";
}

TEST(Engine, StopWithinZeroAndDroppingWithoutJoin) {
  TempDir dir;
  Host host;
  auto engine = start(dir.path(), host, false);
  ASSERT_TRUE(engine);
  ASSERT_TRUE(host.wait_for(*engine, is_ready));
  // A running engine cannot have stopped within no time at all.
  EXPECT_FALSE(engine->stop_within(std::chrono::nanoseconds(0)));
  EXPECT_FALSE(engine->submit(parse(R"({"CloseReaderFor":{"open":1}})")));  // stop asked: Closed
  engine.reset();  // the owner finishes its quit sequence by itself
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    auto writer = orvel_store::Store::open(dir.path(), true);
    if (writer) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the profile stays held";
    std::this_thread::sleep_for(20ms);
  }
}

TEST(Engine, PendingLimitAndClosedRepliesAfterStop) {
  TempDir dir;
  Host host;
  auto engine = start(dir.path(), host, false);
  ASSERT_TRUE(engine);
  ASSERT_TRUE(host.wait_for(*engine, is_ready));
  const auto command = R"({"CloseReaderFor":{"open":1}})";
  for (std::uint64_t i = 1; i <= 16; ++i) {
    auto id = engine->submit(parse(command));
    ASSERT_TRUE(id) << i;
    EXPECT_EQ(*id, i);
  }
  auto full = engine->submit(parse(command));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), Fault(Fault::Full{}));
  // One reply read frees one slot; the refused command took no id.
  ASSERT_TRUE(host.wait_for(*engine, [](const Event& e) { return e.is_reply(); }));
  auto next = engine->submit(parse(command));
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, 17u);

  // Stop without reading: the replies already sent are dropped by the wait,
  // and every id still pending comes back Closed, smallest first.
  ASSERT_TRUE(engine->stop_within(20s));
  std::vector<std::uint64_t> closed;
  bool stopped = false;
  while (auto e = engine->try_event()) {
    if (e->is_stopped()) {
      stopped = true;
      continue;
    }
    ASSERT_FALSE(stopped) << "nothing after the stopped event";
    const auto& r = std::get<Event::Reply>(e->v);
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error(), Fault(Fault::Closed{}));
    closed.push_back(r.id);
  }
  EXPECT_TRUE(stopped);
  EXPECT_EQ(closed.size(), 16u);
  EXPECT_TRUE(std::is_sorted(closed.begin(), closed.end()));
  Engine::join(std::move(engine));
}

// An engine that could not start: the failure event with `fault`, then the
// stopped event.
void expect_start_failure(Host& host, Engine& engine, const Fault& fault) {
  auto failed = host.wait_for(engine, [](const Event& e) { return !e.is_stopped(); });
  ASSERT_TRUE(failed);
  ASSERT_TRUE(std::holds_alternative<Event::Failed>(failed->v));
  EXPECT_EQ(std::get<Event::Failed>(failed->v).fault, fault);
  EXPECT_TRUE(host.wait_for(engine, is_stopped));
}

TEST(Engine, AHeldProfileFailsBusyAndAFixtureInvalid) {
  TempDir dir;
  Host host;
  auto first = start(dir.path(), host, false);
  ASSERT_TRUE(first);
  ASSERT_TRUE(host.wait_for(*first, is_ready));

  Host other;
  auto second = start(dir.path(), other, false);
  ASSERT_TRUE(second);
  expect_start_failure(other, *second, Fault(Fault::Busy{}));
  Engine::join(std::move(second));

  TempDir fixture_dir;
  api::Options o;
  o.profile = fixture_dir.path();
  o.fixture = true;
  Host third;
  auto fixture = Engine::start(std::move(o), third.callback());
  ASSERT_TRUE(fixture);
  expect_start_failure(third, **fixture, Fault(Fault::Invalid{}));
  EXPECT_FALSE(std::filesystem::exists(fixture_dir.path() / "orvel.sqlite"));
  Engine::join(std::move(*fixture));

  Engine::join(std::move(first));
}

TEST(Engine, WakesOncePerBatchOfEvents) {
  TempDir dir;
  Host host;
  auto engine = start(dir.path(), host, false);
  ASSERT_TRUE(engine);
  ASSERT_TRUE(host.wait_for(*engine, is_ready));
  while (engine->try_event()) {
  }
  std::uint64_t before;
  {
    std::lock_guard lk(host.m);
    before = host.wakes;
  }
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(engine->submit(parse(R"({"CloseReaderFor":{"open":1}})")));
  // Wait until all eight are answered without reading them.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  {
    std::unique_lock lk(host.m);
    host.cv.wait_until(lk, deadline, [&] { return host.wakes > before; });
  }
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard lk(host.m);
    EXPECT_EQ(host.wakes, before + 1);
  }
  int replies = 0;
  while (replies < 8 && host.wait_for(*engine, [](const Event& e) { return e.is_reply(); })) ++replies;
  EXPECT_EQ(replies, 8);
  Engine::join(std::move(engine));
}

// Many host threads share one engine (one at a time, as the engine asks)
// while its owner and query threads answer: every admitted request is
// answered exactly once, refusals are Full only, and ids never repeat.
TEST(Engine, ManySubmittingThreads) {
  TempDir dir;
  Host host;
  auto engine = start(dir.path(), host, false);
  ASSERT_TRUE(engine);
  ASSERT_TRUE(host.wait_for(*engine, is_ready));
  std::mutex engine_lock;
  std::set<std::uint64_t> admitted;
  std::set<std::uint64_t> answered;
  std::atomic<int> full{0};
  std::atomic<bool> done{false};
  const char* commands[] = {R"({"CloseReaderFor":{"open":1}})", R"({"Directory":null})",
                            R"({"View":{"preset":"calm","route":{"scope":"Inboxes","stack":null,"all":false,"tab":null,"more":false,"open":[]},"epoch":1,"limit":20}})"};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto c = parse(commands[(t + i) % 3]);
        std::lock_guard lk(engine_lock);
        auto id = engine->submit(std::move(c));
        if (id) {
          EXPECT_TRUE(admitted.insert(*id).second);
        } else {
          EXPECT_EQ(id.error(), Fault(Fault::Full{}));
          ++full;
        }
      }
    });
  }
  std::thread reader([&] {
    while (!done.load()) {
      std::unique_lock lk(engine_lock);
      while (auto e = engine->try_event()) {
        if (auto* r = std::get_if<Event::Reply>(&e->v)) {
          EXPECT_TRUE(answered.insert(r->id).second);
        }
      }
      lk.unlock();
      std::this_thread::yield();
    }
  });
  for (auto& t : threads) t.join();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    {
      std::lock_guard lk(engine_lock);
      if (answered.size() == admitted.size()) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(5ms);
  }
  done = true;
  reader.join();
  EXPECT_EQ(answered, admitted);
  EXPECT_EQ(admitted.size() + full.load(), 1600u);
  Engine::join(std::move(engine));
}

// A profile whose credentials live in files, with three reservations: a
// handle its IMAP account names, a loose handle with its secret, and a
// handle no credential store can take.
constexpr const char* kNamedItem = "aaaaaaaa-1111-4222-8333-444444444444";
constexpr const char* kLooseItem = "bbbbbbbb-1111-4222-8333-444444444444";
constexpr const char* kBadItem = "not-a-handle";

void reserved_profile(const std::filesystem::path& dir) {
  auto store = orvel_store::Store::create(dir, std::nullopt, false);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->schema_steps().init_credentials());
  ASSERT_TRUE(store->connection().batch(std::string(
      "INSERT INTO accounts(id,name,kind,identity_name,endpoint,hue,filing,archivable)"
      " VALUES('work','Work','imap','Me','me@example.org',0,'folders',1);"
      "INSERT INTO imap_accounts(a,host,port,tls,username,test_ca,credential,fixture_file,server_caps)"
      " VALUES('work','imap.example.org',993,'tls','me',NULL,'") + kNamedItem + "',0,'')"));
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  ASSERT_TRUE(orvel_platform::secrets::linux_files::enable(dir));
  for (const char* h : {kNamedItem, kLooseItem}) {
    auto item = orvel_platform::secrets::open(dir, h, "h", false, false);
    ASSERT_TRUE(item);
    ASSERT_TRUE((*item)->put("s3cret"));
  }
  for (const char* h : {kNamedItem, kLooseItem, kBadItem}) ASSERT_TRUE(store->account_book().reserve_handle(h, "h", false));
}

std::vector<std::string> reservations(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  auto store = orvel_store::Store::open(dir, false);
  if (!store) return {"unreadable"};
  auto all = store->schema_steps().pending_credentials();
  if (!all) return {"unreadable"};
  for (const auto& p : *all) out.push_back(p.handle);
  std::sort(out.begin(), out.end());
  return out;
}

bool item_file(const std::filesystem::path& dir, const char* handle) {
  return std::filesystem::exists(dir / "credential-files" / handle);
}

TEST(Engine, TheStartRemovesTheItemsOfUnfinishedSignIns) {
  struct Case {
    const char* name;
    bool background;
    std::vector<std::string> left;
    bool loose_file;
  };
  const std::vector<Case> cases = {
      {"with background work", true, {kBadItem}, false},
      {"without background work", false, {kNamedItem, kLooseItem, kBadItem}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    reserved_profile(dir.path());
    api::Options o;
    o.profile = dir.path();
    o.this_is_the_profile = true;
    o.background = c.background;
    o.network = orvel_api::accounts::NetworkPath::Offline;
    Host host;
    auto engine = Engine::start(std::move(o), host.callback());
    ASSERT_TRUE(engine);
    ASSERT_TRUE(host.wait_for(**engine, is_ready));
    EXPECT_TRUE((*engine)->stop_within(20s));
    Engine::join(std::move(*engine));
    auto want = c.left;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(reservations(dir.path()), want);
    EXPECT_EQ(item_file(dir.path(), kLooseItem), c.loose_file);
    // A reservation its row names loses only the reservation.
    EXPECT_TRUE(item_file(dir.path(), kNamedItem));
    // The credential store knows the profile it serves.
    EXPECT_TRUE(orvel_platform::secrets::profile_tag());
  }
  bool logged = false;
  for (const auto& line : log::recent_log())
    if (line.label == "unfinished sign-in's item kept" && line.detail == "keychainError") logged = true;
  EXPECT_TRUE(logged);
}

TEST(Engine, ACopiedProfileMakesNoCredentialCalls) {
  TempDir root;
  const auto original = root.path() / "original";
  const auto copy = root.path() / "copy";
  std::filesystem::create_directories(original);
  reserved_profile(original);
  {
    Host host;
    auto engine = start(original, host, false);
    ASSERT_TRUE(engine);
    ASSERT_TRUE(host.wait_for(*engine, is_ready));
    Engine::join(std::move(engine));
  }
  std::filesystem::copy(original, copy, std::filesystem::copy_options::recursive);
  std::filesystem::remove(copy / "owner.lock");
  api::Options o;
  o.profile = copy;
  o.background = true;
  o.network = orvel_api::accounts::NetworkPath::Offline;
  Host host;
  auto engine = Engine::start(std::move(o), host.callback());
  ASSERT_TRUE(engine);
  ASSERT_TRUE(host.wait_for(**engine, is_ready));
  const auto policy = orvel_platform::secrets::policy();
  Engine::join(std::move(*engine));
  // The rest of this process is no copy and uses the credential store again.
  const bool marked = api::profile_copy().has_value();
  api::set_profile_copy(std::nullopt);
  orvel_platform::secrets::set_policy(orvel_platform::secrets::Policy::ReadWrite);
  EXPECT_TRUE(marked);
  EXPECT_EQ(policy, orvel_platform::secrets::Policy::NoCalls);
  // Nothing was removed from the items the copy shares with its original.
  std::vector<std::string> all = {kNamedItem, kLooseItem, kBadItem};
  std::sort(all.begin(), all.end());
  EXPECT_EQ(reservations(copy), all);
  EXPECT_TRUE(item_file(copy, kLooseItem));
}

}  // namespace engine_test
}  // namespace orvel_engine
