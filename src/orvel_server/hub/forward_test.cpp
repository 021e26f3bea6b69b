#include "orvel_server/hub/forward.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "orvel_core/task/spawn.hpp"

namespace orvel_server::hub {
namespace {

namespace task = orvel_core::task;

TEST(HubForward, ItemsBecomeControlsAndALagIsToldOnce) {
  boost::asio::io_context ioc;
  auto [control, hub_side] = task::unbounded_channel<Control>();
  auto [engine, first] = task::broadcast<orvel_api::reader::DraftChange>(2);
  auto wrap = [](orvel_api::reader::DraftChange d) { return Control{Control::Draft{std::move(d)}}; };
  for (int i = 0; i < 7; ++i) {
    orvel_api::reader::DraftChange d;
    d.id = "d" + std::to_string(i);
    engine.send(d);
  }
  auto done = task::spawn(ioc.get_executor(), forward(control, std::move(first), wrap));
  ioc.poll();

  auto lag = hub_side.try_recv();
  ASSERT_TRUE(lag);
  ASSERT_TRUE(std::holds_alternative<Control::Missed>(lag->v));
  EXPECT_EQ(std::get<Control::Missed>(lag->v).count, 5u);
  for (std::string_view id : {"d5", "d6"}) {
    auto next = hub_side.try_recv();
    ASSERT_TRUE(next);
    ASSERT_TRUE(std::holds_alternative<Control::Draft>(next->v));
    EXPECT_EQ(std::get<Control::Draft>(next->v).change.id, id);
  }
  EXPECT_FALSE(hub_side.try_recv());

  // The engine's end ends the task.
  { auto gone = std::move(engine); }
  ioc.restart();
  ioc.poll();
  EXPECT_TRUE(done.is_finished());
}

TEST(HubForward, TheTaskEndsWhenTheHubThreadIsGone) {
  boost::asio::io_context ioc;
  auto [control, hub_side] = task::unbounded_channel<Control>();
  auto [engine, first] = task::broadcast<orvel_api::reader::DraftChange>(4);
  auto done = task::spawn(ioc.get_executor(), forward(control, std::move(first), [](orvel_api::reader::DraftChange d) {
                            return Control{Control::Draft{std::move(d)}};
                          }));
  ioc.poll();
  { auto gone = std::move(hub_side); }
  engine.send({});
  ioc.restart();
  ioc.poll();
  EXPECT_TRUE(done.is_finished());
}

}  // namespace
}  // namespace orvel_server::hub
