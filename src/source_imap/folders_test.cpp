#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "source_imap/entry_id.hpp"
#include "source_imap/folders.hpp"
#include "source_imap/wire/response.hpp"

namespace source_imap {
namespace {

using orvel_source::CollectionRole;

TEST(Folders, DisplayNamesDecodeModifiedUtf7AndShowTheHierarchyWithSlashes) {
  struct Case {
    std::string name;
    std::optional<char> delimiter;
    std::string display;
  };
  const std::vector<Case> cases = {
      {"Entw&APw-rfe", '/', "Entw\xC3\xBCrfe"},
      {"A&-B", '/', "A&B"},
      {"A&Jjo", '/', "A&Jjo"},
      {"&ZeVnLIqe-", std::nullopt, "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},
      {"&2D3eAA-", '/', "\xF0\x9F\x98\x80"},
      {"x&2DQ-y", '/', "x&2DQ-y"},    // a lone high surrogate
      {"x&A*B-y", '/', "x&A*B-y"},    // outside the alphabet
      {"&AOkA,w-", '/', "\xC3\xA9\xC3\xBF"},  // "," stands for "/" of the standard alphabet
      {"Work.Q1/Q2", '.', "Work/Q1\xE2\x88\x95Q2"},
      {"Work/Q1", '/', "Work/Q1"},
      {"Work/Q1", std::nullopt, "Work/Q1"},
      {"A&-.B", '.', "A&/B"},
      {"", '/', ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(folder_display(c.name, c.delimiter), c.display);
  }
}

TEST(Folders, RolesComeFromTheNameThenTheFirstSpecialUse) {
  struct Case {
    std::string name;
    std::vector<std::string> attributes;
    bool gmail;
    CollectionRole role;
    bool all_mail = false;
  };
  const std::vector<Case> cases = {
      {"INBOX", {}, false, CollectionRole::Inbox},
      {"Inbox", {}, false, CollectionRole::Inbox},
      {"inbox", {"\\trash"}, false, CollectionRole::Inbox},
      {"Box", {}, false, CollectionRole::Custom},
      {"Box", {"\\hasnochildren"}, false, CollectionRole::Custom},
      {"Box", {"\\sent", "\\trash"}, false, CollectionRole::Trash},
      {"Box", {"\\archive"}, false, CollectionRole::Archive},
      {"Box", {"\\all"}, false, CollectionRole::All},
      {"Box", {"\\all"}, true, CollectionRole::Archive, true},
      {"Box", {"\\junk", "\\sent"}, false, CollectionRole::Junk},
      {"Box", {"\\sent"}, false, CollectionRole::Sent},
      {"Box", {"\\drafts"}, false, CollectionRole::Drafts},
      {"Box", {"\\flagged"}, false, CollectionRole::Flagged},
      {"Box", {"\\important"}, true, CollectionRole::Important},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (c.attributes.empty() ? "" : " " + c.attributes[0]));
    const auto [role, all_mail] = folder_role(c.name, c.attributes, c.gmail);
    EXPECT_EQ(role, c.role);
    EXPECT_EQ(all_mail, c.all_mail);
  }
}

wire::Reply reply_of(const std::vector<std::string>& lines) {
  wire::Reply reply;
  for (const std::string& line : lines) {
    auto r = wire::decode_whole(line);
    EXPECT_TRUE(r) << line;
    if (r) reply.data.push_back(std::get<wire::Data>(*r));
  }
  return reply;
}

TEST(Folders, TheMapHoldsEverySelectableUtf8Mailbox) {
  const wire::Reply reply = reply_of({
      "* LIST (\\HasNoChildren) \"/\" inbox\r\n",
      "* LIST (\\HasNoChildren \\SENT) \"/\" Sent\r\n",
      "* LIST (\\trash) \"/\" Trash\r\n",
      "* LIST (\\Noselect \\HasChildren) \"/\" Parent\r\n",
      "* LIST (\\NoSelect) \"/\" Hidden\r\n",
      "* LIST () \".\" \"Work.Q1/Q2\"\r\n",
      "* LIST () NIL Flat\r\n",
      "* LIST () \"/\" {3}\r\n\xFF\xFE\x41\r\n",
      "* LIST () \"/\" {7}\r\nCaf\xC3\xA9 1\r\n",
      "* 3 EXISTS\r\n",
      "* LIST (\\Drafts) \"/\" Sent\r\n",
  });
  const Folders got = folders_of("acct", false, reply);
  const Folders want = {
      {"acct:box:SU5CT1g", {"INBOX", "INBOX", false, CollectionRole::Inbox}},
      {folder_id("acct", "Sent"), {"Sent", "Sent", false, CollectionRole::Drafts}},
      {folder_id("acct", "Trash"), {"Trash", "Trash", false, CollectionRole::Trash}},
      {folder_id("acct", "Work.Q1/Q2"), {"Work.Q1/Q2", "Work/Q1\xE2\x88\x95Q2", false, CollectionRole::Custom}},
      {folder_id("acct", "Flat"), {"Flat", "Flat", false, CollectionRole::Custom}},
      {folder_id("acct", "Caf\xC3\xA9 1"), {"Caf\xC3\xA9 1", "Caf\xC3\xA9 1", false, CollectionRole::Custom}},
  };
  EXPECT_EQ(got, want);
}

TEST(Folders, OnGmailTheAllMailboxIsTheArchive) {
  const wire::Reply reply = reply_of({"* LIST (\\All \\HasNoChildren) \"/\" \"[Gmail]/All Mail\"\r\n"});
  const Folder plain = folders_of("acct", false, reply).begin()->second;
  EXPECT_EQ(plain.role, CollectionRole::All);
  EXPECT_FALSE(plain.all_mail);
  const Folder gmail = folders_of("acct", true, reply).begin()->second;
  EXPECT_EQ(gmail.role, CollectionRole::Archive);
  EXPECT_TRUE(gmail.all_mail);
  EXPECT_EQ(gmail.display, "[Gmail]/All Mail");
}

}  // namespace
}  // namespace source_imap
