// IDLE cycles against a scripted server: pushed data, refusals, hang-ups,
// silence and damaged lines, with short waits for the server's answers.

#include "source_imap/wire/idle.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "source_imap/wire/testing.hpp"
#include "source_imap/wire/wire.hpp"

namespace source_imap::wire::idle_cases {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using orvel_source::SourceError;
using testing::read_line;
using testing::read_to_end;
using testing::ScriptedServer;
using testing::send_all;

// What the server says after IDLE, and after DONE when the client sends it.
// `hang_up` closes the connection after the first part instead.
struct Script {
  std::string after_idle;
  std::string after_done;
  bool hang_up = false;
};

struct Played {
  std::string outcome;             // "true", "false" or the failure
  std::vector<std::string> lines;  // what the client sent
};

std::string kind_of(const SourceError& e) {
  std::string kind =
      std::visit([](const auto& k) { return std::string(std::decay_t<decltype(k)>::tag); }, e.v);
  if (const auto* p = std::get_if<SourceError::Provider>(&e.v)) kind += " " + p->value.reason.str();
  return kind;
}

Played play(const Script& script, std::chrono::steady_clock::duration period,
            std::chrono::steady_clock::duration answer_wait = 300ms) {
  Played played;
  ScriptedServer server([&](int fd) {
    played.lines.push_back(read_line(fd));
    send_all(fd, script.after_idle);
    if (script.hang_up) return;
    std::string done = read_line(fd);
    if (done.empty()) return;
    played.lines.push_back(done);
    send_all(fd, script.after_done);
    std::string rest = read_to_end(fd);
    if (!rest.empty()) played.lines.push_back(rest);
  });
  played.outcome = testing::with_wire<std::string>(
      server.port(), Sizing::Normal, [&](Wire& w) -> asio::awaitable<std::string> {
        auto r = co_await idle_cycle(w, period, answer_wait);
        if (!r) co_return kind_of(r.error());
        co_return *r ? "true" : "false";
      });
  server.finish();
  return played;
}

TEST(Idle, OneCycle) {
  struct Case {
    const char* name;
    Script script;
    std::chrono::steady_clock::duration period;
    std::string outcome;
    bool done_sent;
  };
  const std::vector<Case> cases = {
      {"EXISTS ends the cycle at once",
       {"+ idling\r\n* 4 EXISTS\r\n", "I OK Idle completed\r\n"},
       60s,
       "true",
       true},
      {"EXPUNGE", {"+ idling\r\n* 2 EXPUNGE\r\n", "I OK done\r\n"}, 60s, "true", true},
      {"FETCH", {"+ idling\r\n* 3 FETCH (FLAGS (\\Seen))\r\n", "I OK done\r\n"}, 60s, "true", true},
      {"data before the acceptance",
       {"* 5 EXISTS\r\n+ idling\r\n", "I OK done\r\n"},
       60s,
       "true",
       true},
      {"quiet period", {"+ idling\r\n* OK Still here\r\n", "I OK done\r\n"}, 200ms, "false", true},
      {"data after DONE", {"+ idling\r\n", "* 6 EXISTS\r\nI OK done\r\n"}, 100ms, "true", true},
      {"bare completion repaired", {"+ idling\r\n", "I OK\r\n"}, 100ms, "false", true},
      {"NO completion still ends it",
       {"+ idling\r\n* 1 EXISTS\r\n", "I NO odd\r\n"},
       60s,
       "true",
       true},
      {"other statuses passed over",
       {"* OK [ALERT] note\r\nG OK late\r\n+ idling\r\n", "A1 OK x\r\nI OK\r\n"},
       100ms,
       "false",
       true},
      {"BYE after data", {"+ idling\r\n* 3 EXISTS\r\n", "* BYE logging out\r\n"}, 60s, "true", true},
      {"BYE after DONE without data",
       {"+ idling\r\n", "* BYE logging out\r\n"},
       100ms,
       "Offline",
       true},
      {"refused", {"I NO IDLE not allowed\r\n", ""}, 60s, "Unsupported", false},
      {"not known", {"I BAD Unknown command\r\n", ""}, 60s, "Unsupported", false},
      {"no acceptance", {"", ""}, 60s, "Offline", false},
      {"no completion", {"+ idling\r\n* 1 EXISTS\r\n", ""}, 60s, "Offline", true},
      {"connection limit BYE",
       {"* BYE [UNAVAILABLE] Maximum number of connections reached\r\n", ""},
       60s,
       "Provider rateLimited",
       false},
      {"throttled BYE while idling",
       {"+ idling\r\n* BYE [THROTTLED] slow down\r\n", ""},
       60s,
       "Provider rateLimited",
       false},
      {"BYE while idling",
       {"+ idling\r\n* BYE Server shutting down\r\n", ""},
       60s,
       "Offline",
       false},
      {"dropped while idling", {"+ idling\r\n", "", true}, 60s, "Offline", false},
      {"dropped before acceptance", {"", "", true}, 60s, "Offline", false},
      {"unrepairable line", {"+ idling\r\nwhat is this\r\n", ""}, 60s, "Protocol", false},
      {"unrepairable data",
       {"+ idling\r\n* 5 FETCH (X-GM-LABELS (a))\r\n", ""},
       60s,
       "Protocol",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Played p = play(c.script, c.period);
    EXPECT_EQ(p.outcome, c.outcome);
    ASSERT_FALSE(p.lines.empty());
    EXPECT_EQ(p.lines[0], "I IDLE\r\n");
    if (c.done_sent) {
      ASSERT_EQ(p.lines.size(), 2u);
      EXPECT_EQ(p.lines[1], "DONE\r\n");
    } else {
      EXPECT_EQ(p.lines.size(), 1u);
    }
  }
}

// The connection stays usable: the next command after a cycle is answered.
TEST(Idle, TheConnectionGoesOnAfterACycle) {
  std::vector<std::string> lines;
  ScriptedServer server([&](int fd) {
    lines.push_back(read_line(fd));
    send_all(fd, "+ idling\r\n* 2 EXISTS\r\n");
    lines.push_back(read_line(fd));
    send_all(fd, "I OK done\r\n");
    lines.push_back(read_line(fd));
    send_all(fd, "* STATUS INBOX (UNSEEN 2)\r\nG OK done\r\n");
    read_to_end(fd);
  });
  const std::string got = testing::with_wire<std::string>(
      server.port(), Sizing::Normal, [](Wire& w) -> asio::awaitable<std::string> {
        auto changed = co_await w.idle(std::chrono::seconds(600));
        if (!changed) co_return kind_of(changed.error());
        auto unseen = co_await w.unseen_count("INBOX");
        if (!unseen) co_return kind_of(unseen.error());
        co_return std::string(*changed ? "true " : "false ") +
            (*unseen ? std::to_string(**unseen) : "none");
      });
  server.finish();
  EXPECT_EQ(got, "true 2");
  EXPECT_EQ(lines,
            (std::vector<std::string>{"I IDLE\r\n", "DONE\r\n", "G STATUS INBOX (UNSEEN)\r\n"}));
}

}  // namespace
}  // namespace source_imap::wire::idle_cases
