#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvel_store/accounts/account_keys.hpp"
#include "orvel_store/repl/lead_testing.hpp"
#include "orvel_store/repl/steps.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_store::repl {
namespace builders_test {
namespace {

using lead_testing::invalid_text;
using lead_testing::lines;

// An IMAP account "i" with a row in every table its catalog reads, rows
// inserted out of their catalog order; a Gmail account "g" with send-as
// identities, a retired label and an enabled write grant.
constexpr std::string_view kAccounts =
    "INSERT INTO accounts VALUES('i','Work','imap','Me','me@x.test',0.5,'folders',1),"
    "('g','Home','gmail','Me G',NULL,0,'labels',0);"
    "INSERT INTO imap_accounts(a,host,port,tls,username,credential,fixture_file,server_caps) "
    "VALUES('i','Mail.X.test.',993,'implicit','me','ci',0,'IDLE MOVE');"
    "INSERT INTO collections VALUES('i','i:Sent','Sent','sent'),('i','i:INBOX','Inbox','inbox'),"
    "('g','Old','Old','label'),('g','INBOX','Inbox','inbox');"
    "INSERT INTO label_color VALUES('i','i:Sent','#fff','#000'),('i','i:INBOX','#111','#eee');"
    "INSERT INTO write_policy VALUES('i','i:Archive',NULL);"
    "INSERT INTO write_folder VALUES('i','i:Sent',0,1),('i','i:INBOX',1,NULL);"
    "INSERT INTO inventory_estimate VALUES('i',42);"
    "INSERT INTO provider_count VALUES('i','i:Sent',3,0,0,70),('i','i:INBOX',9,2,1,80);"
    "INSERT INTO checkpoints VALUES('i','z','7',NULL),('i','a',NULL,'more');"
    "INSERT INTO google_accounts(a,config_path,credential) VALUES('g','cfg','cg');"
    "INSERT INTO send_as VALUES('g','b@x.test','B',0,1),('g','a@x.test','A',1,0);"
    "INSERT INTO send_as_signature VALUES('g','A@x.test','<b>A</b>');"
    "INSERT INTO retired_google_label VALUES('g','Old');"
    "INSERT INTO modify_grant VALUES('g',1);";

Catalog catalog_of(Connection& c, std::string_view account) {
  auto item = catalog(c, account);
  EXPECT_TRUE(item) << item.error().message();
  if (!item) return {};
  const auto* cat = std::get_if<Item::Catalog>(&item->v);
  EXPECT_TRUE(cat);
  return cat ? cat->value : Catalog{};
}

TEST(CatalogItem, ReadsEveryFieldInItsOrder) {
  testing::StartedProfile p(kAccounts);
  Catalog i;
  i.kind = "imap";
  i.name = "Work";
  i.identity_name = "Me";
  i.endpoint = "me@x.test";
  i.hue = 0.5;
  i.filing = "folders";
  i.archivable = true;
  i.server_caps = "IDLE MOVE";
  i.imap_mailbox = MailboxDigest{imap::mailbox_digest("Mail.X.test.", 993, "me")};
  i.collections = {{"i:INBOX", "Inbox", "inbox"}, {"i:Sent", "Sent", "sent"}};
  i.label_colors = {{"i:INBOX", "#111", "#eee"}, {"i:Sent", "#fff", "#000"}};
  i.write = {true, "i:Archive", std::nullopt, {{"i:INBOX", true, false}, {"i:Sent", false, true}}};
  i.estimate = 42;
  i.counts = {{"i:INBOX", 9, 2, true, 80}, {"i:Sent", 3, 0, false, 70}};
  i.checkpoints = {{"a", std::nullopt, "more"}, {"z", "7", std::nullopt}};
  EXPECT_EQ(catalog_of(p.c, "i"), i);

  Catalog g;
  g.kind = "gmail";
  g.name = "Home";
  g.identity_name = "Me G";
  g.filing = "labels";
  g.collections = {{"INBOX", "Inbox", "inbox"}, {"Old", "Old", "label"}};
  g.retired = {"Old"};
  // The signature row matches its identity whatever the address's case.
  g.send_as = {{"a@x.test", "A", true, false, "<b>A</b>"}, {"b@x.test", "B", false, true, std::nullopt}};
  g.write.enabled = true;
  EXPECT_EQ(catalog_of(p.c, "g"), g);

  // A grant that is switched off and no policy: writes are off.
  p.run("UPDATE modify_grant SET enabled=0");
  EXPECT_FALSE(catalog_of(p.c, "g").write.enabled);
}

// Where an IMAP catalog's mailbox comes from: the sign-in here, else the
// catalog the signed-in lead sent, else nowhere; never for another kind.
TEST(CatalogItem, MailboxOnlyForImapFromTheSignInOrTheReceivedCatalog) {
  const MailboxDigest here{imap::mailbox_digest("mail.x.test", 143, "u")};
  MailboxDigest received;
  received.bytes.fill(7);
  Catalog sent;
  sent.kind = "imap";
  sent.imap_mailbox = received;
  auto sent_text = json(sent);
  ASSERT_TRUE(sent_text);

  struct Case {
    const char* what;
    const char* kind;
    bool signed_in;
    bool peer_catalog;
    std::optional<MailboxDigest> want;
  };
  const Case cases[] = {
      {"signed in here", "imap", true, true, here},
      {"signed in elsewhere, catalog received", "imap", false, true, received},
      {"signed in nowhere known", "imap", false, false, std::nullopt},
      {"a Gmail account with an IMAP row", "gmail", true, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::StartedProfile p(std::string("INSERT INTO accounts VALUES('a','A','") + c.kind +
                              "','Me',NULL,0,'folders',1);");
    if (c.signed_in) {
      p.run("INSERT INTO imap_accounts(a,host,port,tls,username,credential,fixture_file,server_caps) "
            "VALUES('a','mail.x.test',143,'starttls','u','c',0,'')");
    }
    p.run("CREATE TABLE IF NOT EXISTS repl_import(a TEXT PRIMARY KEY,seed TEXT) WITHOUT ROWID");
    if (c.peer_catalog) {
      ASSERT_TRUE(p.c.execute("INSERT INTO peer_catalog VALUES('a',?1)", *sent_text));
    }
    EXPECT_EQ(catalog_of(p.c, "a").imap_mailbox, c.want);
  }
}

TEST(CatalogItem, AMissingAccountIsTheNoRowError) {
  testing::StartedProfile p;
  auto item = catalog(p.c, "nobody");
  ASSERT_FALSE(item);
  EXPECT_TRUE(is_no_row(item.error())) << item.error().message();
}

constexpr std::string_view kReceipts =
    "INSERT INTO accounts VALUES('g','G','gmail','Me',NULL,0,'labels',1);"
    "INSERT INTO conversations VALUES('g','c1','One',100,'People',0);"
    "INSERT INTO entries(a,id,conversation,author,date_ms,preview,unread,starred) "
    "VALUES('g','m1','c1','Ann',100,'',1,0);";

TEST(SentItems, TheReceiptOfARelayedSendWhenItHasAState) {
  const orvel_source::SendFailure said_no = orvel_source::SendFailure::ServerSaidNo{550, "no such user"};
  auto failure = json(said_no);
  ASSERT_TRUE(failure);
  struct Case {
    const char* what;
    std::optional<std::string> state;
    std::optional<std::string> failure;
    std::optional<Item::Sent> want;  // none: nothing appended
    const char* refused = nullptr;
  };
  const Case cases[] = {
      {"no state yet", std::nullopt, std::nullopt, std::nullopt},
      {"accepted", "accepted", std::nullopt, Item::Sent{"server-2", "<s@x>", SentState::Accepted, std::nullopt}},
      {"unconfirmed", "unconfirmed", std::nullopt,
       Item::Sent{"server-2", "<s@x>", SentState::Unconfirmed, std::nullopt}},
      {"rejected with its failure", "rejected", *failure,
       Item::Sent{"server-2", "<s@x>", SentState::Rejected, said_no}},
      {"an unknown state", "queued", std::nullopt, std::nullopt, "relayed outcome"},
      {"a failure that does not read", "rejected", "{\"Nope\":{}}", std::nullopt, "page data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::StartedProfile p(kReceipts);
    ASSERT_TRUE(p.c.execute("INSERT INTO relay_origin VALUES('<s@x>','g','server-2',?1,?2)", c.state, c.failure));
    std::vector<Item> items{Item::Rebind{"x", "y"}};
    auto r = sent_items(p.c, "g", "<s@x>", items);
    if (c.refused) {
      ASSERT_FALSE(r);
      EXPECT_EQ(invalid_text(r.error()), c.refused);
      EXPECT_EQ(items.size(), 1u);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    std::vector<Item> want{Item::Rebind{"x", "y"}};
    if (c.want) want.emplace_back(*c.want);
    EXPECT_EQ(items, want);
  }
  // Another account's send, or no such send: nothing.
  testing::StartedProfile p(kReceipts);
  p.run("INSERT INTO relay_origin VALUES('<s@x>','h','server-2','accepted',NULL)");
  std::vector<Item> items;
  ASSERT_TRUE(sent_items(p.c, "g", "<s@x>", items));
  ASSERT_TRUE(sent_items(p.c, "g", "<other@x>", items));
  EXPECT_TRUE(items.empty());
}

TEST(OutcomeItems, AFreshSnapshotOfTheConversationThenTheOutcome) {
  struct Case {
    const char* what;
    std::optional<std::string> state;
    const char* thread;
    std::vector<std::string> want;
    const char* refused = nullptr;
  };
  const Case cases[] = {
      {"no outcome yet", std::nullopt, "c1", {}},
      {"applied", "applied", "c1", {"conversation c1", "outcome server-2/17"}},
      {"returned, the conversation gone", "returned", "c9", {"conversation c9 gone", "outcome server-2/17"}},
      {"an unknown outcome", "pending", "c1", {}, "job outcome"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::StartedProfile p(kReceipts);
    ASSERT_TRUE(p.c.execute("INSERT INTO write_job(j,entry,thread,verb,dest,state,reason) "
                            "VALUES(5,'m1',?1,'flag','','done','why')",
                            std::string_view(c.thread)));
    ASSERT_TRUE(p.c.execute("INSERT INTO write_origin VALUES('g','server-2',17,4,5,1,?1,NULL)", c.state));
    std::vector<Item> items;
    auto r = outcome_items(p.c, "g", "5", items);
    if (c.refused) {
      ASSERT_FALSE(r);
      EXPECT_EQ(invalid_text(r.error()), c.refused);
      EXPECT_TRUE(items.empty());
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(lines(items), c.want);
    if (items.size() == 2) {
      const auto& o = std::get<Item::Outcome>(items[1].v);
      EXPECT_EQ(o, (Item::Outcome{"server-2", 17, 4, *c.state == "applied" ? Outcome::Applied : Outcome::Returned,
                                  "why", std::nullopt}));
    }
  }
  // A job that was not handed here, or not of this account: nothing.
  testing::StartedProfile p(kReceipts);
  p.run("INSERT INTO write_job(j,entry,thread,verb,dest,state) VALUES(5,'m1','c1','flag','','done'),"
        "(6,'m1','c1','flag','','done');"
        "INSERT INTO write_origin VALUES('h','server-2',17,4,5,1,'applied','m9')");
  std::vector<Item> items;
  ASSERT_TRUE(outcome_items(p.c, "g", "5", items));
  ASSERT_TRUE(outcome_items(p.c, "g", "6", items));
  EXPECT_TRUE(items.empty());
}

}  // namespace
}  // namespace builders_test
}  // namespace orvel_store::repl
