#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "orvel_core/task/select.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/accounts/testing.hpp"
#include "orvel_engine/worker/network/reachable.hpp"
#include "orvel_engine/worker/testing.hpp"
#include "orvel_platform/dbus_test_fixture.hpp"
#include "orvel_source/reasons.hpp"

namespace orvel_engine::worker {
namespace connectivity_test {

using namespace std::chrono_literals;
using orvel_api::accounts::NetworkPath;
using orvel_api::accounts::SyncState;
using orvel_core::Result;
using testing::WorkerRig;

// Runs one push that answers nothing.
void push_plain(Worker& w, Push p) {
  boost::asio::io_context ctx;
  auto done = boost::asio::co_spawn(ctx, w.push_page(std::move(p)), boost::asio::use_future);
  ctx.run();
  done.get();
}

TEST(WorkerPush, NetworkChangesOnlyWhenTheEngineWatchesIt) {
  for (bool watched : {true, false}) {
    SCOPED_TRACE(watched);
    WorkerRig rig;
    ASSERT_TRUE(rig.worker);
    Worker& w = *rig.worker;
    w.connectivity.watch_network = watched;
    w.send_setup = false;
    push_plain(w, Push(Push::Network{NetworkPath::Offline}));
    EXPECT_EQ(w.connectivity.network() == NetworkPath::Offline, watched);
    EXPECT_EQ(w.read->network_path.load() == NetworkPath::Offline, watched);
    EXPECT_EQ(w.connectivity.network_changed(), watched);
    EXPECT_TRUE(w.send_setup);  // the send set-up looks again either way
  }
}

TEST(WorkerAccounts, NetworkMonitorStartsOnce) {
  struct Case {
    std::string name;
    bool background;
    NetworkPath given;
    bool host_reported;  // the host sent the network path itself
    std::uint64_t starts;
  };
  const std::vector<Case> cases = {
      {"a background engine without a given path", true, NetworkPath::Unknown, false, 1},
      {"a given path is not watched", true, NetworkPath::Metered, false, 0},
      {"a one-shot engine does not watch", false, NetworkPath::Unknown, false, 0},
      {"after the host reported the path", true, NetworkPath::Unknown, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api::Options options;
    options.background = c.background;
    options.network = c.given;
    WorkerRig rig(options);
    ASSERT_TRUE(rig.worker);
    Worker& w = *rig.worker;
    if (c.host_reported) w.connectivity.watch_network = false;
    const std::uint64_t before = network::Monitor::started();
    w.start_network_monitor();
    w.start_network_monitor();
    EXPECT_EQ(network::Monitor::started() - before, c.starts);
    EXPECT_EQ(w.connectivity.monitor().has_value(), c.starts > 0);
    if (!w.connectivity.monitor()) {
      EXPECT_FALSE(w.connectivity.sleep_watch());
    }
  }
}

// IMAP account "mail" with live work on; its server is never reached.
struct PathRig : testing::ImapAccountRig {
  PathRig() {
    EXPECT_TRUE(rig.sql(testing::mail_account_rows("99999999-1111-4222-8333-777777777777")));
    w().settings.background = true;
    w().accounts().track("mail");
  }
  template <class F>
  auto owner(F body) {
    return rt->block_on([](F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
      co_return f();
    }(std::move(body)));
  }
  Watch& watch() { return w().sync().runs().watches.at("mail"); }
  // A task that runs until it is aborted, standing for the account's run.
  orvel_core::task::AbortHandle parked() {
    return w().jobs.spawn(rt->executor(), []() -> boost::asio::awaitable<Done> {
      co_await orvel_core::task::sleep(1h);
      co_return Done(Done::Sync{"mail", 0, false});
    }());
  }
  std::pair<std::uint64_t, orvel_core::task::OneshotReceiver<Outcome>> asker() {
    auto [tx, rx] = orvel_core::task::oneshot<Outcome>();
    return {w().ask(std::move(tx)), std::move(rx)};
  }
  Result<void, Fault> set(NetworkPath path) {
    return owner([&] { return w().set_network(path); });
  }
};

Fault unavailable() {
  orvel_source::ProviderFailure failure;
  failure.kind = orvel_source::FailureKind::Unavailable;
  failure.reason = orvel_source::reasons::kServerNotPublic;
  failure.domain = "client";
  return Fault(Fault::Provider{failure});
}

bool due(const Watch& w) {
  return w.next_sync <= std::chrono::steady_clock::now();
}

TEST(NetworkPathChange, GoingOfflineEndsTheAccountsLiveWork) {
  PathRig r;
  ASSERT_TRUE(r.rt);
  Worker& w = r.w();
  auto [head_id, head_answer] = r.asker();
  w.sync().runs().head_watches()["mail"] = HeadWatch{{head_id}, {}, r.parked(), true};
  auto [run_id, run_answer] = r.asker();
  w.sync().runs().sync_tasks.insert_or_assign("mail", r.parked());
  r.watch().run = 7;
  r.watch().writing = true;
  r.watch().asked = run_id;
  ASSERT_TRUE(r.set(NetworkPath::Offline));
  for (auto* answer : {&head_answer, &run_answer}) {
    auto got = answer->try_take();
    ASSERT_TRUE(got);
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error(), Fault(Fault::Offline{}));
  }
  EXPECT_FALSE(w.sync().runs().head_check_asked("mail"));
  EXPECT_FALSE(w.sync().runs().sync_tasks.contains("mail"));
  EXPECT_EQ(r.watch().run, 0u);
  EXPECT_FALSE(r.watch().writing);
  const auto* retry = std::get_if<SyncState::Retry>(&r.watch().state.v);
  ASSERT_TRUE(retry);
  EXPECT_EQ(retry->cause, Fault(Fault::Offline{}));
  EXPECT_FALSE(due(r.watch()));  // a failed account is not made due
  // The same path again ends a run started meanwhile.
  w.sync().runs().sync_tasks.insert_or_assign("mail", r.parked());
  ASSERT_TRUE(r.set(NetworkPath::Offline));
  EXPECT_FALSE(w.sync().runs().sync_tasks.contains("mail"));
  EXPECT_FALSE(due(r.watch()));
}

TEST(NetworkPathChange, NetworkFailuresAreRetriedAtOnceWhenThePathAllows) {
  struct Case {
    std::string name;
    Fault cause;
    bool live;
    NetworkPath from;
    bool due;
    std::uint8_t attempts;
  };
  const std::vector<Case> cases = {
      {"offline, back online", Fault(Fault::Offline{}), true, NetworkPath::Offline, true, 0},
      {"a server not public, back online", unavailable(), true, NetworkPath::Offline, true, 0},
      {"another fault waits out its delay", Fault(Fault::Storage{}), true, NetworkPath::Offline,
       false, 3},
      {"live work off: no retry now", Fault(Fault::Offline{}), false, NetworkPath::Offline, false,
       3},
      {"not coming back: due, the count kept", Fault(Fault::Offline{}), true, NetworkPath::Unknown,
       true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PathRig r;
    ASSERT_TRUE(r.rt);
    r.w().settings.background = c.live;
    r.w().connectivity.assume(c.from);
    r.watch().state = SyncState::Retry{c.cause, {}};
    r.watch().attempts = 3;
    r.watch().next_sync = std::chrono::steady_clock::now() + 1h;
    ASSERT_TRUE(r.set(NetworkPath::Unmetered));
    EXPECT_EQ(due(r.watch()), c.due);
    EXPECT_EQ(r.watch().attempts, c.attempts);
  }
}

TEST(NetworkPathChange, BackOnlineDropsIdleAndFreshens) {
  PathRig r;
  ASSERT_TRUE(r.rt);
  r.w().connectivity.assume(NetworkPath::Offline);
  r.w().sync().idle_tasks().emplace("mail", r.parked());
  ::setenv("ORVEL_METRICS", "1", 1);
  ::testing::internal::CaptureStderr();
  const bool done = static_cast<bool>(r.set(NetworkPath::Unmetered));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ::unsetenv("ORVEL_METRICS");
  ASSERT_TRUE(done);
  EXPECT_FALSE(r.w().sync().idle_tasks().contains("mail"));
  EXPECT_NE(err.find("orvel: freshen (network): "), std::string::npos) << err;
}

TEST(NetworkPathChange, NoIdleConnectionOutlivesASleepOrAWaking) {
  for (auto notice : {network::kSleeping, network::kAwake}) {
    SCOPED_TRACE(static_cast<int>(notice));
    PathRig r;
    ASSERT_TRUE(r.rt);
    r.w().sync().idle_tasks().emplace("mail", r.parked());
    r.w().power_notice(notice);
    EXPECT_TRUE(r.w().sync().idle_tasks().empty());
  }
}

TEST(NetworkPathChange, PacesAndHeldBackDownloadsFollowTheEffectivePath) {
  struct Case {
    std::string name;
    NetworkPath before;
    bool download_anyway;
    NetworkPath reported;
    NetworkPath effective;
    bool paces_kept;
    bool released;  // the held-back account is due again
  };
  const std::vector<Case> cases = {
      {"the same path again keeps the paces", NetworkPath::Metered, false, NetworkPath::Metered,
       NetworkPath::Metered, true, false},
      {"a new path drops them", NetworkPath::Unmetered, false, NetworkPath::Metered,
       NetworkPath::Metered, false, false},
      {"downloads let run on a metered path", NetworkPath::Metered, true, NetworkPath::Metered,
       NetworkPath::Unmetered, false, true},
      {"downloads let run, already in force", NetworkPath::Unmetered, true,
       NetworkPath::Constrained, NetworkPath::Unmetered, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PathRig r;
    ASSERT_TRUE(r.rt);
    Worker& w = r.w();
    w.connectivity.assume(c.before);
    w.read->download_anyway.store(c.download_anyway);
    w.read->pace.lock()->operator[]("mail").push_back({});
    w.sync().runs().held_back()->lock()->insert("mail");
    r.watch().next_sync = std::chrono::steady_clock::now() + 1h;
    ASSERT_TRUE(r.set(c.reported));
    EXPECT_EQ(w.connectivity.reported_network(), c.reported);
    EXPECT_EQ(w.read->network_path.load(), c.reported);
    EXPECT_EQ(w.connectivity.network(), c.effective);
    EXPECT_EQ(w.read->download_path.load(), c.effective);
    EXPECT_EQ(w.read->pace.lock()->contains("mail"), c.paces_kept);
    EXPECT_EQ(w.sync().runs().held_back()->lock()->contains("mail"), !c.released);
    EXPECT_EQ(due(r.watch()), c.released);
  }
}

TEST(NetworkPathChange, ACostlyPathRestartsOnlyBackfillingRunsThatDoNotWrite) {
  struct Case {
    std::string name;
    bool backfilling;
    bool writing;
    bool restarted;
  };
  const std::vector<Case> cases = {
      {"backfilling", true, false, true},
      {"writing", true, true, false},
      {"not backfilling", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PathRig r;
    ASSERT_TRUE(r.rt);
    Worker& w = r.w();
    w.connectivity.assume(NetworkPath::Unmetered);
    auto old = r.parked();
    w.sync().runs().sync_tasks.insert_or_assign("mail", old);
    r.watch().run = 99;  // beyond any run number the rig hands out
    r.watch().backfilling = c.backfilling;
    r.watch().writing = c.writing;
    r.watch().max_pages = 5;
    r.watch().delta.pages = 2;
    ASSERT_TRUE(r.set(NetworkPath::Metered));
    ASSERT_TRUE(w.sync().runs().sync_tasks.contains("mail"));
    EXPECT_EQ(r.watch().run != 99, c.restarted);
    // The new run carries on from the old one's progress.
    EXPECT_EQ(r.watch().max_pages, std::optional<std::uint64_t>(5));
    EXPECT_EQ(r.watch().delta.pages, 2u);
  }
}

TEST(NetworkPathChange, AReachableAccountIsDueWhenItWaitsOnTheNetworkOrOnHeldSends) {
  struct Case {
    std::string name;
    SyncState state;
    bool held;
    bool running;
    bool due;
  };
  const std::vector<Case> cases = {
      {"retrying after offline", SyncState::Retry{Fault(Fault::Offline{}), {}}, false, false, true},
      {"retrying after a server not public", SyncState::Retry{unavailable(), {}}, false, false,
       true},
      {"retrying after another fault", SyncState::Retry{Fault(Fault::Storage{}), {}}, false, false,
       false},
      {"another fault, sends held", SyncState::Retry{Fault(Fault::Storage{}), {}}, true, false,
       true},
      {"not retrying", SyncState::Idle{}, true, false, false},
      {"a run under way", SyncState::Retry{Fault(Fault::Offline{}), {}}, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PathRig r;
    ASSERT_TRUE(r.rt);
    if (c.held) {
      ASSERT_TRUE(r.rig.sql(
          "INSERT INTO submission(a,state,due,mid,draft,raw,envelope,sender,name,reply) "
          "VALUES('mail','held',1,'<held@example.com>','d',x'00','{}','me@example.com','Me',0)"));
    }
    if (c.running) r.w().sync().runs().sync_tasks.insert_or_assign("mail", r.parked());
    r.watch().state = c.state;
    r.watch().next_sync = std::chrono::steady_clock::now() + 1h;
    reachable(r.w(), "mail");
    EXPECT_EQ(due(r.watch()), c.due);
  }
}

// The engine's own watch over a private system bus: NetworkManager's and
// the login manager's news reach the worker.
class MonitorBus : public orvel_platform::testing::BusTest {
 protected:
  void SetUp() override {
    BusTest::SetUp();
    if (!on_path("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
    if (std::system("/usr/bin/python3 -c 'import dbusmock' >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "python3-dbusmock is not installed for /usr/bin/python3";
  }
  void TearDown() override {
    worker_rig.reset();
    BusTest::TearDown();
  }

  static bool on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');)
      if (!dir.empty() && ::access((std::filesystem::path(dir) / name).c_str(), X_OK) == 0)
        return true;
    return false;
  }

  // A long-running engine that watches the network itself.
  Worker& start_worker() {
    api::Options options;
    options.background = true;
    worker_rig.emplace(options);
    EXPECT_TRUE(worker_rig->worker);
    worker_rig->worker->start_network_monitor();
    return *worker_rig->worker;
  }

  // Takes pushes in, as the owner loop does, until `done` holds.
  bool take_pushes_until(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
      auto push = worker_rig->pushes->blocking_recv_until(end);
      if (!push) return false;
      if (auto* p = std::get_if<Push::Power>(&push->v)) powers.push_back(p->notice);
      push_plain(*worker_rig->worker, std::move(*push));
    }
    return true;
  }

  void set_nm(const std::string& name, std::uint32_t value) {
    try {
      auto nm = sdbus::createProxy(client(), kNm, kNmPath);
      nm->setProperty(name).onInterface(kNm).toValue(value);
    } catch (const sdbus::Error& e) {
      ADD_FAILURE() << e.getMessage();
    }
  }

  std::size_t inhibitors() {
    std::vector<
        sdbus::Struct<std::string, std::string, std::string, std::string, uint32_t, uint32_t>>
        all;
    try {
      auto manager = sdbus::createProxy(client(), kLogin, kLoginPath);
      manager->callMethod("ListInhibitors").onInterface(kManager).storeResultsTo(all);
    } catch (const sdbus::Error& e) {
      ADD_FAILURE() << e.getMessage();
    }
    return all.size();
  }

  static constexpr const char* kNm = "org.freedesktop.NetworkManager";
  static constexpr const char* kNmPath = "/org/freedesktop/NetworkManager";
  static constexpr const char* kLogin = "org.freedesktop.login1";
  static constexpr const char* kLoginPath = "/org/freedesktop/login1";
  static constexpr const char* kManager = "org.freedesktop.login1.Manager";

  std::optional<WorkerRig> worker_rig;
  std::vector<std::uint8_t> powers;
};

TEST_F(MonitorBus, ConnectivityAndMeteringReachTheNetworkPath) {
  ASSERT_NO_FATAL_FAILURE(start_bus());
  ASSERT_NO_FATAL_FAILURE(start_mock({"--template", "networkmanager"}, kNm));
  mock_call(kNm, kNmPath, "AddProperty", std::string(kNm), std::string("Metered"),
            sdbus::Variant(std::uint32_t{2}));
  set_nm("Connectivity", 4);
  Worker& w = start_worker();
  ASSERT_TRUE(w.connectivity.monitor());
  struct Step {
    std::string name;
    std::string property;
    std::uint32_t value;
    NetworkPath path;
  };
  const std::vector<Step> steps = {
      {"metered", "Metered", 1, NetworkPath::Metered},
      {"no connectivity", "Connectivity", 1, NetworkPath::Offline},
      {"full again, still metered", "Connectivity", 4, NetworkPath::Metered},
      {"not metered", "Metered", 4, NetworkPath::Unmetered},
  };
  ASSERT_TRUE(
      take_pushes_until([&] { return w.connectivity.network() == NetworkPath::Unmetered; }));
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    set_nm(s.property, s.value);
    ASSERT_TRUE(take_pushes_until([&] { return w.connectivity.network() == s.path; }));
    EXPECT_EQ(w.read->network_path.load(), s.path);
  }
}

TEST_F(MonitorBus, SleepIsHeldBackUntilTheEngineLetsItGo) {
  ASSERT_NO_FATAL_FAILURE(start_bus());
  ASSERT_NO_FATAL_FAILURE(start_mock({"--template", "logind"}, kLogin));
  Worker& w = start_worker();
  ASSERT_TRUE(w.connectivity.monitor());
  ASSERT_TRUE(w.connectivity.sleep_watch());
  ASSERT_TRUE(orvel_platform::testing::eventually([&] { return inhibitors() == 1; }));
  ASSERT_TRUE(
      orvel_platform::testing::eventually([&] { return has_match("member='PrepareForSleep'"); }));

  emit(kLogin, kLoginPath, kManager, "PrepareForSleep", "b", {sdbus::Variant(true)});
  ASSERT_TRUE(take_pushes_until([&] { return !powers.empty(); }));
  EXPECT_EQ(powers, std::vector<std::uint8_t>{network::kSleeping});
  EXPECT_TRUE(orvel_platform::testing::eventually([&] { return inhibitors() == 0; }));

  emit(kLogin, kLoginPath, kManager, "PrepareForSleep", "b", {sdbus::Variant(false)});
  ASSERT_TRUE(take_pushes_until([&] { return powers.size() == 2; }));
  EXPECT_EQ(powers.back(), network::kAwake);
  EXPECT_TRUE(orvel_platform::testing::eventually([&] { return inhibitors() == 1; }));

  // Dropping the monitor stops the watch and gives the lock up.
  w.connectivity.stop_monitor();
  EXPECT_TRUE(orvel_platform::testing::eventually([&] { return inhibitors() == 0; }));
}

TEST_F(MonitorBus, SayAnswersByTheSleepWatch) {
  ASSERT_NO_FATAL_FAILURE(start_bus());
  ASSERT_NO_FATAL_FAILURE(start_mock({"--template", "logind"}, kLogin));
  WorkerRig rig;
  ASSERT_TRUE(rig.worker);
  auto monitor = network::Monitor::start(rig.worker->push_sender);
  ASSERT_TRUE(monitor);
  EXPECT_FALSE(monitor->say("go"));  // no sleep watch yet
  EXPECT_FALSE(monitor->say("sleep"));
  EXPECT_TRUE(monitor->say("power"));
  ASSERT_TRUE(orvel_platform::testing::eventually([&] { return inhibitors() == 1; }));
  EXPECT_TRUE(monitor->say("power"));  // no second watch
  EXPECT_TRUE(monitor->say("go"));
  EXPECT_TRUE(monitor->say("go"));
  EXPECT_EQ(inhibitors(), 1u);
}

}  // namespace connectivity_test
}  // namespace orvel_engine::worker
