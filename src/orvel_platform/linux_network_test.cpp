#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "orvel_platform/dbus_test_fixture.hpp"
#include "orvel_platform/linux_sys.hpp"

namespace orvel_platform {

void PrintTo(NetworkCondition c, std::ostream* os) {
  constexpr const char* kNames[] = {"Unknown", "Offline", "Unmetered", "Metered"};
  *os << kNames[static_cast<int>(c)];
}

namespace linux_sys {
namespace {

using namespace std::chrono_literals;
using testing::BusTest;
using testing::eventually;
using testing::Recorder;
using C = NetworkCondition;

constexpr const char* kNm = "org.freedesktop.NetworkManager";
constexpr const char* kNmPath = "/org/freedesktop/NetworkManager";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

constexpr const char* kRouteHead = "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\tMTU\tWindow\tIRTT\n";
constexpr const char* kRouteUp = "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
constexpr const char* kRouteDown = "eth0\t00000000\t0102A8C0\t0002\t0\t0\t100\t00000000\t0\t0\t0\n";

class NetworkWatch : public BusTest {
 protected:
  // The watch ends before the bus does, as it would at the end of a test body.
  void TearDown() override {
    guard.reset();
    BusTest::TearDown();
  }

  // A watch on this test's routing table that has told its first state.
  void start_watch() {
    guard = start_network_monitor(states.callback(), settings());
    ASSERT_TRUE(guard.has_value());
    ASSERT_TRUE(states.wait_count(1));
  }

  Recorder<C> states;
  std::optional<NetworkGuard> guard;

  std::filesystem::path route() const { return dir() / "route"; }
  std::filesystem::path nm_log() const { return dir() / "nm.log"; }

  // Replaced whole, so that the watch never reads half a table.
  void write_route(const std::string& lines) {
    const auto tmp = dir() / "route.tmp";
    std::ofstream(tmp) << kRouteHead << lines;
    std::filesystem::rename(tmp, route());
  }

  NetworkWatchSettings settings() const { return {route(), 20ms}; }

  // NetworkManager with Connectivity full and, when given, a Metered property.
  void start_nm(std::optional<uint32_t> metered) {
    ASSERT_NO_FATAL_FAILURE(start_mock({"--template", "networkmanager"}, kNm, nm_log()));
    if (metered) mock_call(kNm, kNmPath, "AddProperty", std::string(kNm), std::string("Metered"), sdbus::Variant(*metered));
    mock_call(kNm, kNmPath, "AddMethod", std::string("org.example.Quiet"), std::string("Put"), std::string("su"),
              std::string(), std::string("self.props['org.freedesktop.NetworkManager'][args[0]] = dbus.UInt32(args[1])"));
  }

  // Changes a property the way NetworkManager does: with PropertiesChanged.
  template <class T>
  void set(const std::string& name, const T& value) {
    try {
      auto nm = sdbus::createProxy(client(), kNm, kNmPath);
      nm->setProperty(name).onInterface(kNm).toValue(value);
    } catch (const sdbus::Error& e) {
      ADD_FAILURE() << e.getMessage();
    }
  }

  // Changes a property without telling anyone.
  void put_quietly(const std::string& name, uint32_t value) {
    try {
      auto nm = sdbus::createProxy(client(), kNm, kNmPath);
      nm->callMethod("Put").onInterface("org.example.Quiet").withArguments(name, value);
    } catch (const sdbus::Error& e) {
      ADD_FAILURE() << e.getMessage();
    }
  }

  void properties_changed(const std::string& interface, std::map<std::string, sdbus::Variant> changed,
                          std::vector<std::string> invalidated) {
    emit(kNm, kNmPath, kProperties, "PropertiesChanged", "sa{sv}as",
         {sdbus::Variant(interface), sdbus::Variant(changed), sdbus::Variant(invalidated)});
  }

  // How many properties of NetworkManager have been read so far.
  size_t reads() const {
    const std::string log = read_file(nm_log());
    const std::string needle = std::string("Get ") + kNmPath + " " + kNm + ".";
    size_t n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  }
};

TEST_F(NetworkWatch, StateFromConnectivityAndMetered) {
  struct Case {
    const char* name;
    uint32_t connectivity;
    uint32_t metered;
    std::optional<const char*> route;  // none: no routing table
    C want;
  };
  const std::vector<Case> cases = {
      {"full, not metered", 4, 2, kRouteDown, C::Unmetered},
      {"full, guessed not metered", 4, 4, kRouteDown, C::Unmetered},
      {"full, metered", 4, 1, kRouteUp, C::Metered},
      {"full, guessed metered", 4, 3, kRouteUp, C::Metered},
      {"portal", 2, 2, kRouteUp, C::Offline},
      {"portal whatever the metering", 2, 1, kRouteUp, C::Offline},
      {"none", 1, 2, kRouteUp, C::Offline},
      {"limited", 3, 2, kRouteUp, C::Offline},
      {"unknown connectivity", 0, 2, kRouteUp, C::Unknown},
      {"connectivity beyond the known", 5, 1, kRouteUp, C::Unknown},
      {"metering unknown, a default route up", 4, 0, kRouteUp, C::Unmetered},
      {"metering unknown, the default route down", 4, 0, kRouteDown, C::Offline},
      {"metering beyond the known, a route up", 4, 5, kRouteUp, C::Unmetered},
      {"metering unknown, no routing table", 4, 0, std::nullopt, C::Offline},
  };
  ASSERT_NO_FATAL_FAILURE(start_bus());
  ASSERT_NO_FATAL_FAILURE(start_nm(0));
  auto manager = sdbus::createProxy(client(), kNm, kNmPath);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(route());
    if (c.route) write_route(*c.route);
    put_quietly("Connectivity", c.connectivity);
    put_quietly("Metered", c.metered);
    EXPECT_EQ(network_manager_state(*manager, route()), c.want);
  }
}

TEST_F(NetworkWatch, StateNeedsBothProperties) {
  ASSERT_NO_FATAL_FAILURE(start_bus());
  auto manager = sdbus::createProxy(client(), kNm, kNmPath);
  EXPECT_EQ(network_manager_state(*manager), std::nullopt);  // no NetworkManager
  ASSERT_NO_FATAL_FAILURE(start_nm(std::nullopt));
  EXPECT_EQ(network_manager_state(*manager), std::nullopt);  // no Metered
  mock_call(kNm, kNmPath, "AddProperty", std::string(kNm), std::string("Metered"), sdbus::Variant(uint32_t{2}));
  EXPECT_EQ(network_manager_state(*manager), C::Unmetered);
  set("Metered", std::string("no"));
  EXPECT_EQ(network_manager_state(*manager), std::nullopt);  // not a number
  set("Metered", uint32_t{2});
  set("Connectivity", int32_t{4});
  EXPECT_EQ(network_manager_state(*manager), std::nullopt);  // signed
}

TEST_F(NetworkWatch, WhichSignalsMayChangeTheState) {
  struct Case {
    const char* name;
    std::string signature;
    std::vector<sdbus::Variant> body;
    bool want;
  };
  using Changed = std::map<std::string, sdbus::Variant>;
  using Names = std::vector<std::string>;
  const sdbus::Variant nm{std::string(kNm)};
  const sdbus::Variant some{uint32_t{1}};
  const std::vector<Case> cases = {
      {"Connectivity changed", "sa{sv}as", {nm, sdbus::Variant(Changed{{"Connectivity", some}}), sdbus::Variant(Names{})},
       true},
      {"Metered changed", "sa{sv}as", {nm, sdbus::Variant(Changed{{"Metered", some}}), sdbus::Variant(Names{})}, true},
      {"among others", "sa{sv}as",
       {nm, sdbus::Variant(Changed{{"State", some}, {"Metered", some}}), sdbus::Variant(Names{})}, true},
      {"Metered invalidated", "sa{sv}as", {nm, sdbus::Variant(Changed{}), sdbus::Variant(Names{"Metered"})}, true},
      {"Connectivity invalidated", "sa{sv}as", {nm, sdbus::Variant(Changed{}), sdbus::Variant(Names{"Connectivity"})},
       true},
      {"State alone", "sa{sv}as", {nm, sdbus::Variant(Changed{{"State", some}}), sdbus::Variant(Names{"State"})},
       false},
      {"nothing named", "sa{sv}as", {nm, sdbus::Variant(Changed{}), sdbus::Variant(Names{})}, false},
      {"another interface", "sa{sv}as",
       {sdbus::Variant(std::string("org.freedesktop.NetworkManager.Device")),
        sdbus::Variant(Changed{{"Metered", some}}), sdbus::Variant(Names{"Connectivity"})},
       false},
      {"no invalidated list", "sa{sv}", {nm, sdbus::Variant(Changed{{"Metered", some}})}, false},
      {"one more argument", "sa{sv}asu",
       {nm, sdbus::Variant(Changed{{"Metered", some}}), sdbus::Variant(Names{}), some}, false},
      {"a string alone", "s", {nm}, false},
      {"other types", "sa{ss}as",
       {nm, sdbus::Variant(std::map<std::string, std::string>{{"Metered", "1"}}), sdbus::Variant(Names{})}, false},
  };

  ASSERT_NO_FATAL_FAILURE(start_bus());
  ASSERT_NO_FATAL_FAILURE(start_nm(2));
  Recorder<bool> relevant;
  auto listener = sdbus::createSystemBusConnection();
  auto properties = sdbus::createProxy(*listener, kNm, kNmPath);
  auto record = relevant.callback();
  properties->registerSignalHandler(kProperties, "PropertiesChanged",
                                    [&](sdbus::Signal& signal) { record(network_manager_changed(signal)); });
  properties->finishRegistration();
  listener->enterEventLoopAsync();
  for (const auto& c : cases) emit(kNm, kNmPath, kProperties, "PropertiesChanged", c.signature, c.body);
  const bool all = relevant.wait_count(cases.size());
  listener->leaveEventLoop();
  ASSERT_TRUE(all);
  const auto seen = relevant.seen();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(seen[i], cases[i].want);
  }
}

TEST_F(NetworkWatch, ReportsEachNewState) {
  ASSERT_NO_FATAL_FAILURE(start_bus());
  ASSERT_NO_FATAL_FAILURE(start_nm(2));
  ASSERT_NO_FATAL_FAILURE(start_watch());
  set("Metered", uint32_t{3});
  ASSERT_TRUE(states.wait_count(2));
  set("Connectivity", uint32_t{2});
  ASSERT_TRUE(states.wait_count(3));
  set("Connectivity", uint32_t{4});
  ASSERT_TRUE(states.wait_count(4));
  EXPECT_EQ(states.seen(), (std::vector<C>{C::Unmetered, C::Metered, C::Offline, C::Metered}));
  guard.reset();
  EXPECT_TRUE(states.wait_dropped());
}

TEST_F(NetworkWatch, TheSameStateIsNotReportedAgain) {
  ASSERT_NO_FATAL_FAILURE(start_bus());
  ASSERT_NO_FATAL_FAILURE(start_nm(2));
  ASSERT_NO_FATAL_FAILURE(start_watch());
  const size_t before = reads();
  set("Metered", uint32_t{4});  // still unmetered: read, not reported
  ASSERT_TRUE(eventually([&] { return reads() == before + 2; }));
  set("Metered", uint32_t{1});
  ASSERT_TRUE(states.wait_count(2));
  EXPECT_EQ(states.seen(), (std::vector<C>{C::Unmetered, C::Metered}));
}

TEST_F(NetworkWatch, TheFirstStateIsReportedEvenWhenUnknown) {
  ASSERT_NO_FATAL_FAILURE(start_bus());
  ASSERT_NO_FATAL_FAILURE(start_nm(2));
  put_quietly("Connectivity", 0);
  ASSERT_NO_FATAL_FAILURE(start_watch());
  set("Metered", uint32_t{1});  // still unknown
  set("Connectivity", uint32_t{4});
  ASSERT_TRUE(states.wait_count(2));
  EXPECT_EQ(states.seen(), (std::vector<C>{C::Unknown, C::Metered}));
}

TEST_F(NetworkWatch, OtherSignalsCauseNoRead) {
  ASSERT_NO_FATAL_FAILURE(start_bus());
  ASSERT_NO_FATAL_FAILURE(start_nm(2));
  ASSERT_NO_FATAL_FAILURE(start_watch());
  const size_t before = reads();
  put_quietly("Metered", 1);
  set("State", uint32_t{20});
  properties_changed("org.freedesktop.NetworkManager.Device", {{"Metered", sdbus::Variant(uint32_t{1})}}, {});
  emit(kNm, kNmPath, kProperties, "PropertiesChanged", "s", {sdbus::Variant(std::string(kNm))});
  // Signals arrive in order: once this one is answered, the ones before it
  // have been handled.
  set("Connectivity", uint32_t{4});
  ASSERT_TRUE(states.wait_count(2));
  EXPECT_EQ(states.seen(), (std::vector<C>{C::Unmetered, C::Metered}));
  EXPECT_EQ(reads(), before + 2);
}

TEST_F(NetworkWatch, AnInvalidatedPropertyIsReadAgain) {
  ASSERT_NO_FATAL_FAILURE(start_bus());
  ASSERT_NO_FATAL_FAILURE(start_nm(2));
  ASSERT_NO_FATAL_FAILURE(start_watch());
  put_quietly("Metered", 3);
  properties_changed(kNm, {}, {"Metered"});
  ASSERT_TRUE(states.wait_count(2));
  EXPECT_EQ(states.seen(), (std::vector<C>{C::Unmetered, C::Metered}));
}

TEST_F(NetworkWatch, UnknownMeteringAsksTheRoutingTable) {
  ASSERT_NO_FATAL_FAILURE(start_bus());
  ASSERT_NO_FATAL_FAILURE(start_nm(0));
  write_route(kRouteUp);
  ASSERT_NO_FATAL_FAILURE(start_watch());
  write_route(kRouteDown);
  set("Connectivity", uint32_t{4});
  ASSERT_TRUE(states.wait_count(2));
  EXPECT_EQ(states.seen(), (std::vector<C>{C::Unmetered, C::Offline}));
}

TEST_F(NetworkWatch, WithoutNetworkManagerTheRoutingTableIsPolled) {
  ASSERT_NO_FATAL_FAILURE(start_bus());
  write_route(kRouteUp);
  ASSERT_NO_FATAL_FAILURE(start_watch());
  write_route(kRouteDown);
  ASSERT_TRUE(states.wait_count(2));
  write_route(std::string(kRouteDown) + "lo\t0000007F\t00000000\t0001\t0\t0\t0\t000000FF\t0\t0\t0\n");
  std::this_thread::sleep_for(100ms);  // several polls of an unchanged state
  write_route(kRouteUp);
  ASSERT_TRUE(states.wait_count(3));
  EXPECT_EQ(states.seen(), (std::vector<C>{C::Unmetered, C::Offline, C::Unmetered}));
  guard.reset();
  EXPECT_TRUE(states.wait_dropped());
}

TEST_F(NetworkWatch, WithoutABusTheRoutingTableIsPolled) {
  ASSERT_NO_FATAL_FAILURE(start_watch());  // no table yet
  write_route(kRouteUp);
  ASSERT_TRUE(states.wait_count(2));
  EXPECT_EQ(states.seen(), (std::vector<C>{C::Offline, C::Unmetered}));
  guard.reset();
  EXPECT_TRUE(states.wait_dropped());
}

TEST_F(NetworkWatch, ANetworkManagerThatCannotTellIsPassedOver) {
  ASSERT_NO_FATAL_FAILURE(start_bus());
  ASSERT_NO_FATAL_FAILURE(start_nm(std::nullopt));  // no Metered property
  write_route(kRouteDown);
  ASSERT_NO_FATAL_FAILURE(start_watch());
  write_route(kRouteUp);
  ASSERT_TRUE(states.wait_count(2));
  EXPECT_EQ(states.seen(), (std::vector<C>{C::Offline, C::Unmetered}));
  // NetworkManager is not looked for again.
  mock_call(kNm, kNmPath, "AddProperty", std::string(kNm), std::string("Metered"), sdbus::Variant(uint32_t{1}));
  set("Metered", uint32_t{1});
  write_route(kRouteDown);
  ASSERT_TRUE(states.wait_count(3));
  EXPECT_EQ(states.seen().back(), C::Offline);
}

TEST_F(NetworkWatch, TheBusGoingAwayEndsTheWatch) {
  ASSERT_NO_FATAL_FAILURE(start_bus());
  ASSERT_NO_FATAL_FAILURE(start_nm(2));
  write_route(kRouteUp);
  ASSERT_NO_FATAL_FAILURE(start_watch());
  kill_bus();
  // The end of the messages ends the watch; the routing table is not taken up.
  EXPECT_TRUE(states.wait_dropped());
  EXPECT_EQ(states.seen(), std::vector<C>{C::Unmetered});
}

}  // namespace
}  // namespace linux_sys
}  // namespace orvel_platform
