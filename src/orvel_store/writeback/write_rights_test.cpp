#include "orvel_store/writeback/write_rights.hpp"

#include <gtest/gtest.h>

#include "orvel_core/json/json.hpp"
#include "orvel_store/testing.hpp"
#include "orvel_store/writeback/write_back.hpp"

namespace orvel_store {
namespace write_rights_test {

using orvel_api::mail::WriteRights;
using orvel_source::WritableFolder;

// A profile as the engine's start leaves it, with the accounts "a" (IMAP,
// server "IMAP4rev1 UIDPLUS"), "g" (Google) and "s" (synthetic), and the
// collections of "a": inbox, archive, trash, two custom folders.
struct Profile : testing::StartedProfile {
  Profile() : StartedProfile(kRows) {}
  static constexpr std::string_view kRows = R"sql(
INSERT INTO accounts VALUES('a','Account','imap','Me',NULL,0,'folders',1);
INSERT INTO accounts VALUES('g','Gmail','google','Me',NULL,0,'labels',1);
INSERT INTO accounts VALUES('s','Demo','synthetic','Me',NULL,0,'folders',1);
INSERT INTO imap_accounts(a,host,port,tls,username,credential,fixture_file,server_caps)
  VALUES('a','imap.example',993,'tls','me','cred-a',0,'IMAP4rev1 UIDPLUS');
INSERT INTO google_accounts(a,config_path,credential) VALUES('g','g.json','cred-g');
INSERT INTO collections VALUES('a','INBOX','Inbox','inbox'),('a','Archive','Archive','archive'),
  ('a','Trash','Trash','trash'),('a','Work','Work','custom'),('a','Zoo','Zoo','custom');
INSERT INTO collections VALUES('g','INBOX','Inbox','inbox'),('g','TRASH','Trash','trash'),
  ('g','Label_1','One','custom'),('g','Label_2','Two','custom'),('g','Label_3','Three','custom');
)sql";
};

// The policy of "a" with every collection but Zoo writable (Trash: flags only).
constexpr std::string_view kPolicy = R"sql(
INSERT INTO write_policy VALUES('a',NULL,NULL);
INSERT INTO write_folder VALUES('a','Archive',1,1),('a','INBOX',1,1),('a','Trash',1,0),('a','Work',0,1);
)sql";

std::vector<WritableFolder> policy_folders() {
  return {{"Archive", true, true}, {"INBOX", true, true}, {"Trash", true, false}, {"Work", false, true}};
}

WriteRights flags_only() {
  WriteRights r;
  r.read = r.star = true;
  r.flag_folders = policy_folders();
  return r;
}

WriteRights moves() {
  WriteRights r = flags_only();
  r.folders = {"Archive", "INBOX", "Trash", "Work"};
  r.archive = "Archive";
  r.trash = "Trash";
  return r;
}

WriteRights gmail_like() {
  WriteRights r = moves();
  r.labels = {"Work"};  // Zoo is not writable
  r.archive_from = "INBOX";
  return r;
}

WriteRights upgrade() {
  WriteRights r;
  r.upgrade = true;
  return r;
}

std::string text_of(const Result<WriteRights>& r) {
  if (!r) return "error: " + r.error().message();
  return orvel_core::json::debug_text(*r);
}

TEST(WriteRights, FromKindPolicyCapabilitiesAndCollections) {
  struct Case {
    const char* name;
    std::string setup;
    const char* account;
    WriteRights want;
  };
  WriteRights no_archive = moves();
  no_archive.archive.reset();
  WriteRights no_trash = moves();
  no_trash.trash.reset();
  WriteRights chosen = moves();
  chosen.archive = "Work";
  chosen.trash = "INBOX";
  WriteRights granted;
  granted.read = granted.star = true;
  granted.archive = "INBOX";
  granted.trash = "TRASH";
  granted.labels = {"Label_1", "Label_3"};

  const std::vector<Case> cases = {
      {"IMAP without a policy row gets nothing, even with moves", "", "a", {}},
      {"IMAP with moves: folders, role destinations", std::string(kPolicy), "a", moves()},
      {"neither capability: flags only",
       std::string(kPolicy) + "UPDATE imap_accounts SET server_caps='IMAP4rev1 IDLE MOVE';", "a", flags_only()},
      {"UIDPLUS counts only as written exactly",
       std::string(kPolicy) + "UPDATE imap_accounts SET server_caps='IMAP4rev1 uidplus';", "a", flags_only()},
      {"X-GM-EXT-1 in any case, split at any white space",
       std::string(kPolicy) + "UPDATE imap_accounts SET server_caps=' IMAP4rev1'||char(9)||'x-Gm-EXT-1'||char(10);",
       "a", gmail_like()},
      {"policy destinations win over the roles",
       std::string(kPolicy) + "UPDATE write_policy SET archive='Work',trash='INBOX';", "a", chosen},
      {"a policy archive that is not writable gives no archive",
       std::string(kPolicy) + "UPDATE write_policy SET archive='Zoo';", "a", no_archive},
      {"two trash collections and no policy trash: no trash",
       std::string(kPolicy) + "INSERT INTO collections VALUES('a','Bin','Bin','trash');", "a", no_trash},
      {"an unwritable role archive is dropped", std::string(kPolicy) + "DELETE FROM write_folder WHERE box='Archive';",
       "a",
       [] {
         WriteRights r = moves();
         r.flag_folders.erase(r.flag_folders.begin());
         r.folders.erase(r.folders.begin());
         r.archive.reset();
         return r;
       }()},
      {"no writable folders: nothing but an empty list", "INSERT INTO write_policy VALUES('a',NULL,NULL);", "a", {}},
      {"Google without a grant asks for an upgrade", "", "g", upgrade()},
      {"Google with a grant switched off asks for an upgrade", "INSERT INTO modify_grant VALUES('g',0);", "g",
       upgrade()},
      {"Google with writes on: labels without the retired ones",
       "INSERT INTO modify_grant VALUES('g',1); INSERT INTO retired_google_label VALUES('g','Label_2');", "g",
       granted},
      {"another kind gets nothing", "", "s", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Profile p;
    p.run(c.setup);
    EXPECT_EQ(text_of(p.s.write_back().write_rights(c.account)), text_of(c.want));
  }
}

TEST(WriteRights, FromThePeerCatalogOfAnAccountSignedInElsewhere) {
  // As the lead writes it: every key, those the rights skip included.
  auto catalog = [](std::string_view kind, bool enabled, std::string_view caps) {
    return std::string(R"({"kind":")") + std::string(kind) +
           R"(","name":"Copied","identity_name":"Me","endpoint":null,"hue":0.0,"filing":"folders",)"
           R"("archivable":true,"server_caps":")" +
           std::string(caps) + R"(","collections":[],"retired":[],"label_colors":[],"send_as":[],)"
           R"("write":{"enabled":)" +
           (enabled ? "true" : "false") +
           R"(,"archive":null,"trash":"Trash","folders":[{"id":"INBOX","flags":true,"star":false},)"
           R"({"id":"Trash","flags":false,"star":false}]},"estimate":null,"counts":[],"checkpoints":[]})";
  };
  struct Case {
    const char* name;
    std::string kind;  // the local account's kind
    std::string data;
    std::string want;
  };
  WriteRights from_catalog;
  from_catalog.read = true;
  from_catalog.flag_folders = {{"INBOX", true, false}, {"Trash", false, false}};
  from_catalog.folders = {"INBOX", "Trash"};
  from_catalog.trash = "Trash";
  WriteRights google;
  google.read = google.star = true;
  google.archive = "INBOX";
  google.trash = "Trash";
  const std::vector<Case> cases = {
      {"IMAP: the catalog's policy, folders and capabilities", "imap", catalog("imap", true, "UIDPLUS"),
       text_of(from_catalog)},
      {"IMAP: writes off in the catalog", "imap", catalog("imap", false, "UIDPLUS"), text_of(WriteRights{})},
      {"Google: the catalog says whether writes are on", "google", catalog("google", true, ""), text_of(google)},
      {"Google: writes off asks for an upgrade", "google", catalog("google", false, ""), text_of(upgrade())},
      {"a catalog of another kind is not used", "imap", catalog("google", true, "UIDPLUS"), text_of(WriteRights{})},
      {"a catalog that does not read", "imap", R"({"kind":"imap","write":{"enabled":1,"folders":[]}})",
       "error: page data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Profile p;
    p.run("CREATE TABLE IF NOT EXISTS repl_import(a TEXT PRIMARY KEY,seed TEXT) WITHOUT ROWID;");
    auto r = p.c.execute("INSERT INTO accounts VALUES('p','Copied',?1,'Me',NULL,0,'folders',1)", c.kind);
    ASSERT_TRUE(r) << r.error().message();
    r = p.c.execute("INSERT INTO collections VALUES('p','INBOX','Inbox','inbox'),('p','Trash','Trash','trash')");
    ASSERT_TRUE(r) << r.error().message();
    r = p.c.execute("INSERT INTO peer_catalog VALUES('p',?1)", c.data);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(text_of(p.s.write_back().write_rights("p")), c.want);
  }
}

TEST(WriteRights, UnknownAccountAndSqlFailuresAreErrors) {
  Profile p;
  EXPECT_FALSE(p.s.write_back().write_rights("nobody"));
  // A Google account with no sign-in row and no catalog cannot be judged.
  p.run("DELETE FROM google_accounts");
  EXPECT_FALSE(p.s.write_back().write_rights("g"));
}

TEST(WriteRights, PolicyEnabledIsTheWritePolicyRow) {
  Profile p;
  auto off = p.s.write_back().policy_enabled("a");
  ASSERT_TRUE(off);
  EXPECT_FALSE(*off);
  p.run("INSERT INTO write_policy VALUES('a',NULL,NULL)");
  auto on = p.s.write_back().policy_enabled("a");
  ASSERT_TRUE(on);
  EXPECT_TRUE(*on);
  auto other = p.s.write_back().policy_enabled("g");
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
}

}  // namespace write_rights_test
}  // namespace orvel_store
