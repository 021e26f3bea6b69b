#include "orvel_server/tunnel/remote.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace orvel_server::tunnel {
namespace {

TEST(TunnelRemote, StartsOffAndSaysWhenRemoteAccessIsUnavailable) {
  asio::io_context io;
  auto remote = Remote::make(io.get_executor(), 40000, "/nonexistent");
  auto watch = remote.status();
  EXPECT_EQ(remote.now(), Status(Off{}));
  remote.enable();
  EXPECT_EQ(watch.has_changed().value(), true);
  EXPECT_EQ(watch.borrow_and_update(), Status(Failed{std::string(kUnavailable)}));
  remote.disable();
  EXPECT_EQ(remote.now(), Status(Off{}));
}

}  // namespace
}  // namespace orvel_server::tunnel
