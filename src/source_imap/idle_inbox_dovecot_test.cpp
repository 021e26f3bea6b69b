// Waiting on the inbox against a real Dovecot: what changed between the
// profile's last look and the selection is news at once; an inbox as the
// profile holds it is waited on as before.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "source_imap/dovecot_testing.hpp"
#include "source_imap/idle_inbox.hpp"

namespace source_imap::idle_inbox_dovecot_cases {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class DovecotIdleInbox : public imap_testing::DovecotImap {
 protected:
  // Opens a session, takes the inbox's state as a finished sync would leave
  // it, lets `change` act on the server and waits on the inbox with
  // `window`, handing it the state `adjust` makes of the taken one. The
  // context runs at most `first` before `between` acts on the server (the
  // waiting task still pending), then to the end.
  struct Waited {
    bool ended = false;           // within `first`
    std::optional<bool> outcome;  // the answer, once it came
  };
  Waited wait(const std::function<void()>& change, const std::function<void(wire::MailboxState&)>& adjust,
              std::chrono::steady_clock::duration window, std::chrono::steady_clock::duration first,
              const std::function<void()>& between = {}) {
    asio::io_context io;
    Waited out;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          std::vector<StoredLocation> stored;
          const Config config = settings();
          orvel_core::SecretText secret("secret");
          auto imap = co_await Imap::session(std::move(stored), config, std::move(secret), false);
          EXPECT_TRUE(imap) << imap_testing::kind_of(imap.error());
          if (!imap) co_return;
          std::optional<wire::MailboxState> held;
          {
            auto state = co_await (*imap)->lock_state();
            auto taken = co_await state->wire.examine_state("INBOX");
            EXPECT_TRUE(taken) << imap_testing::kind_of(taken.error());
            if (!taken) co_return;
            // The server offers CONDSTORE: the profile's checkpoint has a modseq.
            EXPECT_TRUE(taken->highest_modseq);
            held = *taken;
          }
          adjust(*held);
          change();
          auto news = co_await idle_inbox(**imap, window, held);
          EXPECT_TRUE(news) << imap_testing::kind_of(news.error());
          if (news) out.outcome = *news;
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    io.run_for(first);
    out.ended = io.stopped();
    if (!out.ended) {
      if (between) between();
      io.restart();
      io.run_for(60s);
      EXPECT_TRUE(io.stopped()) << "still waiting";
    }
    return out;
  }
};

TEST_F(DovecotIdleInbox, AnInboxThatMovedOnSinceTheProfileLookedIsNewsAtOnce) {
  const uint32_t first = put("INBOX", "one", "a");
  struct Case {
    std::string name;
    std::function<void()> change;
    std::function<void(wire::MailboxState&)> adjust;
  };
  const auto as_taken = [](wire::MailboxState&) {};
  const std::vector<Case> cases = {
      {"a message arrived", [&] { put("INBOX", "two", "b"); }, as_taken},
      {"flags changed", [&] { put_tool("flag", {"INBOX", std::to_string(first), "\\Flagged"}); }, as_taken},
      {"the profile holds fewer", [] {}, [](wire::MailboxState& s) { --s.exists; }},
      {"another UIDVALIDITY", [] {}, [](wire::MailboxState& s) { ++s.uidvalidity; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A window far longer than the bound: only the selection can end it.
    const Waited w = wait(c.change, c.adjust, kIdleWindow, 30s);
    EXPECT_TRUE(w.ended);
    EXPECT_EQ(w.outcome, std::optional<bool>(true));
  }
}

TEST_F(DovecotIdleInbox, AnInboxAsTheProfileHoldsItIsWaitedOnAcrossWindows) {
  put("INBOX", "one", "a");
  struct Case {
    std::string name;
    std::function<void(wire::MailboxState&)> adjust;
  };
  const std::vector<Case> cases = {
      {"the state as taken", [](wire::MailboxState&) {}},
      // A profile that never learned a modseq compares the rest.
      {"no modseq held", [](wire::MailboxState& s) { s.highest_modseq.reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Windows of one second pass without news and IDLE starts again; mail
    // put in later ends the wait.
    const Waited w = wait([] {}, c.adjust, 1s, 3s, [&] { put("INBOX", "later-" + std::to_string(c.name.size()), "b"); });
    EXPECT_FALSE(w.ended);
    EXPECT_EQ(w.outcome, std::optional<bool>(true));
  }
}

}  // namespace source_imap::idle_inbox_dovecot_cases
