#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "orvel_store/repl/replication.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_store::repl {
namespace positions_test {
namespace {

constexpr std::string_view kCopySchema = "CREATE TABLE IF NOT EXISTS repl_import(a TEXT PRIMARY KEY,seed TEXT) WITHOUT ROWID;";

struct Profile : testing::StartedProfile {
  explicit Profile(std::string_view rows = "INSERT INTO accounts VALUES('a','Work','imap','Me',NULL,0,'folders',1),"
                                           "('b','Home','imap','Me',NULL,0,'folders',1);")
      : StartedProfile(rows) {}
};

TEST(CopyPositions, ReadTheStoredPositionAndSeed) {
  Profile p;
  p.run("INSERT INTO repl_state VALUES('a','server-2',3,10,1700,12),('b','server-2',3,0,1800,4)");
  auto none = p.s.repl().position("nobody");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);

  const Position a{"server-2", 3, 10, 1700, std::nullopt};
  const Position b{"server-2", 3, 0, 1800, std::nullopt};
  // Without repl_import, and with it but no row of the account: no seed.
  for (const bool copies : {false, true}) {
    SCOPED_TRACE(copies ? "with repl_import" : "without repl_import");
    if (copies) p.run(kCopySchema);
    auto got = p.s.repl().position("a");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, a);
  }
  p.run("INSERT INTO repl_import VALUES('b','{\"seed\":1}'),('a',NULL)");
  Position seeded = b;
  seeded.seed = "{\"seed\":1}";
  EXPECT_EQ(*p.s.repl().position("b"), seeded);
  EXPECT_EQ(*p.s.repl().position("a"), a);
}

TEST(CopyPositions, ANegativeTermOrSeqIsNoPosition) {
  for (const char* row : {"('a','server-2',-1,10,1,12)", "('a','server-2',1,-10,1,12)"}) {
    SCOPED_TRACE(row);
    Profile p;
    p.run(std::string("INSERT INTO repl_state VALUES") + row);
    auto got = p.s.repl().position("a");
    ASSERT_FALSE(got);
    EXPECT_TRUE(std::holds_alternative<Error::Sql>(got.error().v)) << got.error().message();
  }
}

// Forgetting a copy's position drops its seed cursor too and leaves the
// other accounts' positions alone; with no copy it changes nothing.
TEST(CopyPositions, ForgottenWithItsSeed) {
  Profile p;
  p.run(kCopySchema);
  p.run("INSERT INTO repl_state VALUES('a','server-2',3,0,1700,12),('b','server-2',3,4,1800,4)");
  p.run("INSERT INTO repl_import VALUES('a','{\"seed\":1}')");
  for (const char* account : {"a", "nobody"}) {
    auto forgot = p.s.repl().forget_position(account);
    ASSERT_TRUE(forgot) << forgot.error().message();
  }
  EXPECT_FALSE(*p.s.repl().position("a"));
  EXPECT_EQ(*p.s.repl().position("b"), (Position{"server-2", 3, 4, 1800, std::nullopt}));
  p.run("INSERT INTO repl_state VALUES('a','server-3',4,0,1900,7)");
  EXPECT_EQ(*p.s.repl().position("a"), (Position{"server-3", 4, 0, 1900, std::nullopt}));
}

// The lead record moves forward in term only; an equal term may change the
// server.
TEST(LeadRecords, StoredOnlyForwardInTerm) {
  struct Case {
    const char* what;
    std::optional<Led> stored;
    Led set;
    bool taken;
  };
  const Case cases[] = {
      {"no record yet", std::nullopt, {5, "server-3"}, true},
      {"an older term", Led{7, "server-2"}, {5, "server-3"}, false},
      {"the same term, another server", Led{7, "server-2"}, {7, "server-3"}, true},
      {"a newer term", Led{7, "server-2"}, {8, "server-3"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Profile p;
    if (c.stored) {
      ASSERT_TRUE(p.s.repl().set_led("a", *c.stored));
    }
    ASSERT_TRUE(p.s.repl().set_led("b", {1, "server-9"}));
    auto r = p.s.repl().set_led("a", c.set);
    if (c.taken) {
      ASSERT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), Error(Error::Invalid{"older term"}));
    }
    auto got = p.s.repl().led("a");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.taken ? std::optional<Led>(c.set) : c.stored);
    EXPECT_EQ(*p.s.repl().led("b"), (Led{1, "server-9"}));
  }
}

// The take-over replaces the account's checkpoints and label echoes with the
// previous lead's, the echoes aged from now; other accounts and the copies
// themselves stay.
TEST(TakingTheLead, AdoptsTheCopiedCheckpointsAndEchoes) {
  Profile p;
  p.run(
      "INSERT INTO repl_state VALUES('a','server-2',3,12,1,12);"
      "INSERT INTO checkpoints VALUES('a','mine','1',NULL),('b','mine','2',NULL);"
      "INSERT INTO label_due VALUES('a','old','x',1,1,5,NULL),('b','e','x',1,1,5,NULL);"
      "INSERT INTO label_seen VALUES('a','old',1,5),('b','e',1,5);"
      "INSERT INTO peer_checkpoint VALUES('a','inbox','c9','k'),('b','inbox','c8',NULL);"
      "INSERT INTO peer_label_due VALUES('a','e1','INBOX',4,0,100,1);"
      "INSERT INTO peer_label_seen VALUES('a','e1',77,100);");
  ASSERT_TRUE(p.s.repl().adopt_peer_checkpoints("a", 9000));
  auto rows = [&](std::string_view sql) { return p.text(std::string("SELECT group_concat(r,' ') FROM (") + std::string(sql) + ")"); };
  EXPECT_EQ(rows("SELECT a||':'||stream||':'||checkpoint||':'||coalesce(continuation,'-') AS r FROM checkpoints ORDER BY a"),
            "a:inbox:c9:k b:mine:2:-");
  EXPECT_EQ(rows("SELECT a||':'||entry||':'||box||':'||j||':'||desired||':'||at_ms||':'||coalesce(said,'-') AS r "
                 "FROM label_due ORDER BY a"),
            "a:e1:INBOX:4:0:9000:1 b:e:x:1:1:5:-");
  EXPECT_EQ(rows("SELECT a||':'||entry||':'||h||':'||at_ms AS r FROM label_seen ORDER BY a"), "a:e1:77:9000 b:e:1:5");
  EXPECT_EQ(p.count("SELECT count(*) FROM peer_checkpoint"), 2);
  EXPECT_EQ(p.count("SELECT count(*) FROM peer_label_due"), 1);
}

TEST(TakingTheLead, NoCopiedCheckpointsLeaveNone) {
  Profile p;
  p.run(
      "INSERT INTO repl_state VALUES('a','server-2',3,12,1,12);"
      "INSERT INTO checkpoints VALUES('a','mine','1',NULL);");
  ASSERT_TRUE(p.s.repl().adopt_peer_checkpoints("a", 9000));
  EXPECT_EQ(p.count("SELECT count(*) FROM checkpoints WHERE a='a'"), 0);
}

TEST(TakingTheLead, AnIncompleteCopyChangesNothing) {
  for (const char* state : {"('a','server-2',3,10,1,12)", "('b','server-2',3,12,1,12)"}) {
    SCOPED_TRACE(state);
    Profile p;
    p.run(std::string("INSERT INTO repl_state VALUES") + state +
          ";INSERT INTO checkpoints VALUES('a','mine','1',NULL);"
          "INSERT INTO label_seen VALUES('a','old',1,5);"
          "INSERT INTO peer_checkpoint VALUES('a','inbox','c9',NULL);");
    auto r = p.s.repl().adopt_peer_checkpoints("a", 9000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error(Error::Invalid{"incomplete copy"}));
    EXPECT_TRUE(sqlite3_get_autocommit(p.c.get()));
    EXPECT_EQ(p.text("SELECT group_concat(stream) FROM checkpoints WHERE a='a'"), "mine");
    EXPECT_EQ(p.count("SELECT at_ms FROM label_seen WHERE a='a'"), 5);
  }
}

// Copied accounts "a" (named "b") and "b" (named "Home"), and "c" and "d",
// both named "Shared"; "e" named "Solo" has no copy.
constexpr std::string_view kCopied =
    "INSERT INTO accounts VALUES('a','b','gmail','Me',NULL,0,'labels',1),('b','Home','gmail','Me',NULL,0,'labels',1),"
    "('c','Shared','imap','Me',NULL,0,'folders',1),('d','Shared','imap','Me',NULL,0,'folders',1),"
    "('e','Solo','imap','Me',NULL,0,'folders',1);"
    "INSERT INTO peer_catalog VALUES('a','{\"kind\":\"gmail\"}'),('b','{\"kind\":\"gmail\"}'),"
    "('c','{\"kind\":\"imap\"}'),('d','{\"kind\":\"gmail\"}'),('gone','{\"kind\":\"imap\"}');";

TEST(CopiedAccounts, FoundByIdOrByAUniqueName) {
  Profile p(kCopied);
  struct Case {
    const char* key;
    std::optional<std::string> want;
  };
  // Without repl_import the profile holds no copy.
  for (const bool copies : {false, true}) {
    SCOPED_TRACE(copies ? "with repl_import" : "without repl_import");
    if (copies) p.run(kCopySchema);
    const Case cases[] = {
        {"b", copies ? std::optional<std::string>("b") : std::nullopt},  // the id wins over a's name
        {"Home", copies ? std::optional<std::string>("b") : std::nullopt},
        {"Shared", std::nullopt},
        {"Solo", std::nullopt},
        {"gone", std::nullopt},  // no account here
        {"nobody", std::nullopt},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.key);
      auto got = p.s.repl().peer_account_id(c.key);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(CopiedAccounts, TheCatalogOnlyWhileNotSignedInHere) {
  Profile p(kCopied);
  auto catalog = [&](std::string_view a) {
    auto got = p.s.repl().unsigned_catalog(a);
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : std::optional<std::string>("failed");
  };
  EXPECT_EQ(catalog("c"), std::nullopt);  // no copy held yet
  p.run(kCopySchema);
  EXPECT_EQ(catalog("c"), "{\"kind\":\"imap\"}");
  EXPECT_EQ(catalog("a"), "{\"kind\":\"gmail\"}");
  EXPECT_EQ(catalog("d"), std::nullopt);  // the catalog's kind is not the account's
  EXPECT_EQ(catalog("e"), std::nullopt);
  p.run(
      "INSERT INTO imap_accounts(a,host,port,tls,username,credential,fixture_file,server_caps) "
      "VALUES('c','h',993,'implicit','u','cred-c',0,'');"
      "INSERT INTO google_accounts(a,config_path,credential) VALUES('a','p','cred-a');");
  EXPECT_EQ(catalog("c"), std::nullopt);
  EXPECT_EQ(catalog("a"), std::nullopt);
  EXPECT_EQ(catalog("b"), "{\"kind\":\"gmail\"}");
}

}  // namespace
}  // namespace positions_test
}  // namespace orvel_store::repl
