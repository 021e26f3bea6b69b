#include "orvel_store/intake/accounts.hpp"

#include <gtest/gtest.h>

#include "orvel_store/ingest_testing.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_store/roles.hpp"

namespace orvel_store {
namespace accounts_test {

using namespace orvel_store::testing;
using orvel_source::CollectionRole;
using orvel_source::Discovery;

Discovery discovery(const std::string& kind) {
  Discovery d;
  d.account = "acct";
  d.name = "Work";
  d.kind = kind;
  d.identity = {"Me", std::string("me@example.com")};
  d.collections = {{"acct:in", "Inbox", CollectionRole::Inbox},
                   {"acct:arc", "Archive", CollectionRole::Archive},
                   {"acct:old", "Old", CollectionRole::Custom}};
  d.colors = {{"acct:b", "#111", "#fff"}, {"acct:a", "#222", "#000"}};
  d.hue = 210.5f;
  d.capabilities = {{orvel_source::kArchiving, true}};
  return d;
}

Store fresh(const TempDir& tmp) {
  auto s = Store::create(tmp.path(), std::nullopt, false);
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  return std::move(*s);
}

std::string text(Connection& c, const std::string& sql) {
  auto t = c.query_one<std::string>(sql);
  return t ? *t : "error: " + t.error().message();
}

TEST(Register, NewAccountIsStoredWhole) {
  TempDir tmp;
  Store s = fresh(tmp);
  auto& c = s.connection();
  ASSERT_TRUE(s.intake().register_discovery(discovery("imap")));
  EXPECT_EQ(text(c, "SELECT id||'|'||name||'|'||kind||'|'||identity_name||'|'||endpoint||'|'||hue"
                    "||'|'||filing||'|'||archivable FROM accounts"),
            "acct|Work|imap|Me|me@example.com|210.5|folders|1");
  EXPECT_EQ(text(c, "SELECT group_concat(id||'='||role,' ') FROM (SELECT * FROM collections ORDER "
                    "BY id)"),
            "acct:arc=archive acct:in=inbox acct:old=custom");
  EXPECT_EQ(text(c, "SELECT group_concat(id||bg||fg,' ') FROM label_color"),
            "acct:a#222#000 acct:b#111#fff");
}

TEST(Register, SameDiscoveryAgainChangesNoRow) {
  TempDir tmp;
  Store s = fresh(tmp);
  ASSERT_TRUE(s.intake().register_discovery(discovery("imap")));
  const auto before = sqlite3_total_changes64(s.connection().get());
  ASSERT_TRUE(s.intake().register_discovery(discovery("imap")));
  EXPECT_EQ(sqlite3_total_changes64(s.connection().get()), before);
}

TEST(Register, LabelColoursAreReplacedAsAWhole) {
  struct Case {
    std::string name;
    std::vector<orvel_source::LabelColor> colors;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"one bg differs", {{"acct:b", "#111", "#fff"}, {"acct:a", "#999", "#000"}},
       "acct:a#999#000 acct:b#111#fff"},
      {"none any more", {}, ""},
      {"a later entry of the same id wins",
       {{"acct:a", "#1", "#1"}, {"acct:a", "#2", "#2"}},
       "acct:a#2#2"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir tmp;
    Store s = fresh(tmp);
    auto& c = s.connection();
    ASSERT_TRUE(s.intake().register_discovery(discovery("imap")));
    auto d = discovery("imap");
    d.colors = k.colors;
    ASSERT_TRUE(s.intake().register_discovery(d));
    EXPECT_EQ(text(c, "SELECT coalesce(group_concat(id||bg||fg,' '),'') FROM label_color"), k.want);
  }
}

TEST(Register, StoredAccountKeepsMostOfItsRow) {
  struct Case {
    std::string kind;
    std::string want_name;
  };
  const std::vector<Case> cases = {{"imap", "Work"}, {"google", "Work"}, {"synthetic", "Home"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.kind);
    TempDir tmp;
    Store s = fresh(tmp);
    auto& c = s.connection();
    ASSERT_TRUE(s.intake().register_discovery(discovery(k.kind)));
    auto d = discovery(k.kind);
    d.name = "Home";
    d.identity = {"Other", std::nullopt};
    d.hue = 1;
    d.labels = true;
    d.capabilities = {};
    ASSERT_TRUE(s.intake().register_discovery(d));
    EXPECT_EQ(text(c, "SELECT name||'|'||identity_name||'|'||endpoint||'|'||hue||'|'||filing||'|'||"
                      "archivable FROM accounts"),
              k.want_name + "|Me|me@example.com|210.5|folders|0");
  }
}

TEST(Register, ArchivableFromTheFirstArchivingCapability) {
  struct Case {
    std::string name;
    std::vector<std::pair<orvel_source::Capability, bool>> capabilities;
    int want;
  };
  const std::vector<Case> cases = {
      {"not listed", {}, 0},
      {"listed as supported", {{2, false}, {1, true}}, 1},
      {"listed as unsupported", {{1, false}, {1, true}}, 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir tmp;
    Store s = fresh(tmp);
    auto d = discovery("imap");
    d.capabilities = k.capabilities;
    ASSERT_TRUE(s.intake().register_discovery(d));
    EXPECT_EQ(count(s.connection(), "SELECT archivable FROM accounts"), k.want);
  }
}

TEST(Register, RoleAssignmentsAreHonoured) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> overrides;  // (role, box)
    std::string want;
  };
  const std::vector<Case> cases = {
      {"archive assigned elsewhere", {{"archive", "acct:old"}},
       "acct:arc=custom acct:in=inbox acct:old=archive"},
      {"an assigned inbox keeps its role", {{"trash", "acct:in"}},
       "acct:arc=archive acct:in=inbox acct:old=custom"},
      {"no assignments", {}, "acct:arc=archive acct:in=inbox acct:old=custom"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir tmp;
    Store s = fresh(tmp);
    auto& c = s.connection();
    ASSERT_TRUE(roles::apply(c, "acct"));
    for (const auto& [role, box] : k.overrides)
      ASSERT_TRUE(c.execute("INSERT INTO role_override VALUES('acct',?1,?2)", role, box));
    ASSERT_TRUE(s.intake().register_discovery(discovery("imap")));
    EXPECT_EQ(text(c, "SELECT group_concat(id||'='||role,' ') FROM (SELECT * FROM collections "
                      "ORDER BY id)"),
              k.want);
  }
}

TEST(Register, CollectionsAreUpdatedNeverDeleted) {
  TempDir tmp;
  Store s = fresh(tmp);
  auto& c = s.connection();
  ASSERT_TRUE(s.intake().register_discovery(discovery("imap")));
  auto d = discovery("imap");
  d.collections = {{"acct:in", "Posteingang", CollectionRole::Inbox}};
  auto tx = Transaction::begin(c);
  ASSERT_TRUE(tx);
  auto n = register_collections(c, d);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  ASSERT_TRUE(tx->commit());
  EXPECT_EQ(count(c, "SELECT count(*) FROM collections"), 3);
  EXPECT_EQ(text(c, "SELECT name FROM collections WHERE id='acct:in'"), "Posteingang");
}

TEST(Register, FailureKeepsNothing) {
  TempDir tmp;
  Store s = fresh(tmp);
  auto& c = s.connection();
  // A collection row that cannot be written fails the registration after the
  // colours and the account row were written.
  ASSERT_TRUE(c.batch("CREATE TRIGGER refuse BEFORE INSERT ON collections WHEN NEW.id='acct:old' "
                      "BEGIN SELECT RAISE(ABORT,'refused'); END"));
  auto r = s.intake().register_discovery(discovery("imap"));
  ASSERT_FALSE(r);
  EXPECT_EQ(count(c, "SELECT count(*) FROM accounts"), 0);
  EXPECT_EQ(count(c, "SELECT count(*) FROM collections"), 0);
  EXPECT_EQ(count(c, "SELECT count(*) FROM label_color"), 0);
}

}  // namespace accounts_test
}  // namespace orvel_store
