// The sync and attention commands on a real worker over a demonstration
// profile: each request is answered once, at once or by the step it started.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "orvel_core/task/runtime.hpp"
#include "orvel_core/task/select.hpp"
#include "orvel_core/time.hpp"
#include "orvel_engine/read/mail_facts.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/sync/sync.hpp"
#include "orvel_engine/worker/testing.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "source_synthetic/synthetic.hpp"

namespace orvel_engine::worker {
namespace commands_test {

namespace asio = boost::asio;
namespace cmd = orvel_api::command;
namespace task = orvel_core::task;
using namespace std::chrono;
using orvel_api::accounts::NetworkPath;
using orvel_api::accounts::SyncState;
using orvel_api::answer::Answer;
using orvel_api::answer::Event;

constexpr std::uint32_t kCommandSeed = 20261219;

// A worker on a demonstration profile whose accounts are registered and
// watched, driven as the owner loop drives it.
struct CommandRig {
  CommandRig() {
    auto built = task::Runtime::build({});
    EXPECT_TRUE(built);
    if (built) rt = std::move(*built);
    EXPECT_TRUE(rig.worker);
    // The tables start-up makes besides the rig's.
    for (auto init :
         {&orvel_store::schema::Steps::init_credentials, &orvel_store::schema::Steps::init_google,
          &orvel_store::schema::Steps::init_outbox, &orvel_store::schema::Steps::init_submissions,
          &orvel_store::schema::Steps::init_attachments, &orvel_store::schema::Steps::init_search})
      EXPECT_TRUE((w().store.schema_steps().*init)());
    EXPECT_TRUE(w().store.ensure_demo(kCommandSeed, orvel_core::time::now_ms(), 0));
    auto demo = w().store.demo();
    EXPECT_TRUE(demo);
    for (auto& source : source_synthetic::accounts(*demo)) {
      auto discovery = rt->block_on(source->discover());
      EXPECT_TRUE(discovery && w().store.intake().register_discovery(*discovery));
      accounts.push_back(source->account.id);
      w().accounts().track(source->account.id);
    }
  }
  ~CommandRig() {
    w().jobs.abort_all();
    if (rt) rt->shutdown();
  }
  Worker& w() { return *rig.worker; }

  // One command through the worker's frame; an answer given at once is
  // recorded as the owner loop would send it.
  void command(std::uint64_t id, cmd::Command c, api::Asker asker = api::Asker::Local) {
    auto now = rt->block_on(w().command(id, std::move(c), asker));
    if (now) w().reply(id, std::move(*now));
  }

  // Takes in pushes and routes finished jobs until no job is left.
  void drive() {
    rt->block_on([](CommandRig& r) -> asio::awaitable<void> {
      Worker& w = r.w();
      while (!w.jobs.is_empty()) {
        auto got = co_await task::select(task::recv(*r.rig.pushes), task::join_next(w.jobs));
        if (got.index() == 0) {
          if (auto push = std::move(std::get<0>(got))) co_await w.push_page(std::move(*push));
        } else if (auto job = std::move(std::get<1>(got)); job && *job) {
          co_await w.finish(std::move(**job));
        }
      }
    }(*this));
  }

  // Every answer sent so far, by request id, in order.
  std::map<std::uint64_t, std::vector<Outcome>> answers() {
    while (auto e = rig.events->try_recv())
      if (auto* reply = std::get_if<Event::Reply>(&e->v)) seen[reply->id].push_back(std::move(reply->result));
    return seen;
  }

  std::unique_ptr<task::Runtime> rt;
  testing::WorkerRig rig;
  std::vector<std::string> accounts;
  std::map<std::uint64_t, std::vector<Outcome>> seen;
};

// What one request ended with: an answer's kind, or a fault.
std::string answered_as(const Outcome& o) {
  if (!o) return "fault " + o.error().message();
  return std::string(orvel_api::answer::tag_of(*o));
}

TEST(SyncCommands, EachRequestIsAnsweredOnce) {
  CommandRig r;
  ASSERT_TRUE(r.rt);
  ASSERT_GE(r.accounts.size(), 2u);
  const std::string a = r.accounts[0], b = r.accounts[1];
  const std::string invalid = "fault " + Fault(Fault::Invalid{}).message();
  struct Case {
    const char* name;
    cmd::Command command;
    std::string answer;
    api::Asker asker = api::Asker::Local;
  };
  const std::vector<Case> cases = {
      {"a sync of an unknown account", cmd::Command(cmd::Sync{"nobody"}), invalid},
      {"no pages, even for an unknown account", cmd::Command(cmd::SyncPages{"nobody", 0}), invalid},
      {"pages of an unknown account", cmd::Command(cmd::SyncPages{"nobody", 2}), invalid},
      {"a head check of an unknown account", cmd::Command(cmd::CheckNew{"nobody"}), invalid},
      {"a check of an unknown account", cmd::Command(cmd::CheckNow{std::string("nobody")}), invalid},
      {"a sync", cmd::Command(cmd::Sync{a}), "Synced"},
      {"one page of another account", cmd::Command(cmd::SyncPages{b, 1}), "Synced"},
      {"the foreground", cmd::Command(cmd::SetForeground{true}), "Configured"},
      {"a network path from afar", cmd::Command(cmd::NetworkChanged{NetworkPath::Metered}), invalid,
       api::Asker::Remote},
      {"a server search of too long a text", cmd::Command(cmd::SearchServer{std::string(2049, 'x'), "@inboxes", 5}),
       invalid},
      {"a server search", cmd::Command(cmd::SearchServer{"invoice", "@everywhere", 0}), "ServerSearch"},
      {"a body of a message the profile does not hold", cmd::Command(cmd::Hydrate{{a, "none"}, "none"}), invalid},
  };
  std::uint64_t id = 100;
  for (const auto& c : cases) r.command(++id, c.command, c.asker);
  r.drive();
  auto answers = r.answers();
  id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& got = answers[++id];
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(answered_as(got.front()), c.answer);
  }
  // The network was never changed from afar; the page bound held.
  EXPECT_EQ(r.w().read->network_path.load(), NetworkPath::Unknown);
  const auto& paged = answers[107].front();
  ASSERT_TRUE(paged);
  EXPECT_EQ(std::get<Answer::Synced>(paged->v).value.pages, 1u);
  EXPECT_FALSE(std::get<Answer::Synced>(paged->v).value.complete);
  const auto& whole = answers[106].front();
  ASSERT_TRUE(whole);
  EXPECT_TRUE(std::get<Answer::Synced>(whole->v).value.complete);
  // Demonstration accounts have no server to search.
  const auto& search = std::get<Answer::ServerSearch>(answers[111].front()->v).value;
  EXPECT_FALSE(search.ran);
  ASSERT_EQ(search.not_searched.size(), r.accounts.size());
  for (const auto& [account, why] : search.not_searched) EXPECT_EQ(why, "noProviderSearch");
}

TEST(SyncCommands, ASecondSyncWhileOneRunsIsRefusedAndTheFirstStillAnswered) {
  CommandRig r;
  ASSERT_TRUE(r.rt);
  const std::string a = r.accounts[0];
  r.command(1, cmd::Command(cmd::Sync{a}));
  EXPECT_TRUE(r.w().sync().runs().sync_tasks.contains(a));
  r.command(2, cmd::Command(cmd::Sync{a}));
  r.command(3, cmd::Command(cmd::SyncPages{a, 1}));
  auto early = r.answers();
  EXPECT_FALSE(early.contains(1));
  ASSERT_EQ(early[2].size(), 1u);
  EXPECT_EQ(answered_as(early[2].front()), "fault " + Fault(Fault::Full{}).message());
  // The page-bounded sync of a pulling account asks for a head check
  // instead, which answers when its look at the inbox ends.
  EXPECT_FALSE(early.contains(3));
  r.drive();
  auto answers = r.answers();
  ASSERT_EQ(answers[1].size(), 1u);
  EXPECT_EQ(answered_as(answers[1].front()), "Synced");
  EXPECT_EQ(answers[2].size(), 1u);
  EXPECT_EQ(answers[3].size(), 1u);
  // Once the run has ended, a head check of the account starts the next run.
  r.command(4, cmd::Command(cmd::CheckNew{a}));
  r.drive();
  answers = r.answers();
  ASSERT_EQ(answers[4].size(), 1u);
  EXPECT_EQ(answered_as(answers[4].front()), "Synced");
}

// A body the person waits for is fetched and answered once, whether its
// parts are missing or already stored.
TEST(SyncCommands, HydrateAnswersOnceWhenTheFetchEnds) {
  CommandRig r;
  ASSERT_TRUE(r.rt);
  const std::string a = r.accounts[0];
  r.command(1, cmd::Command(cmd::Sync{a}));
  r.drive();
  auto found = r.w().store.connection().query_rows<std::string, std::string>(
      "SELECT e.conversation,p.entry FROM parts p JOIN entries e ON (e.a,e.id)=(p.a,p.entry) "
      "WHERE p.a=?1 AND p.filename IS NULL AND p.downloadable AND p.original IS NULL ORDER BY p.entry LIMIT 1",
      a);
  ASSERT_TRUE(found && found->size() == 1);
  const auto& [conversation, message] = found->front();
  const orvel_api::list::Key key(a, conversation);
  r.command(2, cmd::Command(cmd::Hydrate{key, message}));
  r.drive();
  r.command(3, cmd::Command(cmd::Hydrate{key, message}));  // nothing missing now
  auto answers = r.answers();
  for (std::uint64_t id : {2, 3}) {
    SCOPED_TRACE(id);
    ASSERT_EQ(answers[id].size(), 1u);
    EXPECT_EQ(answered_as(answers[id].front()), "Hydrated");
  }
}

TEST(SyncCommands, CheckNowAnswersOnceAndLooksAtEveryAccountNotCoolingDown) {
  CommandRig r;
  ASSERT_TRUE(r.rt);
  ASSERT_GE(r.accounts.size(), 3u);
  Worker& w = r.w();
  const auto later = steady_clock::now() + hours(1);
  for (auto& [account, watch] : w.sync().runs().watches) {
    watch.next_sync = later;
    watch.attempts = 3;
  }
  const std::string cooling = r.accounts[0], signing = r.accounts[1], plain = r.accounts[2];
  w.sync().runs().watches.at(cooling).cooldown->lock()->until = later;
  w.sync().runs().watches.at(signing).state = SyncState::SignInNeeded{};
  r.command(1, cmd::Command(cmd::CheckNow{}));
  auto answers = r.answers();
  ASSERT_EQ(answers[1].size(), 1u);
  EXPECT_EQ(answered_as(answers[1].front()), "Configured");
  EXPECT_EQ(w.sync().runs().watches.at(cooling).attempts, 3);
  EXPECT_FALSE(w.sync().runs().sync_tasks.contains(cooling));
  EXPECT_EQ(w.sync().runs().watches.at(signing).attempts, 0);
  EXPECT_EQ(w.sync().runs().watches.at(signing).next_sync, later);
  EXPECT_EQ(w.sync().runs().watches.at(plain).attempts, 0);
  EXPECT_LE(w.sync().runs().watches.at(plain).next_sync, steady_clock::now());
  // The head check of an idle account without a server cursor starts a run.
  EXPECT_TRUE(w.sync().runs().sync_tasks.contains(plain));
  r.drive();
  EXPECT_TRUE(std::holds_alternative<SyncState::Idle>(w.sync().runs().watches.at(plain).state.v));
  EXPECT_EQ(r.answers()[1].size(), 1u);
}

TEST(SyncCommands, NetworkChangedStopsTheOwnWatchAndOfflineEndsTheIdleTasks) {
  struct Case {
    const char* name;
    NetworkPath path;
    bool download_anyway;
    NetworkPath download;
    bool idle_left;
  };
  const std::vector<Case> cases = {
      {"metered", NetworkPath::Metered, false, NetworkPath::Metered, true},
      {"metered, downloads let run", NetworkPath::Metered, true, NetworkPath::Unmetered, true},
      {"constrained, downloads let run", NetworkPath::Constrained, true, NetworkPath::Unmetered, true},
      {"unmetered", NetworkPath::Unmetered, false, NetworkPath::Unmetered, true},
      {"offline", NetworkPath::Offline, true, NetworkPath::Offline, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandRig r;
    ASSERT_TRUE(r.rt);
    Worker& w = r.w();
    w.read->download_anyway.store(c.download_anyway);
    w.read->paused_downloads.lock()->insert(r.accounts[0]);
    std::vector<task::AbortHandle> idle;
    for (const auto& account : r.accounts) {
      auto handle = w.jobs.spawn(r.rt->executor(), []() -> asio::awaitable<Done> {
        co_await task::sleep(hours(1));
        co_return Done(Done::Sync{"", 0, false});
      }());
      idle.push_back(handle);
      w.sync().idle_tasks().emplace(account, handle);
    }
    r.command(1, cmd::Command(cmd::NetworkChanged{c.path}));
    auto answers = r.answers();
    ASSERT_EQ(answers[1].size(), 1u);
    EXPECT_EQ(answered_as(answers[1].front()), "Configured");
    EXPECT_FALSE(w.connectivity.watch_network);
    EXPECT_FALSE(w.connectivity.monitor());
    EXPECT_EQ(w.read->network_path.load(), c.path);
    EXPECT_EQ(w.read->download_path.load(), c.download);
    EXPECT_EQ(w.read->paused_downloads.read()->empty(), c.download == NetworkPath::Unmetered);
    EXPECT_EQ(w.sync().idle_tasks().size(), c.idle_left ? r.accounts.size() : 0u);
    // An aborted task ends on its own thread: allow a loaded machine up to
    // five seconds for it.
    const auto all_finished = [&] {
      return std::all_of(idle.begin(), idle.end(), [](const auto& h) { return h.is_finished(); });
    };
    for (int i = 0; i < (c.idle_left ? 2 : 500) && !all_finished(); ++i)
      r.rt->block_on(task::sleep(milliseconds(10)));
    for (const auto& handle : idle) EXPECT_EQ(handle.is_finished(), !c.idle_left);
    // A monitor never starts again once the host reports the path.
    w.start_network_monitor();
    EXPECT_FALSE(w.connectivity.monitor());
  }
}

TEST(SyncCommands, TheForegroundPollsIdleAccountsSoonerAndTheBackgroundHandsTheTimeBack) {
  CommandRig r;
  ASSERT_TRUE(r.rt);
  Worker& w = r.w();
  w.sync().runs().set_head_interval(seconds(60));
  const std::string idle = r.accounts[0], retrying = r.accounts[1];
  const auto far = steady_clock::now() + seconds(50);
  for (auto& [account, watch] : w.sync().runs().watches) watch.next_sync = far;
  w.sync().runs().watches.at(retrying).state = SyncState::Retry{Fault(Fault::Offline{}), {60, 0}};

  const auto before = steady_clock::now();
  r.command(1, cmd::Command(cmd::SetForeground{true}));
  EXPECT_TRUE(w.sync().runs().foreground());
  const auto soon = w.sync().runs().watches.at(idle).next_sync;
  EXPECT_GE(soon, before + seconds(15));
  EXPECT_LE(soon, steady_clock::now() + seconds(15));
  EXPECT_EQ(w.sync().runs().watches.at(retrying).next_sync, far);  // only idle accounts

  r.command(2, cmd::Command(cmd::SetForeground{false}));
  EXPECT_FALSE(w.sync().runs().foreground());
  EXPECT_EQ(w.sync().runs().watches.at(idle).next_sync, soon + seconds(45));
  EXPECT_EQ(w.sync().runs().watches.at(retrying).next_sync, far);
  auto answers = r.answers();
  EXPECT_EQ(answered_as(answers[1].at(0)), "Configured");
  EXPECT_EQ(answered_as(answers[2].at(0)), "Configured");
}

TEST(SyncCommands, NewMailAnswersItsPageAtOnceWhileNothingIsHeldBack) {
  CommandRig r;
  ASSERT_TRUE(r.rt);
  const std::string a = r.accounts[0];
  r.command(1, cmd::Command(cmd::Sync{a}));
  r.drive();
  // Through the frame, for a notification or not, with a limit bounded.
  struct Case {
    std::int64_t after;
    std::uint64_t limit;
    bool notify;
  };
  std::uint64_t id = 10;
  const std::vector<Case> cases = {{0, 0, false}, {0, 3, true}, {0, 900, false}, {1 << 30, 5, true}};
  for (const auto& c : cases) r.command(++id, cmd::Command(cmd::NewMail{c.after, c.limit, c.notify}));
  auto answers = r.answers();
  id = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(id + 1);
    const auto& got = answers[++id];
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(got.front()) << got.front().error().message();
    const auto& arrived = std::get<Answer::Arrivals>(got.front()->v).value;
    auto direct = read::new_mail(r.w().store, c.after, c.limit);
    ASSERT_TRUE(direct);
    EXPECT_EQ(arrived, *direct);
    EXPECT_LE(arrived.items.size(), std::clamp<std::uint64_t>(c.limit, 1, 500));
  }
  orvel_api::list::ArrivalPage page;
  page.last = 9;
  for (bool notify : {false, true}) {
    SCOPED_TRACE(notify);
    auto answer = r.w().sync().new_mail_answer(1, 0, 10, notify, page);
    ASSERT_TRUE(answer);
    EXPECT_EQ(std::get<Answer::Arrivals>(answer->v).value, page);
  }
}

}  // namespace commands_test
}  // namespace orvel_engine::worker
