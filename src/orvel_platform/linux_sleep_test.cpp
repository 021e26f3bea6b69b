#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "orvel_platform/dbus_test_fixture.hpp"
#include "orvel_platform/linux_sys.hpp"

namespace orvel_platform::linux_sys {
namespace {

using namespace std::chrono_literals;
using testing::BusTest;
using testing::eventually;
using testing::Recorder;

constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kLoginPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";

// Long enough that a lock given up must have been given up by allow_sleep.
constexpr SleepWatchSettings kWaitLong{std::chrono::hours(1)};

using Inhibitor = std::tuple<std::string, std::string, std::string, std::string>;

class SleepWatch : public BusTest {
 protected:
  // The watch ends before the bus does, as it would at the end of a test body.
  void TearDown() override {
    started.reset();
    BusTest::TearDown();
  }

  void start_logind() { ASSERT_NO_FATAL_FAILURE(start_mock({"--template", "logind"}, kLogin)); }

  // A bus with the login manager and a watch on it that holds its lock.
  void start_watch(SleepWatchSettings settings = kWaitLong) {
    ASSERT_NO_FATAL_FAILURE(start_bus());
    ASSERT_NO_FATAL_FAILURE(start_logind());
    started = start_sleep_monitor(calls.callback(), settings);
    ASSERT_TRUE(started.has_value());
    ASSERT_TRUE(watching());
  }

  Recorder<bool> calls;
  std::optional<std::pair<SleepGuard, SleepHandle>> started;

  // The delay locks the login manager holds now: what, who, why, mode.
  std::vector<Inhibitor> inhibitors() {
    std::vector<sdbus::Struct<std::string, std::string, std::string, std::string, uint32_t, uint32_t>> all;
    try {
      auto manager = sdbus::createProxy(client(), kLogin, kLoginPath);
      manager->callMethod("ListInhibitors").onInterface(kManager).storeResultsTo(all);
    } catch (const sdbus::Error& e) {
      ADD_FAILURE() << e.getMessage();
    }
    std::vector<Inhibitor> out;
    for (const auto& i : all) out.emplace_back(i.get<0>(), i.get<1>(), i.get<2>(), i.get<3>());
    return out;
  }

  bool locks_become(size_t n) {
    return eventually([&] { return inhibitors().size() == n; });
  }

  // The watch holds its lock and has subscribed to the announcements.
  bool watching() {
    return locks_become(1) && eventually([&] { return has_match("member='PrepareForSleep'"); });
  }

  void announce(bool sleeping) {
    emit(kLogin, kLoginPath, kManager, "PrepareForSleep", "b", {sdbus::Variant(sleeping)});
  }

  // From now on every Inhibit call is refused.
  void refuse_inhibit() {
    mock_call(kLogin, kLoginPath, "AddMethod", std::string(kManager), std::string("Inhibit"), std::string("ssss"),
              std::string("h"),
              std::string("raise dbus.exceptions.DBusException('refused', "
                          "name='org.freedesktop.DBus.Error.AccessDenied')"));
  }
};

TEST_F(SleepWatch, TakesTheLockAndReleasesItOnAllow) {
  ASSERT_NO_FATAL_FAILURE(start_watch());
  auto& [guard, handle] = *started;

  EXPECT_EQ(inhibitors().front(),
            Inhibitor("sleep", "Tovra", "Releasing mail leadership before sleep", "delay"));

  announce(true);
  ASSERT_TRUE(calls.wait_count(1));
  EXPECT_EQ(inhibitors().size(), 1u);
  handle.allow_sleep();
  ASSERT_TRUE(locks_become(0));

  // After waking a new lock is taken before the caller hears of it.
  announce(false);
  ASSERT_TRUE(calls.wait_count(2));
  EXPECT_EQ(inhibitors().size(), 1u);
  EXPECT_EQ(calls.seen(), (std::vector<bool>{true, false}));

  // Dropping the guard ends the watch and gives up the lock.
  { auto dropped = std::move(guard); }
  EXPECT_TRUE(calls.wait_dropped());
  EXPECT_TRUE(locks_become(0));
  handle.allow_sleep();
}

TEST_F(SleepWatch, WithoutAllowTheLockGoesAfterTheWait) {
  ASSERT_NO_FATAL_FAILURE(start_watch({}));
  announce(true);
  ASSERT_TRUE(calls.wait_count(1));
  EXPECT_TRUE(locks_become(0));
}

TEST_F(SleepWatch, AnAllowBeforeTheAnnouncementDoesNotCount) {
  ASSERT_NO_FATAL_FAILURE(start_watch());
  auto& handle = started->second;
  handle.allow_sleep();
  handle.allow_sleep();
  announce(true);
  ASSERT_TRUE(calls.wait_count(1));
  // A lock given up at once would be gone by now.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(inhibitors().size(), 1u);
  handle.allow_sleep();
  EXPECT_TRUE(locks_become(0));
}

TEST_F(SleepWatch, ASecondSleepWithoutALockDoesNotWait) {
  ASSERT_NO_FATAL_FAILURE(start_watch());
  announce(true);
  ASSERT_TRUE(calls.wait_count(1));
  started->second.allow_sleep();
  ASSERT_TRUE(locks_become(0));
  // No lock is held now: the second announcement is reported and not waited
  // on, so the resume behind it arrives without another allow.
  announce(true);
  announce(false);
  ASSERT_TRUE(calls.wait_count(3));
  EXPECT_EQ(calls.seen(), (std::vector<bool>{true, true, false}));
  EXPECT_TRUE(locks_become(1));
}

TEST_F(SleepWatch, ARefusedLockOnResume) {
  ASSERT_NO_FATAL_FAILURE(start_watch());
  refuse_inhibit();
  // A resume while the old lock is still held: the old one is closed and the
  // caller hears of the resume all the same.
  announce(false);
  ASSERT_TRUE(calls.wait_count(1));
  EXPECT_TRUE(locks_become(0));
  // Without a lock a sleep is reported and not waited on.
  announce(true);
  announce(false);
  ASSERT_TRUE(calls.wait_count(3));
  EXPECT_EQ(calls.seen(), (std::vector<bool>{false, true, false}));
}

TEST_F(SleepWatch, DroppingTheHandleEndsTheWait) {
  ASSERT_NO_FATAL_FAILURE(start_watch());
  announce(true);
  ASSERT_TRUE(calls.wait_count(1));
  { auto dropped = std::move(started->second); }
  EXPECT_TRUE(locks_become(0));
}

TEST_F(SleepWatch, AMalformedAnnouncementIsIgnored) {
  ASSERT_NO_FATAL_FAILURE(start_watch());
  emit(kLogin, kLoginPath, kManager, "PrepareForSleep", "s", {sdbus::Variant(std::string("true"))});
  emit(kLogin, kLoginPath, kManager, "PrepareForSleep", "bb", {sdbus::Variant(true), sdbus::Variant(true)});
  emit(kLogin, kLoginPath, kManager, "PrepareForSleep", "", {});
  announce(false);
  ASSERT_TRUE(calls.wait_count(1));
  EXPECT_EQ(calls.seen(), std::vector<bool>{false});
  EXPECT_EQ(inhibitors().size(), 1u);
}

TEST_F(SleepWatch, StopReleasesTheLock) {
  ASSERT_NO_FATAL_FAILURE(start_watch());
  started.reset();
  EXPECT_TRUE(calls.wait_dropped());
  EXPECT_TRUE(locks_become(0));
  EXPECT_TRUE(calls.seen().empty());
}

TEST_F(SleepWatch, TheBusGoingAwayEndsTheWatch) {
  ASSERT_NO_FATAL_FAILURE(start_watch());
  kill_bus();
  EXPECT_TRUE(calls.wait_dropped());
  started->second.allow_sleep();
}

TEST_F(SleepWatch, NoSystemBus) {
  started = start_sleep_monitor(calls.callback());
  ASSERT_TRUE(started.has_value());
  EXPECT_TRUE(calls.wait_dropped());
  EXPECT_TRUE(calls.seen().empty());
  started->second.allow_sleep();
  started.reset();
}

TEST_F(SleepWatch, NoLoginManager) {
  ASSERT_NO_FATAL_FAILURE(start_bus());
  started = start_sleep_monitor(calls.callback());
  ASSERT_TRUE(started.has_value());
  started->second.allow_sleep();
  // The watch waits for announcements that never come, until it is stopped.
  EXPECT_FALSE(calls.dropped());
  started.reset();
  EXPECT_TRUE(calls.wait_dropped());
  EXPECT_TRUE(calls.seen().empty());
}

TEST_F(SleepWatch, TakeInhibit) {
  ASSERT_NO_FATAL_FAILURE(start_bus());
  ASSERT_NO_FATAL_FAILURE(start_logind());
  auto manager = sdbus::createProxy(client(), kLogin, kLoginPath);
  {
    auto lock = take_inhibit(*manager);
    ASSERT_TRUE(lock.has_value());
    EXPECT_GE(lock->fd(), 0);
    ASSERT_TRUE(locks_become(1));
  }
  EXPECT_TRUE(locks_become(0));

  struct Case {
    const char* name;
    const char* out;
    const char* code;
  };
  const std::vector<Case> refused = {
      {"an error", "h", "raise dbus.exceptions.DBusException('no', name='org.freedesktop.DBus.Error.Failed')"},
      {"no descriptor", "s", "ret = 'lock'"},
      {"two descriptors", "hh", "import os\nr, w = os.pipe()\nret = (r, w)"},
      {"nothing", "", ""},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    mock_call(kLogin, kLoginPath, "AddMethod", std::string(kManager), std::string("Inhibit"), std::string("ssss"),
              std::string(c.out), std::string(c.code));
    EXPECT_FALSE(take_inhibit(*manager).has_value());
  }
}

TEST_F(SleepWatch, TakeInhibitWithoutALoginManager) {
  ASSERT_NO_FATAL_FAILURE(start_bus());
  auto manager = sdbus::createProxy(client(), kLogin, kLoginPath);
  EXPECT_FALSE(take_inhibit(*manager).has_value());
}

}  // namespace
}  // namespace orvel_platform::linux_sys
