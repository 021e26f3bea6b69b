// The folders an account may file into, on a real Dovecot.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "source_imap/dovecot_testing.hpp"
#include "source_imap/entry_id.hpp"

namespace source_imap {
namespace writable_dovecot {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace os = orvel_source;

class DovecotWritable : public imap_testing::DovecotImap {
 protected:
  Config settings() const override {
    Config c = DovecotImap::settings();
    c.writable = writes;
    return c;
  }
  // The maildir of one of alice's folders.
  fs::path maildir(const std::string& folder) const { return dovecot_.dir() / "mail/alice" / ("." + folder); }

  bool writes = true;
};

TEST_F(DovecotWritable, WithWritesOffNothingIsListed) {
  writes = false;
  open({}, [&](Imap& imap) -> asio::awaitable<void> {
    const auto listed = co_await imap.write_folders();
    EXPECT_FALSE(listed);
    if (!listed) {
      EXPECT_EQ(imap_testing::kind_of(listed.error()), "Unsupported");
    }
  });
}

TEST_F(DovecotWritable, EveryFolderThatOpensForWritingInFolderIdOrder) {
  put_tool("create", {"Projects", "Frozen", "Vanishing"});
  // The mail processes run unprivileged, so a folder they cannot write opens read-only.
  for (const char* sub : {"", "cur", "new", "tmp"})
    fs::permissions(maildir("Frozen") / sub, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
  open({}, [&](Imap& imap) -> asio::awaitable<void> {
    EXPECT_TRUE(imap.folders.contains(folder_id("acct", "Vanishing")));
    // Gone after the folder list was read: its SELECT is refused.
    fs::remove_all(maildir("Vanishing"));
    std::vector<os::WritableFolder> want;
    for (const auto& [id, folder] : imap.folders) {
      if (folder.name != "Frozen" && folder.name != "Vanishing") want.push_back({id, true, true});
    }
    EXPECT_EQ(want.size(), 7u);
    const auto listed = co_await imap.write_folders();
    EXPECT_TRUE(listed) << imap_testing::kind_of(listed.error());
    if (listed) {
      EXPECT_EQ(*listed, want);
    }
  });
  for (const char* sub : {"", "cur", "new", "tmp"})
    fs::permissions(maildir("Frozen") / sub, fs::perms::owner_write, fs::perm_options::add);
}

TEST_F(DovecotWritable, TheSnoozeFolderIsMadeWhenMissing) {
  // How the folder stands when the session opens, and whether imaplib makes
  // it after the open (behind the session's back).
  struct Case {
    const char* name;
    bool writes;
    bool before_open;
    bool after_open;
    std::string outcome;  // "" for success, else the error kind
  };
  const std::vector<Case> cases = {
      {"writes off", false, false, false, "Unsupported"},
      {"missing", true, false, false, ""},
      {"made elsewhere after the open: the refused CREATE is borne", true, false, true, ""},
      {"known at open", true, true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the folder.
    fs::remove_all(maildir(std::string(kSnoozeFolder)));
    if (c.before_open) put_tool("create", {std::string(kSnoozeFolder)});
    writes = c.writes;
    open({}, [&](Imap& imap) -> asio::awaitable<void> {
      EXPECT_EQ(imap.folders.contains(folder_id("acct", kSnoozeFolder)), c.before_open);
      if (c.after_open) put_tool("create", {std::string(kSnoozeFolder)});
      const auto made = co_await imap.ensure_snooze_folder();
      EXPECT_EQ(made ? std::string() : imap_testing::kind_of(made.error()), c.outcome);
      // The session's own folder list is the one read at open.
      EXPECT_EQ(imap.folders.contains(folder_id("acct", kSnoozeFolder)), c.before_open);
      // The session still answers afterwards.
      const std::vector<std::string> inbox{folder_id("acct", "INBOX")};
      auto counting = imap.place_counts(inbox);
      const auto counted = co_await std::move(counting);
      EXPECT_TRUE(counted);
    });
    const bool on_server = c.outcome.empty();
    EXPECT_EQ(fs::exists(maildir(std::string(kSnoozeFolder))), on_server);
    if (on_server) {
      // imaplib sees it by its exact name.
      EXPECT_EQ(status(std::string(kSnoozeFolder)).at("MESSAGES"), 0u);
      // A new session lists it.
      writes = true;
      open({}, [&](Imap& imap) -> asio::awaitable<void> {
        const auto found = imap.folders.find(folder_id("acct", kSnoozeFolder));
        EXPECT_NE(found, imap.folders.end());
        if (found != imap.folders.end()) {
          EXPECT_EQ(found->second.name, kSnoozeFolder);
        }
        co_return;
      });
    }
  }
}

}  // namespace writable_dovecot
}  // namespace source_imap
