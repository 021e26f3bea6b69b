#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "orvel_platform/dbus_test_fixture.hpp"
#include "orvel_platform/linux_sys.hpp"

namespace orvel_platform::linux_sys {
namespace {

using testing::BusTest;

constexpr const char* kUpowerName = "org.freedesktop.UPower.PowerProfiles";
constexpr const char* kUpowerPath = "/org/freedesktop/UPower/PowerProfiles";
constexpr const char* kHadessName = "net.hadess.PowerProfiles";

class ActiveProfile : public BusTest {
 protected:
  // The first service's name, with an ActiveProfile property when given.
  void start_upower(std::optional<std::string> profile) {
    ASSERT_NO_FATAL_FAILURE(start_mock({kUpowerName, kUpowerPath, kUpowerName}, kUpowerName));
    if (profile) mock_call(kUpowerName, kUpowerPath, "AddProperty", std::string(), std::string("ActiveProfile"),
                           sdbus::Variant(*profile));
  }

  // The second service's name, as power-profiles-daemon publishes it.
  void start_hadess(const std::string& profile) {
    ASSERT_NO_FATAL_FAILURE(start_mock(
        {"--template", "power_profiles_daemon", "--parameters", "{\"ActiveProfile\": \"" + profile + "\"}"},
        kHadessName));
  }

  // The probe's time limit is fixed and short; on a loaded machine an answer
  // can miss it now and then, so a missing answer is asked again.
  static std::optional<std::string> probe_answering() {
    std::optional<std::string> profile;
    for (int attempt = 0; attempt < 5 && !profile; ++attempt) profile = active_profile();
    return profile;
  }
};

TEST_F(ActiveProfile, FirstServiceFirst) {
  ASSERT_NO_FATAL_FAILURE(start_bus());
  ASSERT_NO_FATAL_FAILURE(start_upower("performance"));
  ASSERT_NO_FATAL_FAILURE(start_hadess("power-saver"));
  EXPECT_EQ(probe_answering(), "performance");
}

TEST_F(ActiveProfile, SecondServiceWhenTheFirstIsMissing) {
  ASSERT_NO_FATAL_FAILURE(start_bus());
  ASSERT_NO_FATAL_FAILURE(start_hadess("power-saver"));
  EXPECT_EQ(probe_answering(), "power-saver");
}

TEST_F(ActiveProfile, SecondServiceWhenTheFirstHasNoProfile) {
  ASSERT_NO_FATAL_FAILURE(start_bus());
  ASSERT_NO_FATAL_FAILURE(start_upower(std::nullopt));
  ASSERT_NO_FATAL_FAILURE(start_hadess("balanced"));
  EXPECT_EQ(probe_answering(), "balanced");
}

TEST_F(ActiveProfile, AProfileThatIsNoTextFails) {
  ASSERT_NO_FATAL_FAILURE(start_bus());
  ASSERT_NO_FATAL_FAILURE(start_mock({kUpowerName, kUpowerPath, kUpowerName}, kUpowerName));
  mock_call(kUpowerName, kUpowerPath, "AddProperty", std::string(), std::string("ActiveProfile"),
            sdbus::Variant(uint32_t{1}));
  ASSERT_NO_FATAL_FAILURE(start_hadess("performance"));
  EXPECT_EQ(probe_answering(), "performance");
}

TEST_F(ActiveProfile, NoServiceNoProfile) {
  ASSERT_NO_FATAL_FAILURE(start_bus());
  EXPECT_EQ(active_profile(), std::nullopt);
}

TEST_F(ActiveProfile, NoBusNoProfile) { EXPECT_EQ(active_profile(), std::nullopt); }

TEST_F(ActiveProfile, ABusThatNeverAnswersGivesNoProfile) {
  ASSERT_NO_FATAL_FAILURE(start_hung_bus());
  EXPECT_EQ(active_profile(), std::nullopt);
  EXPECT_EQ(active_profile(), std::nullopt);
}

TEST_F(ActiveProfile, AServiceTooSlowGivesNoProfile) {
  ASSERT_NO_FATAL_FAILURE(start_bus());
  ASSERT_NO_FATAL_FAILURE(start_hadess("power-saver"));
  // Every property read of the service now takes two seconds.
  mock_call(kHadessName, "/net/hadess/PowerProfiles", "AddMethod", std::string("org.freedesktop.DBus.Properties"),
            std::string("Get"), std::string("ss"), std::string("v"),
            std::string("import time\ntime.sleep(2)\nret = dbus.String('power-saver', variant_level=1)"));
  EXPECT_EQ(active_profile(), std::nullopt);
}

TEST_F(ActiveProfile, FromInsideARuntime) {
  ASSERT_NO_FATAL_FAILURE(start_bus());
  ASSERT_NO_FATAL_FAILURE(start_hadess("power-saver"));
  boost::asio::io_context runtime;
  std::optional<std::string> profile;
  boost::asio::post(runtime, [&] {
    for (int attempt = 0; attempt < 5 && !profile; ++attempt) profile = active_profile();
  });
  runtime.run();
  EXPECT_EQ(profile, "power-saver");
}

TEST_F(ActiveProfile, PowerSaverStopsTheScrub) {
  ASSERT_NO_FATAL_FAILURE(start_bus());
  ASSERT_NO_FATAL_FAILURE(start_hadess("power-saver"));
  bool ok = true;
  for (int attempt = 0; attempt < 5 && ok; ++attempt) ok = scrub_power_ok();
  EXPECT_FALSE(ok);
}

}  // namespace
}  // namespace orvel_platform::linux_sys
