// The writable folders of an IMAP account on a real Dovecot: a sync run
// lists them when they were never checked and again when the server's
// folders change, and the archive falls back to the \Archive folder when
// only the trash was chosen.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "orvel_engine/worker/accounts/dovecot_testing.hpp"
#include "orvel_store/writeback/write_back.hpp"
#include "orvel_testing/servers.hpp"
#include "source_imap/entry_id.hpp"

namespace orvel_engine::worker {
namespace folders_dovecot_test {

constexpr std::string_view kHandle = "77777777-1111-4222-8333-555555555555";

std::string id(std::string_view name) { return source_imap::folder_id("mail", name); }

struct Rig : testing::DovecotAccountRig {
  Rig(const orvel_testing::Dovecot& dovecot, const std::string& more) : DovecotAccountRig(dovecot, kHandle, "IMAP4rev1", more) {
    begin();
  }

  orvel_api::mail::WriteRights rights() {
    auto got = w().store.write_back().write_rights("mail");
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : orvel_api::mail::WriteRights{};
  }
  bool writable(std::string_view name) {
    return count("SELECT count(*) FROM write_folder WHERE a='mail' AND box='" + id(name) + "'") == 1;
  }
};

class FoldersDovecot : public ::testing::Test {
 protected:
  orvel_testing::TestAuthority authority_;
  orvel_testing::Dovecot dovecot_{&authority_};
};

TEST_F(FoldersDovecot, AFolderMadeAfterThePolicyBecomesWritableWithTheNextRun) {
  ASSERT_TRUE(authority_.ok());
  ASSERT_TRUE(dovecot_.ok()) << dovecot_.error();
  // Write-back on, its folders never listed.
  Rig r(dovecot_, "INSERT INTO write_policy(a,archive,trash) VALUES('mail',NULL,NULL);");
  ASSERT_TRUE(r.synced());
  EXPECT_TRUE(r.writable("INBOX"));
  EXPECT_TRUE(r.writable("Archive"));
  EXPECT_FALSE(r.writable("Later"));

  // Checked moments ago, but the server's folders are no longer the ones listed.
  ASSERT_EQ(dovecot_.tool("alice", "create", {"Later"}).status, 0);
  ASSERT_TRUE(r.synced());
  EXPECT_TRUE(r.writable("Later"));
  const auto rights = r.rights();
  EXPECT_NE(std::ranges::find(rights.folders, id("Later")), rights.folders.end());
}

TEST_F(FoldersDovecot, OnlyATrashChosenLeavesTheArchiveToTheArchiveFolder) {
  ASSERT_TRUE(authority_.ok());
  ASSERT_TRUE(dovecot_.ok()) << dovecot_.error();
  // A clean profile: the account as it is added, synced once.
  Rig r(dovecot_, "");
  ASSERT_TRUE(r.synced());
  ASSERT_EQ(r.run(orvel_api::command::Command(orvel_api::command::ConfigureImapWrites{"mail", std::nullopt, id("Trash")})),
            Outcome(orvel_api::answer::Answer(orvel_api::answer::Answer::Configured{})));
  const auto rights = r.rights();
  EXPECT_EQ(rights.trash, id("Trash"));
  EXPECT_EQ(rights.archive, id("Archive"));
}

}  // namespace folders_dovecot_test
}  // namespace orvel_engine::worker
