#include "orvel_engine/read/dispatch.hpp"

#include <gtest/gtest.h>

#include <string>

#include "orvel_engine/engine.hpp"
#include "orvel_engine/read/meta.hpp"
#include "orvel_engine/read/testing.hpp"
#include "orvel_mail/draft.hpp"
#include "orvel_store/pages_testing.hpp"
#include "orvel_store/people.hpp"
#include "orvel_store/search/searcher.hpp"
#include "orvel_store/sending/outbox.hpp"

namespace orvel_engine::read {
namespace dispatch_test {

namespace cmd = orvel_api::command;
using orvel_api::answer::Answer;
using orvel_api::fault::Fault;

using testing::parse;

TEST(ReadDispatch, LimitsAreClampedBeforeTheStoreIsAsked) {
  struct Case {
    std::string command;
    std::optional<std::uint64_t> asked;
  };
  const Case cases[] = {
      {R"({"WatchEvents":{"after":0,"limit":0,"account":null,"types":[]}})", 1},
      {R"({"WatchEvents":{"after":0,"limit":1000,"account":null,"types":[]}})", 100},
      {R"({"WatchEvents":{"after":0,"limit":100,"account":null,"types":[]}})", 100},
      {R"({"ListChanges":{"scope":"@inboxes","since":0,"limit":0}})", 1},
      {R"({"ListChanges":{"scope":"@inboxes","since":0,"limit":10000}})", 5000},
      {R"({"ListChanges":{"scope":"@inboxes","since":0,"limit":17}})", 17},
      {R"({"DraftRows":{"account":null,"limit":600}})", 500},
      {R"({"DraftRows":{"account":"a","limit":0}})", 1},
      {R"({"SearchMessages":{"text":"x","scope":"@inboxes","remote_hits":[],"after":null,"limit":500,)"
       R"("conversations":false,"split":null,"saved":[]}})",
       201},
      {R"({"SearchMessages":{"text":"x","scope":"@inboxes","remote_hits":[],"after":null,"limit":200,)"
       R"("conversations":true,"split":null,"saved":[]}})",
       200},
      {R"({"SenderGroups":null})", 200},
      {R"({"Quiet":null})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(store_limit(parse(c.command)), c.asked);
  }
}

TEST(ReadDispatch, FindTextMustHoldSomethingAndFitInto1024Bytes) {
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"empty", "", false},
      {"three blanks", "   ", false},
      {"white space of several kinds", " \t\n\u00a0", false},
      {"a word", "invoice", true},
      {"1024 bytes", std::string(1024, 'a'), true},
      {"1025 bytes", std::string(1025, 'a'), false},
      {"1025 bytes of mostly blanks", " " + std::string(1023, 'a') + " ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_text_ok(c.text), c.ok);
  }
}

// The dispatcher on a real profile, inside a snapshot as the query threads call it.
struct Rig {
  orvel_store::testing::Pages p;
  Meta meta{std::make_shared<ReadFlags>()};
  ThreadState own;

  Answered ask(std::string_view text) {
    auto command = parse(text);
    Context context{meta, false, own};
    return p.s.snapshot(
        [&](orvel_store::Store& s, std::uint64_t revision) { return dispatch(command, s, revision, context); });
  }
};

std::string key_list(std::size_t n) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ",";
    out += R"({"account":"acct","id":"c)" + std::to_string(i) + R"("})";
  }
  return out + "]";
}

TEST(ReadDispatch, RefusalsOfTheTable) {
  Rig rig;
  rig.p.thread("c", orvel_store::testing::kNow);
  const std::string refused[] = {
      R"({"FindInConversation":{"key":{"account":"acct","id":"c"},"text":"   "}})",
      R"({"FindInConversation":{"key":{"account":"acct","id":"c"},"text":")" + std::string(1025, 'a') + R"("}})",
      R"({"ConversationTriage":{"keys":)" + key_list(201) + "}}",
      // Kinds that are not read-only never belong here.
      R"({"CloseReaderFor":{"open":1}})",
      R"({"Know":{"Interpret":{"text":"mail from ann"}}})",
  };
  for (const auto& text : refused) {
    SCOPED_TRACE(text.substr(0, 80));
    auto r = rig.ask(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Fault(Fault::Invalid{}));
    EXPECT_EQ(r.error().message(), "The command or target is invalid.");
  }
}

TEST(ReadDispatch, LocateNamesTheAccountOfTheConversation) {
  Rig rig;
  rig.p.thread("c", orvel_store::testing::kNow);
  auto found = rig.ask(R"({"Locate":"c"})");
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_TRUE(*found == Answer(Answer::Located{{"acct", "c"}}));
  auto unknown = rig.ask(R"({"Locate":"nowhere"})");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error(), Fault(Fault::Invalid{}));
}

TEST(ReadDispatch, ListsAndBodiesComeFromTheStore) {
  Rig rig;
  rig.p.thread("c", orvel_store::testing::kNow);
  rig.p.thread("d", orvel_store::testing::kNow - 1);
  rig.p.run(
      "INSERT INTO snoozes VALUES('acct','c',300,100,'acct:inbox','away',NULL),"
      "('acct','d',200,100,'acct:inbox','away',NULL),('acct','e',100,100,'acct:inbox','returned',150);"
      "INSERT INTO followups(a,conversation,draft,after_ms,until_ms,at_ms,state,returned_ms) VALUES"
      "('acct','c',NULL,1,500,1,'waiting',NULL),('acct',NULL,'draft-1',1,400,1,'waiting',NULL);"
      "INSERT INTO muted_conversation VALUES('acct','c',7),('acct','d',9);"
      "INSERT INTO blocked_sender VALUES('spam@example.com','Spam',8,NULL,NULL);"
      "INSERT INTO parts VALUES('acct','c.1','1','text/html',NULL,9,1,CAST('<b>hi</b>' AS BLOB),NULL)");
  using orvel_api::mail::Snooze;
  using orvel_api::followup::FollowUp;
  namespace quiet = orvel_api::quiet;
  struct Case {
    std::string command;
    Answer answer;
  };
  const std::string html = "<b>hi</b>";
  const Case cases[] = {
      {R"({"Snoozes":null})", Answer::Snoozes{{Snooze{"acct", "d", 200, 100, "acct:inbox", "away", std::nullopt},
                                               Snooze{"acct", "c", 300, 100, "acct:inbox", "away", std::nullopt}}}},
      {R"({"Snoozes":"other"})", Answer::Snoozes{{}}},
      {R"({"FollowUps":"acct"})",
       Answer::FollowUps{{FollowUp{"acct", std::nullopt, "draft-1", 1, 400, 1, "waiting", std::nullopt},
                          FollowUp{"acct", "c", std::nullopt, 1, 500, 1, "waiting", std::nullopt}}}},
      {R"({"Quiet":null})",
       Answer::Quiet{{{quiet::Muted{"acct", "d", 9}, quiet::Muted{"acct", "c", 7}},
                      {quiet::Blocked{"spam@example.com", "Spam", 8}}}}},
      {R"({"Body":{"key":{"account":"acct","id":"c"},"message":"c.1"}})",
       Answer::Body{orvel_api::bytes::Bytes(std::vector<std::uint8_t>(html.begin(), html.end()))}},
      {R"({"Body":{"key":{"account":"acct","id":"d"},"message":"d.1"}})", Answer::Body{std::nullopt}},
      {R"({"RichBody":{"key":{"account":"acct","id":"c"},"message":"c.1"}})",
       Answer::RichBody{orvel_api::mail::HtmlBody{html, {}, true}}},
      {R"({"RichBody":{"key":{"account":"acct","id":"c"},"message":"d.1","passive":true}})",
       Answer::RichBody{std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = rig.ask(c.command);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(orvel_api::answer::debug_text(*r), orvel_api::answer::debug_text(c.answer));
  }
}

TEST(ReadDispatch, ListChangesGiveTheFeedWithSummariesOfRowsStillShown) {
  Rig rig;
  rig.p.thread("c", orvel_store::testing::kNow, false, {"acct:archive"});
  rig.p.thread("d", orvel_store::testing::kNow - 1, false, {"acct:archive"});
  rig.p.publish();
  rig.p.run(
      "DELETE FROM slot_change; UPDATE projection_rev SET value=value+1;"
      "INSERT INTO slot_change SELECT value,'acct:archive','acct','c','appeared',5,NULL FROM projection_rev;"
      "INSERT INTO slot_change SELECT value,'acct:archive','acct','d','left',NULL,4 FROM projection_rev");
  const auto revision = rig.p.count("SELECT value FROM projection_rev");
  using Kind = orvel_api::list::RowChangeKind;
  auto r = rig.ask(R"({"ListChanges":{"scope":"acct:archive","since":0,"limit":10}})");
  ASSERT_TRUE(r) << r.error().message();
  const auto* got = std::get_if<Answer::Changes>(&r->v);
  ASSERT_TRUE(got && got->value);
  EXPECT_EQ(got->value->revision, static_cast<std::uint64_t>(revision));
  ASSERT_EQ(got->value->changes.size(), 2u);
  EXPECT_EQ(got->value->changes[0], (orvel_api::list::RowChange{{"acct", "c"}, Kind::Appeared, 5, std::nullopt}));
  EXPECT_EQ(got->value->changes[1], (orvel_api::list::RowChange{{"acct", "d"}, Kind::Left, std::nullopt, 4}));
  ASSERT_EQ(got->value->rows.size(), 1u);  // the row that left gets no summary
  EXPECT_EQ(got->value->rows[0].key, (orvel_api::list::Key{"acct", "c"}));

  // A limit of 0 asks for one change: the two do not fit, so no feed.
  auto cut = rig.ask(R"({"ListChanges":{"scope":"acct:archive","since":0,"limit":0}})");
  ASSERT_TRUE(cut) << cut.error().message();
  EXPECT_TRUE(*cut == Answer(Answer::Changes{std::nullopt}));
}

TEST(ReadDispatch, FindInConversationListsTheMessagesThatHoldTheText) {
  Rig rig;
  rig.p.conversation("c", orvel_store::testing::kNow);
  rig.p.mail({.id = "c.1", .conversation = "c", .date = 1, .author = "Ann Lee",
              .endpoint = "ann@acme.test", .preview = "the invoice total"});
  rig.p.mail({.id = "c.2", .conversation = "c", .date = 2, .author = "Bob",
              .endpoint = "bob@acme.test", .preview = "a receipt"});
  rig.p.run("INSERT INTO parts VALUES('acct','c.2','1','text/plain',NULL,9,1,NULL,'receipt total')");
  using orvel_api::list::MessageMatch;
  const auto find = [](std::string_view text) {
    return R"({"FindInConversation":{"key":{"account":"acct","id":"c"},"text":")" + std::string(text) +
           R"("}})";
  };
  struct Case {
    std::string text;
    std::vector<MessageMatch> want;
  };
  const Case cases[] = {
      {"invoice OR receipt total",
       {{"c.1", {}, {}, false}, {"c.2", {}, {{0, 7}, {8, 13}}, true}}},
      {"from:ann", {{"c.1", {{0, 3}}, {}, false}}},
      {"acme total", {{"c.1", {{0, 7}}, {}, false}, {"c.2", {{0, 3}}, {{8, 13}}, true}}},
      {"?!", {}},
      {std::string(1024, 'a'), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto r = rig.ask(find(c.text));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(*r == Answer(Answer::ConversationMatches{c.want})) << orvel_api::answer::debug_text(*r);
  }
  auto none = rig.ask(find("?!"));
  ASSERT_TRUE(none);
  auto text = orvel_api::answer::to_text(*none);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"ConversationMatches":[]})");
}

TEST(ReadDispatch, SearchMessagesPagesTheMatchingMessages) {
  using orvel_store::testing::kNow;
  Rig rig;
  rig.p.conversation("c", kNow - 1, "Plans");
  rig.p.mail({.id = "c.1", .conversation = "c", .date = kNow - 2, .preview = "budget plan"});
  rig.p.mail({.id = "c.2", .conversation = "c", .date = kNow - 1, .preview = "budget again"});
  rig.p.conversation("d", kNow - 3, "Other");
  rig.p.mail({.id = "d.1", .conversation = "d", .date = kNow - 3, .preview = "the budget"});
  rig.p.publish();
  for (;;) {
    auto left = rig.p.s.searcher().index_dirty(100);
    ASSERT_TRUE(left) << left.error().message();
    if (*left == 0) break;
  }
  const auto search = [](std::string_view rest) {
    return R"({"SearchMessages":{"text":"budget","scope":"@inboxes","remote_hits":[],)" + std::string(rest) +
           R"(,"saved":[]}})";
  };
  struct Case {
    std::string name, command;
    std::vector<std::string> messages;
    std::uint64_t total;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {"a limit of 0 asks for one", search(R"("after":null,"limit":0,"conversations":false,"split":null)"),
       {"c.2"}, 3, {}},
      {"after a hit", search(R"("after":[)" + std::to_string(kNow - 1) +
                             R"(,"acct","c.2"],"limit":5,"conversations":false,"split":null)"),
       {"c.1", "d.1"}, 3, {}},
      {"one per conversation with its row",
       search(R"("after":null,"limit":5,"conversations":true,"split":null)"), {"c.2", "d.1"}, 2,
       {"c", "d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = rig.ask(c.command);
    ASSERT_TRUE(r) << r.error().message();
    const auto* hits = std::get_if<Answer::MessageHits>(&r->v);
    ASSERT_NE(hits, nullptr);
    std::vector<std::string> messages, rows;
    for (const auto& h : hits->messages) messages.push_back(h.message_id);
    for (const auto& row : hits->rows) rows.push_back(row.key.id);
    EXPECT_EQ(messages, c.messages);
    EXPECT_EQ(hits->total, c.total);
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(hits->indexing, 0u);
  }
  auto split = rig.ask(search(R"("after":null,"limit":5,"conversations":false,"split":"s")"));
  ASSERT_FALSE(split);
  EXPECT_EQ(split.error(), Fault(Fault::Invalid{}));

  // A saved split narrows the hits to its own conversations.
  const auto in_split = [](std::string_view query) {
    return R"({"SearchMessages":{"text":"budget","scope":"@inboxes","remote_hits":[],"after":null,"limit":5,)"
           R"("conversations":false,"split":"s","saved":[{"id":"s","name":"S","query":")" +
           std::string(query) + R"("}]}})";
  };
  struct Narrowed {
    std::string query;
    std::vector<std::string> messages;
  };
  for (const auto& c : std::vector<Narrowed>{{"again", {"c.2", "c.1"}}, {"nowhere", {}}, {"", {}}}) {
    SCOPED_TRACE(c.query);
    auto r = rig.ask(in_split(c.query));
    ASSERT_TRUE(r) << r.error().message();
    const auto* hits = std::get_if<Answer::MessageHits>(&r->v);
    ASSERT_NE(hits, nullptr);
    std::vector<std::string> messages;
    for (const auto& h : hits->messages) messages.push_back(h.message_id);
    EXPECT_EQ(messages, c.messages);
    EXPECT_EQ(hits->total, c.messages.size());
  }
}

TEST(ReadDispatch, TheMorningBriefingIsRead) {
  Rig rig;
  rig.p.conversation("c", orvel_store::testing::kNow - 3600000);
  rig.p.mail({.id = "c.1", .conversation = "c", .date = orvel_store::testing::kNow - 3600000, .unread = true});
  rig.p.publish();
  auto answer = rig.ask(R"({"Know":{"Morning":{"since_ms":0}}})");
  ASSERT_TRUE(answer) << answer.error().message();
  const auto* know = std::get_if<Answer::Know>(&answer->v);
  ASSERT_NE(know, nullptr);
  const auto* brief = std::get_if<orvel_api::know::KnowAnswer::Morning>(&know->value.v);
  ASSERT_NE(brief, nullptr);
  ASSERT_EQ(brief->value.overnight.size(), 1u);
  EXPECT_EQ(brief->value.overnight[0].who, "Ann");
  EXPECT_EQ(brief->value.overnight_total, 1u);
}

TEST(ReadDispatch, PeopleAndDraftRowsComeFromTheStore) {
  Rig rig;
  auto& c = rig.p.c;
  ASSERT_TRUE(orvel_store::people::index(c, "acct", "Zoë Ångström", "zoe@example.com", 7, true));
  ASSERT_TRUE(orvel_store::people::index(c, "acct", "Bo", "bo@example.com", 9, false));
  for (const char* id : {"d1", "d2"}) {
    orvel_mail::Draft d;
    d.id = id;
    d.account = "acct";
    d.fields.subject = std::string("subject ") + id;
    ASSERT_TRUE(rig.p.s.outbox().save_new_draft(d));
  }
  rig.p.run("UPDATE draft_saved SET saved_ms=CASE id WHEN 'd1' THEN 10 ELSE 20 END");
  struct Case {
    std::string command;
    std::string shown;  // ids or addresses, in answer order
  };
  const Case cases[] = {
      {R"({"People":{"account":"acct","query":"ZOE","limit":8}})", "zoe@example.com"},
      {R"({"People":{"account":null,"query":"","limit":8}})", "zoe@example.com bo@example.com"},
      {R"({"People":{"account":"acct","query":"","limit":0}})", "zoe@example.com"},
      {R"({"People":{"account":"other","query":"","limit":8}})", ""},
      {R"({"DraftRows":{"account":null,"limit":600}})", "d2 d1"},
      {R"({"DraftRows":{"account":"acct","limit":0}})", "d2"},
      {R"({"DraftRows":{"account":"other","limit":5}})", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.command);
    EXPECT_EQ(route(parse(k.command), ReadFlags{}), Route::Background);
    auto r = rig.ask(k.command);
    ASSERT_TRUE(r) << r.error().message();
    std::string shown;
    if (const auto* people = std::get_if<Answer::People>(&r->v)) {
      for (const auto& h : people->value) shown += (shown.empty() ? "" : " ") + h.address;
    } else if (const auto* drafts = std::get_if<Answer::DraftRows>(&r->v)) {
      for (const auto& d : drafts->value) shown += (shown.empty() ? "" : " ") + d.id;
    } else {
      ADD_FAILURE() << orvel_api::answer::debug_text(*r);
    }
    EXPECT_EQ(shown, k.shown);
  }
  // A typed text of 513 bytes is refused as invalid.
  auto refused = rig.ask(R"({"People":{"account":null,"query":")" + std::string(513, 'z') + R"(","limit":8}})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Fault(Fault::Invalid{}));
}

TEST(ReadDispatch, WriteQuestionsNeverReachAQueryThread) {
  ReadFlags flags;
  cmd::Know write;
  write.value.v = orvel_api::know::Know::Write{};
  EXPECT_EQ(route(cmd::Command(std::move(write)), flags), Route::Owner);
}

}  // namespace dispatch_test
}  // namespace orvel_engine::read
