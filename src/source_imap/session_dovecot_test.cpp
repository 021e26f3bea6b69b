// Opening IMAP sessions against a real Dovecot on loopback over verified
// TLS; folders are made through imaplib, not through the code under test.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "orvel_testing/servers.hpp"
#include "source_imap/entry_id.hpp"
#include "source_imap/imap.hpp"
#include "source_imap/steps.hpp"

namespace source_imap {
namespace {

namespace asio = boost::asio;
using orvel_source::CollectionRole;

std::string kind_of(const SourceError& e) {
  return std::visit([](const auto& k) { return std::string(std::decay_t<decltype(k)>::tag); }, e.v);
}

class DovecotSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(authority_.ok());
    ASSERT_TRUE(dovecot_.ok()) << dovecot_.error();
  }

  Config settings(bool starttls = false) const {
    Config c;
    c.account = "acct";
    c.host = "localhost";
    c.user = "alice";
    c.port = starttls ? dovecot_.imap_port() : dovecot_.imaps_port();
    c.starttls = starttls;
    return c;
  }

  void create(const std::vector<std::string>& folders) {
    std::vector<std::string> args = {(orvel_testing::source_root() / "tests/servers/imap_put.py").string(), "create",
                                      dovecot_.dir().string(), "alice"};
    args.insert(args.end(), folders.begin(), folders.end());
    const orvel_testing::Ran ran = orvel_testing::run_program(args);
    ASSERT_EQ(ran.status, 0);
  }

  // Opens a session and runs `check` on it in the same context (its wire
  // must not outlive the context).
  void open(const Config& config, std::string_view secret, std::vector<StoredLocation> stored,
            std::function<asio::awaitable<void>(SourceResult<std::unique_ptr<Imap>>&)> check,
            std::shared_ptr<orvel_source::download::Progress> progress = nullptr) {
    asio::io_context io;
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto work = [&]() -> asio::awaitable<void> {
            auto imap = co_await Imap::session(std::move(stored), config, orvel_core::SecretText(secret), false);
            co_await check(imap);
            done = true;
          };
          if (progress) {
            co_await with_stage_progress(progress, work());
          } else {
            co_await work();
          }
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    io.run();
    EXPECT_TRUE(done);
  }

  orvel_testing::TestAuthority authority_;
  orvel_testing::Dovecot dovecot_{&authority_};
};

TEST_F(DovecotSession, OpensWithFoldersRolesAndQresync) {
  create({"Entw&APw-rfe", "Work/Q1", "Parent/Child"});
  const std::string inbox = folder_id("acct", "INBOX");
  const std::vector<StoredLocation> stored = {{inbox, inbox + ":7:1", true, false, "acct:gm:77"},
                                              {inbox, inbox + ":7:2", false, true, std::nullopt}};
  auto progress = std::make_shared<orvel_source::download::Progress>();
  for (const bool starttls : {false, true}) {
    SCOPED_TRACE(starttls ? "STARTTLS" : "implicit TLS");
    open(
        settings(starttls), "secret", stored,
        [&](SourceResult<std::unique_ptr<Imap>>& opened) -> asio::awaitable<void> {
          EXPECT_TRUE(opened) << kind_of(opened.error());
          if (!opened) co_return;
          Imap& imap = **opened;
          struct Want {
            std::string name, display;
            CollectionRole role;
          };
          const std::vector<Want> wants = {
              {"INBOX", "INBOX", CollectionRole::Inbox},
              {"Drafts", "Drafts", CollectionRole::Drafts},
              {"Sent", "Sent", CollectionRole::Sent},
              {"Trash", "Trash", CollectionRole::Trash},
              {"Junk", "Junk", CollectionRole::Junk},
              {"Archive", "Archive", CollectionRole::Archive},
              {"Entw&APw-rfe", "Entw\xC3\xBCrfe", CollectionRole::Custom},
              {"Work/Q1", "Work/Q1", CollectionRole::Custom},
              {"Parent/Child", "Parent/Child", CollectionRole::Custom},
          };
          for (const Want& w : wants) {
            SCOPED_TRACE(w.name);
            const auto found = imap.folders.find(folder_id("acct", w.name));
            EXPECT_NE(found, imap.folders.end());
            if (found == imap.folders.end()) continue;
            EXPECT_EQ(found->second.name, w.name);
            EXPECT_EQ(found->second.display, w.display);
            EXPECT_EQ(found->second.role, w.role);
            EXPECT_FALSE(found->second.all_mail);
          }
          // Parents made only as part of a longer name are no mailboxes to select.
          EXPECT_EQ(imap.folders.count(folder_id("acct", "Parent")), 0u);
          EXPECT_EQ(imap.folders.count(folder_id("acct", "Work")), 0u);
          EXPECT_EQ(imap.folders.size(), wants.size());
          EXPECT_TRUE(imap.qresync);
          EXPECT_FALSE(imap.gmail());
          EXPECT_FALSE(imap.writable);
          EXPECT_EQ(imap.trusted_domain(), std::nullopt);
          EXPECT_EQ(imap.located.at(inbox + ":7:1"), "acct:gm:77");
          EXPECT_EQ(imap.known.at(inbox).size(), 2u);

          // The session's connection is signed in and has CONDSTORE on.
          auto state = co_await imap.lock_state();
          EXPECT_EQ(state->gmail_ids, (std::set<uint64_t>{77}));
          auto examined = co_await state->wire.examine_state("INBOX");
          EXPECT_TRUE(examined) << kind_of(examined.error());
          if (examined) {
            EXPECT_TRUE(examined->highest_modseq);
          }
        },
        progress);
  }
  EXPECT_EQ(progress->snapshot().stage, "IMAP LIST");
}

TEST_F(DovecotSession, AFailedSignInIsPassedOnAndKeepsNoSlot) {
  // More failed opens than the account has slots: each gives its slot back.
  for (int i = 0; i < 5; ++i) {
    open(settings(), "wrong", {}, [](SourceResult<std::unique_ptr<Imap>>& opened) -> asio::awaitable<void> {
      EXPECT_FALSE(opened);
      if (!opened) {
        EXPECT_EQ(kind_of(opened.error()), "Authorization");
      }
      co_return;
    });
  }
  open(settings(), "secret", {}, [](SourceResult<std::unique_ptr<Imap>>& opened) -> asio::awaitable<void> {
    EXPECT_TRUE(opened);
    if (opened) {
      EXPECT_TRUE((*opened)->known.empty());
      EXPECT_TRUE((*opened)->located.empty());
    }
    co_return;
  });
}

}  // namespace
}  // namespace source_imap
