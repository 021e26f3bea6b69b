// Why a running service stops, over a hub whose engine the test scripts: a
// stop request, the engine's end, a profile held by another writer, an engine
// fault with its grace, and a registration that is no longer ours.

#include <gtest/gtest.h>

#include <filesystem>

#include "orvel_server/http/served_testing.hpp"
#include "orvel_server/hub/hub_testing.hpp"
#include "orvel_server/service/service.hpp"

namespace orvel_server::service {
namespace {

using namespace std::chrono_literals;
using orvel_api::answer::Event;
using orvel_api::fault::Fault;

struct WaitRig {
  hub::testing::Rig hub;
  http::testing::ServedRig served;
  std::optional<orvel_core::task::WatchSender<bool>> stop;
  std::optional<orvel_core::task::WatchReceiver<bool>> stop_rx;
  registration::Registration registration;

  WaitRig() {
    served.served->hub = std::make_shared<hub::Hub>(*hub.hub);
    auto [tx, rx] = orvel_core::task::watch<bool>(false);
    stop.emplace(std::move(tx));
    stop_rx.emplace(std::move(rx));
    auto written = registration::register_(served.dir.path(), "1.0.0-test", "http://127.0.0.1:49731");
    EXPECT_TRUE(written);
    if (written) registration = *written;
  }

  Cause wait(Waits waits = {}) {
    std::shared_ptr<const http::Served> shared = served.served;
    std::filesystem::path profile = served.dir.path();
    auto rx = std::move(*stop_rx);
    auto reg = registration;
    return hub.rt->block_on(wait_for_reason(std::move(rx), shared, profile, reg, waits));
  }
};

TEST(WaitForReason, AStopRequest) {
  WaitRig r;
  r.stop->send(true);
  EXPECT_TRUE(std::holds_alternative<Cause::Requested>(r.wait().v));
}

TEST(WaitForReason, TheEnginesEndAndAProfileHeldByAnotherWriter) {
  {
    WaitRig r;
    r.hub.events({Event(Event::Stopped{})});
    auto cause = r.wait();
    EXPECT_TRUE(std::holds_alternative<Cause::Stopped>(cause.v)) << cause.words();
  }
  {
    WaitRig r;
    r.hub.events({Event(Event::Failed{Fault::Busy{}}), Event(Event::Stopped{})});
    auto cause = r.wait();
    EXPECT_TRUE(std::holds_alternative<Cause::Busy>(cause.v)) << cause.words();
    EXPECT_EQ(cause.exit_code(), 75);
  }
}

TEST(WaitForReason, AnEngineFaultIsServedThroughItsGraceThenEndsTheService) {
  Waits shortened;
  shortened.grace = 200ms;
  shortened.last = 20ms;
  shortened.look = 10ms;
  {
    // Nobody attaches: the whole grace passes.
    WaitRig r;
    r.hub.events({Event(Event::Failed{Fault::Storage{}}), Event(Event::Stopped{})});
    auto cause = r.wait(shortened);
    ASSERT_TRUE(std::holds_alternative<Cause::Failed>(cause.v)) << cause.words();
    EXPECT_EQ(cause.exit_code(), 1);
    EXPECT_TRUE(cause.words().starts_with("the engine could not start: "));
  }
  {
    // A client has attached: the grace ends at once (a grace this long
    // would otherwise outlast the test).
    WaitRig r;
    auto client = r.hub.hub->attach(hub::testing::local());
    r.hub.events({Event(Event::Failed{Fault::Storage{}}), Event(Event::Stopped{})});
    Waits long_grace = shortened;
    long_grace.grace = std::chrono::hours(1);
    auto cause = r.wait(long_grace);
    EXPECT_TRUE(std::holds_alternative<Cause::Failed>(cause.v)) << cause.words();
  }
}

TEST(WaitForReason, ARegistrationThatIsNoLongerOursIsFoundAtTheFirstCheck) {
  WaitRig r;
  std::filesystem::remove(r.served.dir / "service.json");
  Waits never_again;
  never_again.check = std::chrono::hours(1);  // only the first check, at once, can find it
  auto cause = r.wait(never_again);
  EXPECT_TRUE(std::holds_alternative<Cause::Lost>(cause.v)) << cause.words();
}

}  // namespace
}  // namespace orvel_server::service
