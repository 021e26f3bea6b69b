// Pulls of the client stream under a time limit.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "source_imap/wire/testing.hpp"

namespace source_imap::wire {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// "event", "error", or "time passed".
std::string pull_name(const std::optional<Pulled>& p) {
  if (!p) return "time passed";
  return std::holds_alternative<Event>(*p) ? "event" : "error";
}

TEST(StreamLimit, APullEndsWhenItsTimePasses) {
  struct Case {
    const char* name;
    std::string server_says;
    Clock::duration limit;
    std::vector<std::string> pulls;
  };
  const std::vector<Case> cases = {
      {"a silent server", "", std::chrono::milliseconds(100), {"time passed"}},
      {"an answer already there", "* OK one\r\n* OK two\r\n", std::chrono::seconds(10), {"event", "event"}},
      {"a limit already passed", "* OK one\r\n", -std::chrono::seconds(1), {"time passed"}},
      {"a silent server after an answer", "* OK one\r\n", std::chrono::milliseconds(300), {"event", "time passed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScriptedServer server([&](int fd) {
      testing::send_all(fd, c.server_says);
      testing::read_to_end(fd);
    });
    const std::vector<std::string> got = testing::with_wire<std::vector<std::string>>(
        server.port(), Sizing::Normal, [&](Wire& wire) -> asio::awaitable<std::vector<std::string>> {
          std::vector<std::string> names;
          const Clock::time_point deadline = Clock::now() + c.limit;
          for (std::size_t i = 0; i < c.pulls.size(); ++i) {
            names.push_back(pull_name(co_await next_before(wire.stream, wire.client, deadline)));
          }
          co_return names;
        });
    EXPECT_EQ(got, c.pulls);
  }
}

}  // namespace
}  // namespace source_imap::wire
