// The D-Bus module: loaded whole from the folder it is pointed at, and, when
// it cannot be loaded, every operation answers as it does without a bus, even
// where a bus with the services would answer otherwise.

#include "orvel_platform/dbus_module.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "orvel_platform/dbus_test_fixture.hpp"
#include "orvel_platform/linux_sys.hpp"
#include "orvel_platform/secret_service.hpp"
#include "orvel_platform/secrets.hpp"
#include "orvel_testing/module_load.hpp"

namespace orvel_platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using C = NetworkCondition;
using testing::BusTest;
using testing::Recorder;

constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kLoginPath = "/org/freedesktop/login1";
constexpr const char* kLoginManager = "org.freedesktop.login1.Manager";
constexpr const char* kNm = "org.freedesktop.NetworkManager";
constexpr const char* kNmPath = "/org/freedesktop/NetworkManager";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kUpower = "org.freedesktop.UPower.PowerProfiles";
constexpr const char* kUpowerPath = "/org/freedesktop/UPower/PowerProfiles";

constexpr const char* kRouteHead = "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\tMTU\tWindow\tIRTT\n";
constexpr const char* kRouteUp = "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
constexpr const char* kRouteDown = "eth0\t00000000\t0102A8C0\t0002\t0\t0\t100\t00000000\t0\t0\t0\n";

TEST(DbusModuleLoad, OnlyAWholeModuleFromTheFolderGiven) {
  // The module this program holds from its start is the one it loads.
  orvel_testing::expect_whole_module_only(
      dbus::kModuleFile, [](const fs::path& folder) { return dbus::load(folder); }, dbus::operations());
}

class MissingModule : public BusTest {
 protected:
  void SetUp() override {
    BusTest::SetUp();
    fs::create_directory(dir() / "no-module");
  }

  void TearDown() override {
    missing.reset();
    BusTest::TearDown();
  }

  // From now on the program has no module, as if the file were not beside it.
  void lose_module() { missing.emplace(dbus::load(dir() / "no-module")); }

  fs::path route() const { return dir() / "route"; }
  void write_route(const std::string& lines) {
    const auto tmp = dir() / "route.tmp";
    std::ofstream(tmp) << kRouteHead << lines;
    fs::rename(tmp, route());
  }

  // NetworkManager with full connectivity on a metered connection.
  void start_nm() {
    ASSERT_NO_FATAL_FAILURE(start_mock({"--template", "networkmanager"}, kNm));
    mock_call(kNm, kNmPath, "AddProperty", std::string(kNm), std::string("Metered"), sdbus::Variant(uint32_t{1}));
  }

  // What network_manager_changed says of a PropertiesChanged signal that names Metered.
  std::optional<bool> metered_signal_relevant() {
    Recorder<bool> relevant;
    auto listener = sdbus::createSystemBusConnection();
    auto properties = sdbus::createProxy(*listener, kNm, kNmPath);
    auto record = relevant.callback();
    properties->registerSignalHandler(kProperties, "PropertiesChanged", [&](sdbus::Signal& signal) {
      record(linux_sys::network_manager_changed(signal));
    });
    properties->finishRegistration();
    listener->enterEventLoopAsync();
    emit(kNm, kNmPath, kProperties, "PropertiesChanged", "sa{sv}as",
         {sdbus::Variant(std::string(kNm)), sdbus::Variant(std::map<std::string, sdbus::Variant>{{"Metered", sdbus::Variant(uint32_t{1})}}),
          sdbus::Variant(std::vector<std::string>{})});
    const bool seen = relevant.wait_count(1);
    listener->leaveEventLoop();
    if (!seen) return std::nullopt;
    return relevant.seen().front();
  }

  size_t inhibitors() {
    std::vector<sdbus::Struct<std::string, std::string, std::string, std::string, uint32_t, uint32_t>> all;
    auto manager = sdbus::createProxy(client(), kLogin, kLoginPath);
    manager->callMethod("ListInhibitors").onInterface(kLoginManager).storeResultsTo(all);
    return all.size();
  }

  std::optional<dbus::testing::UseModule> missing;
};

TEST_F(MissingModule, BusQuestionsAnswerAsWithoutABus) {
  ASSERT_NO_FATAL_FAILURE(start_bus());
  ASSERT_NO_FATAL_FAILURE(start_mock({kUpower, kUpowerPath, kUpower}, kUpower));
  mock_call(kUpower, kUpowerPath, "AddProperty", std::string(), std::string("ActiveProfile"),
            sdbus::Variant(std::string("power-saver")));
  ASSERT_NO_FATAL_FAILURE(start_mock({"--template", "logind"}, kLogin));
  ASSERT_NO_FATAL_FAILURE(start_nm());
  auto manager = sdbus::createProxy(client(), kLogin, kLoginPath);
  auto nm = sdbus::createProxy(client(), kNm, kNmPath);

  // With the module, the services answer.
  EXPECT_TRUE(linux_sys::take_inhibit(*manager).has_value());
  EXPECT_EQ(linux_sys::network_manager_state(*nm), C::Metered);
  EXPECT_EQ(metered_signal_relevant(), true);

  lose_module();
  EXPECT_EQ(linux_sys::active_profile(), std::nullopt);
  EXPECT_TRUE(linux_sys::scrub_power_ok(linux_sys::active_profile(), dir() / "no-power-supply"));
  EXPECT_FALSE(linux_sys::take_inhibit(*manager).has_value());
  EXPECT_EQ(linux_sys::network_manager_state(*nm), std::nullopt);
  EXPECT_EQ(linux_sys::network_manager_state(*nm, route()), std::nullopt);
  EXPECT_EQ(metered_signal_relevant(), false);
}

TEST_F(MissingModule, SleepWatchHoldsNothingAndDoesNothing) {
  ASSERT_NO_FATAL_FAILURE(start_bus());
  ASSERT_NO_FATAL_FAILURE(start_mock({"--template", "logind"}, kLogin));
  lose_module();
  Recorder<bool> calls;
  auto started = linux_sys::start_sleep_monitor(calls.callback());
  ASSERT_TRUE(started.has_value());
  EXPECT_TRUE(calls.dropped());
  EXPECT_EQ(inhibitors(), 0u);
  started->second.allow_sleep();
  started.reset();
  EXPECT_TRUE(calls.seen().empty());
}

TEST_F(MissingModule, NetworkWatchFollowsTheRoutingTable) {
  ASSERT_NO_FATAL_FAILURE(start_bus());
  ASSERT_NO_FATAL_FAILURE(start_nm());
  write_route(kRouteUp);
  lose_module();
  Recorder<C> states;
  auto guard = linux_sys::start_network_monitor(states.callback(), {route(), 20ms});
  ASSERT_TRUE(guard.has_value());
  ASSERT_TRUE(states.wait_count(1));
  write_route(kRouteDown);
  ASSERT_TRUE(states.wait_count(2));
  guard.reset();
  ASSERT_TRUE(states.wait_dropped());
  EXPECT_EQ(states.seen(), (std::vector<C>{C::Unmetered, C::Offline}));
}

TEST_F(MissingModule, CredentialStoreFindsNoSecretService) {
  lose_module();
  auto k = secrets::Keychain::connect("org.example.test", "handle");
  ASSERT_FALSE(k);
  EXPECT_TRUE(secrets::absent(k.error()));
  EXPECT_EQ(k.error().message, dbus::kNoSecretService);
  EXPECT_EQ(secrets::reason(k.error()), "keychainUnavailable");
  auto has = secrets::linux_files::has_secret_service();
  ASSERT_TRUE(has);
  EXPECT_FALSE(*has);
  fs::create_directory(dir() / "profile");
  fs::permissions(dir() / "profile", fs::perms::owner_all);
  auto store = secrets::open(dir() / "profile", "0123abcd-4567-89ef-ABCD-0123456789ab", "imap.example", false, false);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().kind, secrets::SecretError::Kind::NoService);
  EXPECT_EQ(store.error().message, secrets::kNoService);
}

}  // namespace
}  // namespace orvel_platform
