#include "orvel_core/data/directory.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace orvel_core::data {
namespace {

using model::MailboxId;
using model::MailboxRole;

std::vector<std::string> ids(const std::vector<MailboxId>& list) {
  std::vector<std::string> out;
  for (const auto& id : list) out.push_back(id.value);
  return out;
}

TEST(Directory, FiveAccountsInOrder) {
  struct Want {
    std::string id, name, address;
    float hue;
    bool labels;
  };
  const std::vector<Want> want = {
      {"personal", "Personal", "maren.holt@lodemail.example", 255, true},
      {"work", "Work", "maren@brightloom.example", 160, false},
      {"family", "Family", "mholt@nimbusmail.example", 355, false},
      {"club", "Rowing club", "secretary@kestrelrowing.example", 45, false},
      {"studio", "Studio", "maren@wrenfield.example", 285, true},
  };
  const auto accounts = directory::accounts();
  ASSERT_EQ(accounts.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ(accounts[i].id, want[i].id);
    EXPECT_EQ(accounts[i].name, want[i].name);
    EXPECT_EQ(accounts[i].address, want[i].address);
    EXPECT_EQ(accounts[i].owner, "Maren Holt");
    EXPECT_EQ(accounts[i].hue, want[i].hue);
    EXPECT_EQ(accounts[i].labels, want[i].labels);
    EXPECT_EQ(accounts[i].slot, i);
  }
  // The addresses follow the owner's name and the account's kind of domain.
  EXPECT_EQ(domain_of(accounts[0].address), directory::PERSONAL_DOMAIN);
  EXPECT_EQ(domain_of(accounts[1].address), directory::EMPLOYER_DOMAIN);
  EXPECT_EQ(domain_of(accounts[2].address), directory::FAMILY_DOMAIN);
  EXPECT_EQ(domain_of(accounts[3].address), directory::CLUB_DOMAIN);
  EXPECT_EQ(domain_of(accounts[4].address), directory::STUDIO_DOMAIN);
}

TEST(Directory, TwentySevenMailboxes) {
  const auto boxes = directory::mailboxes();
  ASSERT_EQ(boxes.size(), 27u);
  struct Want {
    size_t index;
    std::string id, account, name;
    MailboxRole role;
  };
  const std::vector<Want> cases = {
      {0, "personal:inbox", "personal", "Inbox", MailboxRole::Inbox},
      {1, "personal:archive", "personal", "All mail", MailboxRole::Archive},
      {6, "personal:money", "personal", "Money", MailboxRole::Custom},
      {9, "work:trash", "work", "Deleted items", MailboxRole::Trash},
      {11, "work:harbor", "work", "Harbor", MailboxRole::Custom},
      {12, "work:builds", "work", "Builds", MailboxRole::Custom},
      {17, "family:house", "family", "House", MailboxRole::Custom},
      {21, "club:committee", "club", "Committee", MailboxRole::Custom},
      {23, "studio:archive", "studio", "All mail", MailboxRole::Archive},
      {26, "studio:invoices", "studio", "Invoices", MailboxRole::Custom},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(boxes[c.index].id.value, c.id);
    EXPECT_EQ(boxes[c.index].account, c.account);
    EXPECT_EQ(boxes[c.index].name, c.name);
    EXPECT_EQ(boxes[c.index].role, c.role);
  }
  // Account by account, each opening with inbox, archive and trash.
  std::vector<std::string> order;
  for (const auto& b : boxes) {
    if (order.empty() || order.back() != b.account) order.push_back(b.account);
    if (b.role != MailboxRole::Custom) {
      const char* key = b.role == MailboxRole::Inbox     ? ":inbox"
                        : b.role == MailboxRole::Archive ? ":archive"
                                                         : ":trash";
      EXPECT_EQ(b.id.value, b.account + key);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"personal", "work", "family", "club", "studio"}));
}

TEST(Directory, CastFollowsItsRoles) {
  const auto cast = directory::cast();
  ASSERT_EQ(cast.size(), 34u);
  std::set<std::string_view> keys;
  for (const auto& p : cast) {
    SCOPED_TRACE(p.key);
    EXPECT_TRUE(keys.insert(p.key).second) << "duplicate key";
    EXPECT_NE(p.key, "me");
    for (char ch : p.key) EXPECT_TRUE(ch >= 'a' && ch <= 'z');
    EXPECT_TRUE(domain_of(p.email).ends_with(".example"));
  }
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(domain_of(cast[i].email), directory::EMPLOYER_DOMAIN);
  for (size_t i : {11, 13, 15, 16, 19, 28}) {
    SCOPED_TRACE(cast[i].key);
    EXPECT_EQ(domain_of(cast[i].email), directory::PERSONAL_DOMAIN);
  }
  for (size_t i : {21, 23}) EXPECT_EQ(domain_of(cast[i].email), directory::FAMILY_DOMAIN);
  EXPECT_EQ(cast[25].email, "captain@kestrelrowing.example");
  EXPECT_EQ(cast[26].email, "treasurer@kestrelrowing.example");
  EXPECT_EQ(cast[27].email, "coach@kestrelrowing.example");
  EXPECT_EQ(domain_of(cast[12].email), directory::ENERGY_DOMAIN);
  for (size_t i : {17, 24}) EXPECT_EQ(domain_of(cast[i].email), directory::OLD_DOMAIN);
  // Nobody writes from the studio's own domain.
  for (const auto& p : cast) EXPECT_NE(domain_of(p.email), directory::STUDIO_DOMAIN);
}

TEST(Directory, PersonLooksUpKeysExactly) {
  struct Case {
    std::string key, name, email;
  };
  const std::vector<Case> cases = {
      {"priya", "Priya Raman", "priya@brightloom.example"},
      {"sofia", "Sofia Marchetti", "sofia.marchetti@lodemail.example"},
      {"amelie", "Amelie Roux", "amelie@littleloaf.example"},
      {"Sofia", "Unknown", "Sofia@unknown.example"},
      {"me", "Unknown", "me@unknown.example"},
      {"", "Unknown", "@unknown.example"},
      {"zed", "Unknown", "zed@unknown.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const auto a = directory::person(c.key);
    EXPECT_EQ(a.name, c.name);
    EXPECT_EQ(a.email, c.email);
  }
}

TEST(MailboxesFor, LabelAndFolderAccounts) {
  const auto accounts = directory::accounts();
  const auto& personal = accounts[0];
  const auto& work = accounts[1];
  struct Case {
    std::string name;
    const model::Account* account;
    std::optional<std::string_view> folder;
    std::vector<std::string_view> labels;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"archived with a label", &personal, "archive", {"money"}, {"personal:money"}},
      {"archived without labels", &personal, "archive", {}, {}},
      {"inbox with labels",
       &personal,
       std::nullopt,
       {"travel", "home"},
       {"personal:inbox", "personal:travel", "personal:home"}},
      {"other folder means inbox",
       &personal,
       "school",
       {"family"},
       {"personal:inbox", "personal:family"}},
      {"archive is exact", &personal, "Archive", {}, {"personal:inbox"}},
      {"folder account inbox", &work, std::nullopt, {"ignored"}, {"work:inbox"}},
      {"folder account folder", &work, "hiring", {"ignored"}, {"work:hiring"}},
      {"folder account archive", &work, "archive", {}, {"work:archive"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(mailboxes_for(*c.account, c.folder, c.labels)), c.want);
    std::vector<std::string> owned(c.labels.begin(), c.labels.end());
    EXPECT_EQ(ids(mailboxes_for(*c.account, c.folder, std::span<const std::string>(owned))),
              c.want);
  }
}

TEST(Preview, CollapsesWhiteSpaceAndCutsAt220Characters) {
  const std::string a220(220, 'a');
  const std::string e221 = [] {
    std::string s;
    for (int i = 0; i < 221; ++i) s += "\xC3\xA9";  // é
    return s;
  }();
  struct Case {
    std::string name, text, want;
  };
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"only space", " \n\t ", ""},
      {"collapse", "  Hi  there,\n\nsee\tyou\xC2\xA0soon \xE2\x80\x83 ", "Hi there, see you soon"},
      {"exactly 220", a220, a220},
      {"221 cut", a220 + "b", a220},
      {"characters, not bytes", e221, e221.substr(0, 440)},
      {"space kept at the cut", std::string(219, 'x') + "   yz", std::string(219, 'x') + " "},
      {"collapsed before counting", "a" + std::string(300, ' ') + "b", "a b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(preview(c.text), c.want);
  }
}

TEST(ThreadIds, CountFromOneZeroPadded) {
  ThreadIds ids;
  EXPECT_EQ(ids.next().value, "t0001");
  EXPECT_EQ(ids.next().value, "t0002");
  EXPECT_EQ(ids.count(), 2u);
  struct Case {
    uint64_t n;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {0, "t0000"}, {261, "t0261"}, {9999, "t9999"}, {10000, "t10000"}, {123456, "t123456"}}) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(thread_id(c.n).value, c.want);
  }
}

TEST(Files, IdsAndSizes) {
  struct File {
    std::string_view name;
    uint64_t kib;
  };
  const File list[] = {{"a.pdf", 2400}, {"b.png", 0}};
  const auto got = files(model::ThreadId("t0007"), 2, list);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (model::Attachment{"t0007-m2-a0", "a.pdf", 2457600}));
  EXPECT_EQ(got[1], (model::Attachment{"t0007-m2-a1", "b.png", 0}));
  const std::vector<std::pair<std::string, uint64_t>> owned = {{"c.csv", 1}};
  EXPECT_EQ(files(model::ThreadId("t0001"), 0, owned),
            (std::vector<model::Attachment>{{"t0001-m0-a0", "c.csv", 1024}}));
}

TEST(HoursMs, TruncatesAndSaturates) {
  struct Case {
    double hours;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {0.3, 1080000},
      {3 * 0.35, 3779999},  // the product is a hair under 1.05 hours
      {0.05, 180000},
      {-0.5, -1800000},
      {std::nan(""), 0},
      {1e300, std::numeric_limits<int64_t>::max()},
      {-1e300, std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hours);
    EXPECT_EQ(hours_ms(c.hours), c.want);
  }
}

TEST(BodyText, TextOrMarkup) {
  EXPECT_EQ(body_text(model::Body::Text{"  as is \n"}), "  as is \n");
  EXPECT_EQ(body_text(model::Body::Html{"<p>One</p><p>Two &amp; three</p>"}), "One\n\nTwo & three");
}

TEST(DomainOf, AfterTheFirstAt) {
  EXPECT_EQ(domain_of("a@b.example"), "b.example");
  EXPECT_EQ(domain_of("a@b@c"), "b@c");
  EXPECT_EQ(domain_of("nobody"), "nobody");
  EXPECT_EQ(domain_of("a@"), "");
}

}  // namespace
}  // namespace orvel_core::data
