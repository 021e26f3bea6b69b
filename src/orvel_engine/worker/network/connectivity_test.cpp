#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "orvel_engine/worker/testing.hpp"
#include "orvel_engine/worker/worker.hpp"

namespace orvel_engine::worker {
namespace connectivity_test {

using orvel_api::accounts::NetworkPath;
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

}  // namespace connectivity_test
}  // namespace orvel_engine::worker
