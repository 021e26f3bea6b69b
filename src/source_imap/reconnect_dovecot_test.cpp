// Replacing a session's connection against a real Dovecot: a connection
// kicked behind the session's back, a folder recreated meanwhile, a
// replacement that cannot be opened and one that finds no free slot.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orvel_testing/servers.hpp"
#include "source_imap/dovecot_testing.hpp"
#include "source_imap/imap.hpp"
#include "source_imap/wire/open_testing.hpp"
#include "source_imap/wire/testing.hpp"

namespace source_imap {
namespace {

namespace asio = boost::asio;
using wire::testing::failure_name;

class ReconnectDovecot : public imap_testing::DovecotImap {
 protected:
  // Ends alice's connections from the server side.
  void kick() {
    const orvel_testing::Ran ran = orvel_testing::run_program(
        {"doveadm", "-c", (dovecot_.dir() / "dovecot.conf").string(), "kick", "alice"});
    ASSERT_EQ(ran.status, 0) << ran.out;
  }
};

TEST_F(ReconnectDovecot, AKickedConnectionIsReplacedAndTheFolderSelectedAgain) {
  put_tool("create", {"Work"});
  open({}, [&](Imap& imap) -> asio::awaitable<void> {
    auto state = co_await imap.lock_state();
    auto first = co_await state->wire.examine_state("Work");
    EXPECT_TRUE(first);
    if (!first) co_return;
    kick();
    EXPECT_FALSE(co_await state->wire.examine_state("INBOX"));

    auto again = co_await Imap::reconnect(imap, state->wire, "Work", first->uidvalidity);
    EXPECT_TRUE(again) << failure_name(again.error());
    // The folder is selected on the new connection, and CONDSTORE is on.
    auto uids = co_await state->wire.search_uids("UID SEARCH ALL");
    EXPECT_TRUE(uids) << failure_name(uids.error());
    auto inbox = co_await state->wire.examine_state("INBOX");
    EXPECT_TRUE(inbox && inbox->highest_modseq);
  });
}

TEST_F(ReconnectDovecot, ARecreatedFolderEndsTheReadWithInvalidCheckpoint) {
  put_tool("create", {"Work"});
  open({}, [&](Imap& imap) -> asio::awaitable<void> {
    auto state = co_await imap.lock_state();
    auto first = co_await state->wire.examine_state("Work");
    EXPECT_TRUE(first);
    if (!first) co_return;
    put_tool("recreate", {"Work"});
    for (const bool state_form : {true, false}) {
      SCOPED_TRACE(state_form ? "reconnect_state" : "reconnect");
      SourceResult<void> again;
      if (state_form) {
        again = co_await Imap::reconnect_state(imap, state->wire, "Work", first->uidvalidity);
      } else {
        again = co_await Imap::reconnect(imap, state->wire, "Work", first->uidvalidity);
      }
      EXPECT_FALSE(again);
      if (!again) {
        EXPECT_EQ(failure_name(again.error()), "InvalidCheckpoint");
      }
      // The new connection stays with the folder selected.
      EXPECT_TRUE(co_await state->wire.search_uids("UID SEARCH ALL"));
    }
    // A mailbox that is gone is the server's refusal, passed on.
    auto missing = co_await Imap::reconnect(imap, state->wire, "Nowhere", first->uidvalidity);
    EXPECT_FALSE(missing);
    if (!missing) {
      EXPECT_EQ(failure_name(missing.error()), "Refused");
    }
  });
}

TEST_F(ReconnectDovecot, AReplacementThatCannotOpenKeepsTheOldConnection) {
  asio::io_context io;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto opened =
            co_await wire::Wire::connect(settings(), orvel_core::SecretText("secret"), false);
        EXPECT_TRUE(opened);
        if (!opened) co_return;
        // The record's settings name a port nobody answers on.
        Config elsewhere = settings();
        elsewhere.port = wire::testing::free_port();
        auto imap = Imap::assemble(Imap::Opened{elsewhere,
                                                orvel_core::SecretText("secret"),
                                                opened->capabilities,
                                                {},
                                                std::move(opened->wire),
                                                true,
                                                false},
                                   {});
        auto state = co_await imap->lock_state();
        auto replaced = co_await Imap::replace_wire(*imap, state->wire);
        EXPECT_FALSE(replaced);
        if (!replaced) {
          EXPECT_EQ(failure_name(replaced.error()), "Offline");
        }
        auto examined = co_await state->wire.examine_state("INBOX");
        EXPECT_TRUE(examined) << failure_name(examined.error());
        done = true;
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  EXPECT_TRUE(done);
}

TEST_F(ReconnectDovecot, AReplacementNeedsASlotBeyondTheOneItHolds) {
  asio::io_context io;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Four sessions of the account hold all of its slots.
        std::vector<std::unique_ptr<Imap>> sessions;
        for (int i = 0; i < 4; ++i) {
          auto opened =
              co_await Imap::session({}, settings(), orvel_core::SecretText("secret"), false);
          EXPECT_TRUE(opened) << failure_name(opened.error());
          if (!opened) co_return;
          sessions.push_back(std::move(*opened));
        }
        auto state = co_await sessions.front()->lock_state();
        auto replaced = co_await Imap::replace_wire(*sessions.front(), state->wire);
        EXPECT_FALSE(replaced);
        if (!replaced) {
          EXPECT_EQ(failure_name(replaced.error()), "Provider:rateLimited");
        }
        auto examined = co_await state->wire.examine_state("INBOX");
        EXPECT_TRUE(examined) << failure_name(examined.error());
        done = true;
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace source_imap
