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

}  // namespace writable_dovecot
}  // namespace source_imap
