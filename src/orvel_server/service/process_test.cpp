#include <gtest/gtest.h>
#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <thread>
#include <vector>

#include "orvel_server/service/cause.hpp"
#include "orvel_server/service/listen.hpp"
#include "orvel_server/service/process.hpp"
#include "orvel_testing/temp_dir.hpp"

namespace orvel_server::service {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;

TEST(ServiceLimits, RaisesTheSoftOpenFilesLimitNeverLowersIt) {
  struct Case {
    std::uint64_t soft, hard;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {65536, 65536, std::nullopt}, {1024, 4096, 4096}, {1024, UINT64_MAX, 10240},
      {10240, 1048576, std::nullopt}, {256, 1024, 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.soft) + "/" + std::to_string(c.hard));
    EXPECT_EQ(raised_soft_limit(c.soft, c.hard), c.want);
  }
  auto now = raise_open_files();
  EXPECT_FALSE(now.error);
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  EXPECT_EQ(now.limit, lim.rlim_cur);
}

TEST(ServiceLock, ASecondTakerWaitsThenIsRefusedAndTheFileStaysEmpty) {
  orvel_testing::TempDir dir;
  auto first = ServiceLock::take(dir.path(), 0ms, 1ms);
  ASSERT_TRUE(first.has_value());
  // Another open file description, as another process would have.
  auto second = ServiceLock::take(dir.path(), 60ms, 20ms);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().refusal, ServiceLock::Refusal::Held);
  EXPECT_EQ(std::filesystem::file_size(dir / "service.lock"), 0u);
  EXPECT_EQ(std::filesystem::status(dir / "service.lock").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  { auto gone = std::move(first).value(); }
  EXPECT_TRUE(ServiceLock::take(dir.path(), 0ms, 1ms).has_value());
}

TEST(ServiceLock, AMissingProfileFolderFails) {
  auto r = ServiceLock::take("/nonexistent/profile", 0ms, 1ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().refusal, ServiceLock::Refusal::Failed);
}

// A port whose next 20 are free, found by binding and letting go.
std::uint16_t free_range(boost::asio::io_context& io) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    tcp::acceptor probe(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    auto base = probe.local_endpoint().port();
    if (base > 65000) continue;
    probe.close();
    bool all = true;
    for (int i = 0; i <= kFurtherPorts && all; ++i) {
      boost::system::error_code ec;
      tcp::acceptor a(io);
      a.open(tcp::v4(), ec);
      a.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(base + i)), ec);
      all = !ec;
    }
    if (all) return base;
  }
  return 0;
}

TEST(ServiceListen, TakesTheNextPortWhileTakenThenAnyFreeOne) {
  boost::asio::io_context io;
  auto base = free_range(io);
  ASSERT_NE(base, 0);
  std::vector<tcp::acceptor> taken;
  auto take = [&](int i) {
    taken.emplace_back(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(base + i)));
  };
  take(0);
  take(1);
  auto two = listen(io.get_executor(), base);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->local_port, base + 2);
  EXPECT_NE(two->tunnel_port, 0);
  EXPECT_NE(two->tunnel_port, two->local_port);
  EXPECT_EQ(two->local.local_endpoint().address().to_string(), "127.0.0.1");
  EXPECT_EQ(two->tunnel.local_endpoint().address().to_string(), "127.0.0.1");
  two->local.close();
  two->tunnel.close();

  for (int i = 2; i <= kFurtherPorts; ++i) take(i);
  auto any = listen(io.get_executor(), base);
  ASSERT_TRUE(any.has_value());
  EXPECT_TRUE(any->local_port < base || any->local_port > base + kFurtherPorts);
}

TEST(ServiceCause, WordsAndExitCodes) {
  struct Case {
    Cause cause;
    std::string words;
    int code;
  };
  const Case cases[] = {
      {{Cause::Requested{}}, "stop requested", 0},
      {{Cause::Signal{"SIGTERM"}}, "SIGTERM", 0},
      {{Cause::Stopped{}}, "the engine stopped", 0},
      {{Cause::Failed{orvel_api::fault::Fault::Storage{}}},
       "the engine could not start: " + orvel_api::fault::Fault(orvel_api::fault::Fault::Storage{}).message(), 1},
      {{Cause::Lost{}}, "the registration is no longer ours", 0},
      {{Cause::Busy{}}, "the profile is open in another writer", 75},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    EXPECT_EQ(c.cause.words(), c.words);
    EXPECT_EQ(c.cause.exit_code(), c.code);
  }
}

}  // namespace
}  // namespace orvel_server::service
