#include "orlun/tunnel/pipe.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "orvel_core/task/runtime.hpp"
#include "orvel_core/task/spawn.hpp"

namespace orlun::tunnel::pipe {
namespace pipe_test {

namespace asio = boost::asio;
namespace task = orvel_core::task;

std::vector<std::uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

TEST(TunnelPipe, AFullPipeHoldsTheWriterAndItsEndComesAfterItsBytes) {
  auto built = task::Runtime::build(
      task::RuntimeOptions{2, 1, std::chrono::milliseconds(200), "orlun-pipe"});
  ASSERT_TRUE(built);
  task::Runtime& rt = **built;
  auto [writer, reader] = make(4);

  // Ten bytes into four of room: the writer waits for the reader each time.
  auto write_then_end = [](Writer w) -> asio::awaitable<bool> {
    const auto ten = bytes("0123456789");
    auto wrote = co_await w.write_all(ten);
    w.shutdown();
    co_return wrote.has_value();
  }(std::move(writer));
  auto wrote = rt.spawn(std::move(write_then_end));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(reader.buffered(), 4u);
  EXPECT_FALSE(wrote.is_finished());

  auto read_all = [](Reader& r) -> asio::awaitable<std::string> {
    std::string got;
    std::vector<std::uint8_t> buf(3);
    for (;;) {
      const std::size_t n = co_await r.read(buf);
      if (n == 0) co_return got;
      got.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
  }(reader);
  EXPECT_EQ(rt.block_on(std::move(read_all)), "0123456789");
  EXPECT_TRUE(*wrote.blocking_join());
}

TEST(TunnelPipe, WritingToAPipeNobodyReadsFails) {
  auto built = task::Runtime::build(
      task::RuntimeOptions{1, 1, std::chrono::milliseconds(200), "orlun-pipe"});
  ASSERT_TRUE(built);
  task::Runtime& rt = **built;
  auto [writer, reader] = make(4);
  auto waiting = [](Writer& w) -> asio::awaitable<std::error_code> {
    const auto many = bytes("more than fits");
    auto wrote = co_await w.write_all(many);
    co_return wrote ? std::error_code() : wrote.error();
  }(writer);
  auto blocked = rt.spawn(std::move(waiting));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  { auto gone = std::move(reader); }
  EXPECT_EQ(*blocked.blocking_join(), std::make_error_code(std::errc::broken_pipe));
}

}  // namespace pipe_test
}  // namespace orlun::tunnel::pipe
