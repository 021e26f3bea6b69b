// The drafts list on a real profile: local drafts stored as the compose
// commands store them and server drafts in a drafts mailbox, merged newest
// first, per account, within the limit.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_mail/draft.hpp"
#include "orvel_store/pages_testing.hpp"
#include "orvel_store/queries/queries.hpp"
#include "orvel_store/sending/outbox.hpp"
#include "orvel_store/submission.hpp"

namespace orvel_store {
namespace draft_rows_test {

using orvel_api::mail::DraftRow;
using orvel_mail::Draft;

constexpr std::string_view kRows = R"sql(
INSERT INTO accounts VALUES('a','Work','imap','Me','me@work.example',0.1,'folders',1),
  ('b','Home','imap','Me','me@home.example',0.2,'folders',1),
  ('demo','Demo','synthetic','Me',NULL,0,'folders',1);
INSERT INTO collections VALUES('a','a:inbox','INBOX','inbox'),('a','a:drafts','Drafts','drafts'),
  ('a','a:drafts2','Old drafts','drafts'),('b','b:drafts','Drafts','drafts'),('demo','demo:drafts','Drafts','drafts');
INSERT INTO conversations VALUES('a','c1','Lunch plans',1000,'People',0),('b','c2','Home things',1000,'People',0),
  ('demo','c3','Demo',1000,'People',0);
)sql";

struct Rig : testing::StartedProfile {
  Rig() : StartedProfile(kRows) {}

  // A local draft of `account` saved locally at `saved_ms` (none: no save time kept).
  void local(const std::string& id, const std::string& account, std::optional<std::int64_t> saved_ms,
             orvel_mail::Fields fields = {}, std::string quote = "") {
    Draft d;
    d.id = id;
    d.account = account;
    d.revision = 1;
    d.quote = std::move(quote);
    d.fields = std::move(fields);
    if (!d.quote.empty()) d.fields.body += "\n\n" + d.quote;
    auto r = s.outbox().save_new_draft(d);
    ASSERT_TRUE(r) << r.error().message();
    if (saved_ms) {
      ASSERT_TRUE(c.execute("UPDATE draft_saved SET saved_ms=?2 WHERE id=?1", id, *saved_ms));
    } else {
      ASSERT_TRUE(c.execute("DELETE FROM draft_saved WHERE id=?1", id));
    }
  }

  // A stored message of `account` in `box`, dated `date_ms`.
  void message(const std::string& id, const std::string& account, const std::string& box, std::int64_t date_ms,
               const std::string& preview = "p") {
    const std::string conversation = account == "a" ? "c1" : account == "b" ? "c2" : "c3";
    ASSERT_TRUE(c.execute("INSERT INTO entries(a,id,conversation,author,endpoint,date_ms,preview,unread,starred) "
                          "VALUES(?1,?2,?3,'Me','me@work.example',?4,?5,0,0)",
                          account, id, conversation, date_ms, preview));
    ASSERT_TRUE(c.execute("INSERT INTO memberships VALUES(?1,?2,?3)", account, id, box));
  }

  std::vector<DraftRow> rows(std::optional<std::string_view> account, std::uint64_t limit = 500) {
    auto got = s.queries().draft_rows(account, limit);
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : std::vector<DraftRow>{};
  }
};

std::string ids(const std::vector<DraftRow>& rows) {
  std::string out;
  for (const auto& r : rows) out += (out.empty() ? "" : " ") + r.id;
  return out;
}

TEST(DraftRows, LocalAndServerDraftsNewestFirst) {
  Rig rig;
  orvel_mail::Fields f;
  f.to = {"\"Ann Lee\" <ann@x.example>", "  ", "<bob@x.example>"};
  f.cc = {"cat@x.example", "\"\" <>"};
  f.bcc = {"secret@x.example"};
  f.subject = "Lunch?";
  f.body = "See you at noon.";
  rig.local("d-new", "a", 3000, f, "> earlier text");
  rig.local("d-old", "a", 1000);
  rig.local("d-undated", "a", std::nullopt);
  rig.local("d-tie", "a", 2000);
  rig.message("s-tie", "a", "a:drafts", 2000, "Server <b>draft</b> text");
  rig.message("s-twice", "a", "a:drafts2", 1500);
  ASSERT_TRUE(rig.c.execute("INSERT INTO memberships VALUES('a','s-twice','a:drafts')"));
  rig.message("s-continued", "a", "a:drafts", 2500);
  rig.message("in-inbox", "a", "a:inbox", 2600);
  ASSERT_TRUE(rig.s.outbox().link_continuation("d-old", "a", "s-continued"));
  rig.run("INSERT INTO recipients VALUES('a','s-tie','cc',0,'Cat','cat@x.example'),"
          "('a','s-tie','to',1,'','dan@x.example'),('a','s-tie','to',0,'\"Eve\"','eve@x.example')");

  const auto rows = rig.rows("a");
  // Equal dates go by id; a draft without a save time comes last.
  EXPECT_EQ(ids(rows), "d-new d-tie s-tie s-twice d-old d-undated");
  ASSERT_EQ(rows.size(), 6u);
  DraftRow local;
  local.account = "a";
  local.id = "d-new";
  local.local = true;
  local.revision = 1;
  local.to = {"Ann Lee", "bob@x.example", "cat@x.example"};
  local.subject = "Lunch?";
  local.preview = "See you at noon.";
  local.date = 3000;
  EXPECT_EQ(rows[0], local);
  DraftRow server;
  server.account = "a";
  server.id = "s-tie";
  server.conversation = "c1";
  server.to = {"Eve", "dan@x.example", "Cat"};
  server.subject = "Lunch plans";
  server.preview = "Server draft text";
  server.date = 2000;
  EXPECT_EQ(rows[2], server);
}

TEST(DraftRows, AccountsLimitsAndUnreadableDrafts) {
  Rig rig;
  for (int i = 0; i < 6; ++i) rig.message("sa" + std::to_string(i), "a", "a:drafts", 100 + i);
  rig.local("la", "a", 50);
  rig.local("lb", "b", 60);
  rig.message("sb", "b", "b:drafts", 70);
  rig.local("ldemo", "demo", 80);
  rig.message("sdemo", "demo", "demo:drafts", 90);
  rig.run("INSERT INTO compose_draft VALUES('broken','a',1,'{not a draft')");
  struct Case {
    std::optional<std::string> account;
    std::uint64_t limit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 500, "sa5 sa4 sa3 sa2 sa1 sa0 sb lb la"},
      {"a", 500, "sa5 sa4 sa3 sa2 sa1 sa0 la"},
      {"b", 500, "sb lb"},
      {"a", 1, "sa5"},
      {"a", 3, "sa5 sa4 sa3"},
      {std::nullopt, 8, "sa5 sa4 sa3 sa2 sa1 sa0 sb lb"},
      // The demonstration account shows only while it stands alone.
      {"demo", 500, ""},
      {"nowhere", 500, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account.value_or("<all>") + " limit " + std::to_string(c.limit));
    EXPECT_EQ(ids(rig.rows(c.account, c.limit)), c.want);
  }
  rig.run("UPDATE accounts SET kind='synthetic'");
  EXPECT_EQ(ids(rig.rows(std::nullopt)), "sa5 sa4 sa3 sa2 sa1 sa0 sdemo ldemo sb lb la");
  EXPECT_EQ(ids(rig.rows("demo")), "sdemo ldemo");
}

TEST(DraftRows, OnServerOnlyForTheSavedRevision) {
  Rig rig;
  rig.local("d", "a", 10);
  struct Case {
    std::string state;
    std::int64_t saved_rev;
    bool on_server;
  };
  const std::vector<Case> cases = {
      {"", 0, false},       {"saved", 1, true},   {"saved", 0, false},
      {"saving", 1, false}, {"conflict", 1, false}, {"pending", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state + " at " + std::to_string(c.saved_rev));
    rig.run("DELETE FROM draft_remote");
    if (!c.state.empty()) {
      ASSERT_TRUE(rig.c.execute("INSERT INTO draft_remote(id,a,state,saved_rev) VALUES('d','a',?1,?2)", c.state,
                                c.saved_rev));
    }
    const auto rows = rig.rows("a");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].on_server, c.on_server);
  }
}

TEST(DraftRows, PreviewsAreThePersonsOwnTextCut) {
  Rig rig;
  orvel_mail::Fields f;
  f.body = std::string(150, 'x') + "\n\n" + std::string(150, 'y');
  rig.local("long", "a", 30, f, "quoted");
  f.body = "mine\n\nquoted text";
  rig.local("plain", "a", 20, f);  // no quote kept: the whole body is the person's
  const auto rows = rig.rows("a");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].preview, std::string(150, 'x') + " " + std::string(49, 'y'));
  EXPECT_EQ(rows[1].preview, "mine quoted text");
}

TEST(DraftRows, MailboxDisplay) {
  struct Case {
    std::string text, want;
  };
  const std::vector<Case> cases = {
      {"\"Ann Lee\" <ann@x.example>", "Ann Lee"},
      {"  Ann <ann@x.example>  ", "Ann"},
      {"<bob@x.example>", "bob@x.example"},
      {" \"\" < bob@x.example >>", "bob@x.example"},
      {"cat@x.example", "cat@x.example"},
      {"\"cat@x.example\"", "cat@x.example"},
      {"A <b> <c@x.example>", "A <b>"},
      {"   ", ""},
      {"<>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(submission::mailbox_display(c.text), c.want);
  }
}

TEST(DraftRows, StatementsLookMessagesUpByKey) {
  Rig rig;
  rig.local("d", "a", 10);
  rig.message("s", "a", "a:drafts", 20);
  const auto statements = testing::statements_of(rig.s, [&] { (void)rig.rows(std::nullopt); });
  int checked = 0;
  for (const auto& sql : statements) {
    if (sql.find("entries e") == std::string::npos && sql.find("FROM recipients") == std::string::npos) continue;
    ++checked;
    for (const auto& detail : testing::plan_lines(rig.c, sql)) {
      // The mailbox list and the accounts are small; mail is looked up by key.
      const bool small = detail.starts_with("SCAN b") || detail.starts_with("SCAN accounts");
      EXPECT_TRUE(!detail.starts_with("SCAN ") || small) << detail << "  <- " << sql;
    }
  }
  EXPECT_EQ(checked, 2);
}

}  // namespace draft_rows_test
}  // namespace orvel_store
