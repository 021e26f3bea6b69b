// Mailbox commands and IDLE against a real Dovecot on loopback over verified
// TLS. Mail is put there, flagged and counted through imaplib, not through
// the code under test.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orvel_testing/servers.hpp"
#include "source_imap/config.hpp"
#include "source_imap/wire/open_testing.hpp"
#include "source_imap/wire/wire.hpp"

namespace source_imap::wire::mailbox_dovecot_cases {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::string kind_of(const orvel_source::SourceError& e) {
  return std::visit([](const auto& k) { return std::string(std::decay_t<decltype(k)>::tag); }, e.v);
}

std::string message(int n) {
  return "From: Sender <sender@example.com>\r\nTo: alice@example.org\r\nSubject: Note " +
         std::to_string(n) + "\r\nMessage-ID: <" + std::to_string(n) +
         "@example.com>\r\n\r\nBody " + std::to_string(n) + "\r\n";
}

class DovecotMailbox : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(authority_.ok());
    ASSERT_TRUE(dovecot_.ok()) << dovecot_.error();
  }

  // Runs `body` on a wire signed in as alice over the implicit-TLS port,
  // the host name checked as written.
  void with_wire(std::function<asio::awaitable<void>(Wire&)> body) {
    Config c;
    c.host = "localhost";
    c.user = "alice";
    c.port = dovecot_.imaps_port();
    bool ran = false;
    const bool ended = testing::connect_then(c, "secret", [&](Wire::Opening& opened) -> asio::awaitable<void> {
      EXPECT_TRUE(opened) << kind_of(opened.error());
      if (!opened) co_return;
      co_await body(opened->wire);
      co_await opened->wire.logout();
      ran = true;
    });
    EXPECT_TRUE(ended);
    EXPECT_TRUE(ran);
  }

  uint32_t put(std::string_view folder, int n, std::vector<std::string> flags = {}) {
    std::optional<uint32_t> uid = dovecot_.put("alice", folder, message(n), flags);
    EXPECT_TRUE(uid);
    return uid.value_or(0);
  }

  // What imaplib's STATUS says of a folder: MESSAGES, UIDVALIDITY, UIDNEXT, UNSEEN.
  std::map<std::string, uint64_t> seen_by_imaplib(const std::string& folder) {
    const orvel_testing::Ran ran = orvel_testing::run_program(
        {(orvel_testing::source_root() / "tests/servers/imap_put.py").string(), "status",
         dovecot_.dir().string(), "alice", folder});
    EXPECT_EQ(ran.status, 0);
    std::map<std::string, uint64_t> out;
    std::istringstream lines(ran.out);
    std::string name;
    uint64_t value = 0;
    while (lines >> name >> value) out[name] = value;
    return out;
  }

  void flag_by_imaplib(const std::string& folder, uint32_t uid, const std::string& flag) {
    const orvel_testing::Ran ran = orvel_testing::run_program(
        {(orvel_testing::source_root() / "tests/servers/imap_put.py").string(), "flag",
         dovecot_.dir().string(), "alice", folder, std::to_string(uid), flag});
    EXPECT_EQ(ran.status, 0);
  }

  orvel_testing::TestAuthority authority_;
  orvel_testing::Dovecot dovecot_{&authority_};
};

TEST_F(DovecotMailbox, ExamineGivesWhatImaplibSees) {
  std::vector<uint32_t> inbox;
  for (int n = 1; n <= 3; ++n)
    inbox.push_back(
        put("INBOX", n, n == 2 ? std::vector<std::string>{"\\Seen"} : std::vector<std::string>{}));
  const uint32_t sent = put("Sent", 4, {"\\Seen"});
  std::map<std::string, std::map<std::string, uint64_t>> imaplib;
  for (const char* folder : {"INBOX", "Sent"}) imaplib[folder] = seen_by_imaplib(folder);
  ASSERT_EQ(imaplib["INBOX"]["MESSAGES"], 3u);
  ASSERT_EQ(imaplib["Sent"]["MESSAGES"], 1u);

  with_wire([&](Wire& wire) -> asio::awaitable<void> {
    for (const char* folder : {"INBOX", "Sent"}) {
      SCOPED_TRACE(folder);
      std::map<std::string, uint64_t>& want = imaplib[folder];
      auto pair = co_await wire.examine(folder);
      EXPECT_TRUE(pair) << kind_of(pair.error());
      if (pair) {
        EXPECT_EQ(pair->first, want["UIDVALIDITY"]);
        EXPECT_EQ(pair->second, want["MESSAGES"]);
      }
      auto state = co_await wire.examine_state(folder);
      EXPECT_TRUE(state) << kind_of(state.error());
      if (state) {
        EXPECT_EQ(state->uidvalidity, want["UIDVALIDITY"]);
        EXPECT_EQ(state->exists, want["MESSAGES"]);
      }
      // The next UID the server will give follows the highest one there.
      auto all = co_await wire.search_uids("UID SEARCH ALL");
      EXPECT_TRUE(all) << kind_of(all.error());
      if (all) {
        EXPECT_FALSE(all->empty());
        if (!all->empty()) {
          EXPECT_EQ(all->back() + 1u, want["UIDNEXT"]);
        }
      }
    }
    auto sent_uids = co_await wire.search_uids("UID SEARCH ALL");
    if (sent_uids) {
      EXPECT_EQ(*sent_uids, std::vector<uint32_t>{sent});
    }

    auto unknown = co_await wire.examine("Nope");
    EXPECT_FALSE(unknown);
    if (!unknown) {
      EXPECT_EQ(kind_of(unknown.error()), "Refused");
    }
    auto unknown_state = co_await wire.examine_state("Nope");
    EXPECT_FALSE(unknown_state);
    if (!unknown_state) {
      EXPECT_EQ(kind_of(unknown_state.error()), "Refused");
    }

    // Names that could end the command early never reach the server; the
    // connection goes on as before.
    using namespace std::string_literals;
    for (const std::string& bad :
         {"INBOX\r\nG2 DELETE Sent"s, "INBOX\nx"s, "INBOX\rx"s, "IN\0BOX"s}) {
      auto refused = co_await wire.examine(bad);
      EXPECT_FALSE(refused);
      if (!refused) {
        EXPECT_EQ(kind_of(refused.error()), "Protocol");
      }
      auto refused_state = co_await wire.examine_state(bad);
      EXPECT_FALSE(refused_state);
      if (!refused_state) {
        EXPECT_EQ(kind_of(refused_state.error()), "Protocol");
      }
      auto unseen = co_await wire.unseen_count(bad);
      EXPECT_FALSE(unseen);
      if (!unseen) {
        EXPECT_EQ(kind_of(unseen.error()), "Protocol");
      }
    }
    auto again = co_await wire.examine("INBOX");
    EXPECT_TRUE(again) << kind_of(again.error());
    if (again) {
      EXPECT_EQ(again->second, 3u);
    }

    // HIGHESTMODSEQ comes only once the client has turned CONDSTORE on.
    auto plain = co_await wire.examine_state("INBOX");
    EXPECT_TRUE(plain) << kind_of(plain.error());
    if (plain) {
      EXPECT_FALSE(plain->highest_modseq);
    }
    auto enabled =
        co_await wire.command(CommandBody::plain(CommandBody::Kind::Enable, false, "CONDSTORE"));
    EXPECT_TRUE(enabled) << kind_of(enabled.error());
    auto modseq = co_await wire.examine_state("INBOX");
    EXPECT_TRUE(modseq) << kind_of(modseq.error());
    if (modseq) {
      EXPECT_EQ(modseq->uidvalidity, imaplib["INBOX"]["UIDVALIDITY"]);
      EXPECT_EQ(modseq->exists, 3u);
      EXPECT_TRUE(modseq->highest_modseq);
      EXPECT_GT(modseq->highest_modseq.value_or(0), 0u);
    }
  });
  EXPECT_EQ(seen_by_imaplib("Sent")["MESSAGES"], 1u);
}

TEST_F(DovecotMailbox, SearchesFindWhatImaplibPut) {
  std::vector<uint32_t> all;
  std::vector<uint32_t> unseen;
  for (int n = 1; n <= 5; ++n) {
    const bool seen = n % 2 == 0;
    all.push_back(
        put("INBOX", n, seen ? std::vector<std::string>{"\\Seen"} : std::vector<std::string>{}));
    if (!seen) unseen.push_back(all.back());
  }
  with_wire([&](Wire& wire) -> asio::awaitable<void> {
    auto examined = co_await wire.examine("INBOX");
    EXPECT_TRUE(examined) << kind_of(examined.error());
    struct Case {
      std::string text;
      std::vector<uint32_t> want;
    };
    const std::vector<Case> cases = {
        {"UID SEARCH ALL", all},
        {"UID SEARCH UNSEEN", unseen},
        {"UID SEARCH SEEN", {all[1], all[3]}},
        {"UID SEARCH SUBJECT \"Note 3\"", {all[2]}},
        {"UID SEARCH UID " + std::to_string(all[1]) + ":" + std::to_string(all[3]),
         {all[1], all[2], all[3]}},
        {"UID SEARCH SUBJECT \"nothing like it\"", {}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.text);
      auto uids = co_await wire.search_uids(c.text);
      EXPECT_TRUE(uids) << kind_of(uids.error());
      if (uids) {
        EXPECT_EQ(*uids, c.want);
      }
    }
    auto bad = co_await wire.search_uids("UID SEARCH NOSUCHKEY");
    EXPECT_FALSE(bad);
    if (!bad) {
      EXPECT_EQ(kind_of(bad.error()), "Refused");
    }
  });
}

TEST_F(DovecotMailbox, UnseenCountFollowsImaplibFlags) {
  std::vector<uint32_t> inbox;
  for (int n = 1; n <= 3; ++n) inbox.push_back(put("INBOX", n));
  std::optional<uint32_t> before;
  std::optional<uint32_t> after;
  std::optional<uint32_t> drafts;
  std::optional<uint32_t> unknown = 99;
  with_wire([&](Wire& wire) -> asio::awaitable<void> {
    auto b = co_await wire.unseen_count("INBOX");
    EXPECT_TRUE(b) << kind_of(b.error());
    if (b) before = *b;
    flag_by_imaplib("INBOX", inbox[1], "\\Seen");
    auto a = co_await wire.unseen_count("INBOX");
    EXPECT_TRUE(a) << kind_of(a.error());
    if (a) after = *a;
    auto d = co_await wire.unseen_count("Drafts");
    EXPECT_TRUE(d) << kind_of(d.error());
    if (d) drafts = *d;
    // The server refuses STATUS of a mailbox it does not know: no count, no failure.
    auto u = co_await wire.unseen_count("Nope");
    EXPECT_TRUE(u) << kind_of(u.error());
    if (u) unknown = *u;
  });
  EXPECT_EQ(before, std::optional<uint32_t>(3));
  EXPECT_EQ(after, std::optional<uint32_t>(2));
  EXPECT_EQ(after, std::optional<uint32_t>(seen_by_imaplib("INBOX")["UNSEEN"]));
  EXPECT_EQ(drafts, std::optional<uint32_t>(0));
  EXPECT_EQ(unknown, std::nullopt);
}

TEST_F(DovecotMailbox, IdleWakesWhenMailArrivesBehindItsBack) {
  put("INBOX", 1);
  with_wire([&](Wire& wire) -> asio::awaitable<void> {
    auto examined = co_await wire.examine("INBOX");
    EXPECT_TRUE(examined) << kind_of(examined.error());
    // The append may land before the IDLE or during it: either way the
    // server pushes the new size within the cycle.
    std::thread behind([&] { put("INBOX", 2); });
    auto changed = co_await wire.idle(std::chrono::seconds(120));
    behind.join();
    EXPECT_TRUE(changed) << kind_of(changed.error());
    if (changed) {
      EXPECT_TRUE(*changed);
    }
    auto now = co_await wire.examine("INBOX");
    EXPECT_TRUE(now) << kind_of(now.error());
    if (now) {
      EXPECT_EQ(now->second, 2u);
    }
  });
}

TEST_F(DovecotMailbox, IdleEndsAtItsTimeLimit) {
  put("INBOX", 1);
  with_wire([&](Wire& wire) -> asio::awaitable<void> {
    auto examined = co_await wire.examine("INBOX");
    EXPECT_TRUE(examined) << kind_of(examined.error());
    auto changed = co_await wire.idle(1s);
    EXPECT_TRUE(changed) << kind_of(changed.error());
    if (changed) {
      EXPECT_FALSE(*changed);
    }
    // The connection is back in the selected state and answers commands.
    auto uids = co_await wire.search_uids("UID SEARCH ALL");
    EXPECT_TRUE(uids) << kind_of(uids.error());
    if (uids) {
      EXPECT_EQ(uids->size(), 1u);
    }
  });
}

}  // namespace
}  // namespace source_imap::wire::mailbox_dovecot_cases
