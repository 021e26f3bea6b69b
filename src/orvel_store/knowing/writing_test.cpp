// The writing context: own words of messages, capped texts, draft words as
// full-text expressions, the candidate query, and the context and examples
// gathered from a real profile.

#include "orvel_store/knowing/knowledge.hpp"
#include "orvel_store/knowing/writing.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "orvel_store/pages_testing.hpp"

namespace orvel_store {
namespace writing_rows_test {
namespace {

using namespace writing;
using testing::kNow;
using testing::kOneDay;

TEST(WritingOwnWords, QuotedMailAndSignaturesAreCut) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no quote", "Hi Ann,\n\nSounds good.\n", "Hi Ann,\n\nSounds good."},
      {"attribution line", "Yes, noon works.\r\n\r\nOn Mon, 2 Jun 2025, Ann wrote:\r\n> Lunch?\r\n", "Yes, noon works."},
      {"attribution over two lines", "Fine by me.\nOn Mon, 2 Jun 2025 at 10:00, Ann Lee\n<ann@example.com> wrote:\n> x",
       "Fine by me."},
      {"a short On line before a wrote line", "Ok.\nOn 5\nAnn wrote:\n> x", "Ok."},
      {"a bare On never cuts", "Ok.\nOn\nAnn wrote:", "Ok.\nOn\nAnn wrote:"},
      {"original message in any case", "See below.\n-----original message-----\nFrom: Ann", "See below."},
      {"original message exactly", "See below.\n-----Original Message-----\nFrom: Ann", "See below."},
      {"ten underscores", "Thanks\n__________\nFrom: Ann", "Thanks"},
      {"nine underscores do not cut", "Thanks\n_________\nmore", "Thanks\n_________\nmore"},
      {"From then Date cuts", "Done.\nFrom: Ann <ann@example.com>\nTo: me\nDate: Monday\n\nold", "Done."},
      {"From then other headers does not", "Done.\nFrom: Ann <ann@example.com>\nTo: me\nCc: you\nSubject: x\nDate: y",
       "Done.\nFrom: Ann <ann@example.com>\nTo: me\nCc: you\nSubject: x\nDate: y"},
      {"signature", "Talk soon\n-- \nAnn Lee\nExample Ltd", "Talk soon"},
      {"two dashes", "Talk soon\n--\nAnn", "Talk soon"},
      {"three dashes are no signature", "Talk soon\n---\nAnn", "Talk soon\n---\nAnn"},
      {"only quoted lines", "> a\n> b\n", ""},
      {"interleaved quoting stays", "> q1\nanswer 1\n> q2\nanswer 2\n> trailing\n\n",
       "> q1\nanswer 1\n> q2\nanswer 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(own_words(c.text), c.want);
  }
}

TEST(WritingOwnWords, PreviewsCutWhereQuotedMailRunsOn) {
  struct Case {
    std::string_view name;
    std::string preview;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"attribution", " Sure thing. On Mon, Ann wrote: lunch? ", "Sure thing."},
      {"original message", "Fine -----Original Message----- From: Ann", "Fine"},
      {"From with Sent", "Agreed. From: Ann Sent: Monday", "Agreed."},
      {"From without Sent or Date", "Mail From: Ann arrived", "Mail From: Ann arrived"},
      {"the earliest cut wins", "A -----Original Message----- On x Bob wrote: y", "A"},
      {"nothing to cut", "Just words", "Just words"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(preview_words(c.preview), c.want);
  }
}

TEST(WritingCapped, CutsAtWhitespaceOrCharacterBoundary) {
  struct Case {
    std::string_view name;
    std::string text;
    std::size_t max;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"at the maximum", "hello", 5, "hello"},
      {"shorter", "hi", 5, "hi"},
      {"at a space", "hello there world", 13, "hello there…"},
      {"spaces before the cut go", "hello   there", 9, "hello…"},
      {"no whitespace", "abcdefgh", 5, "abcde…"},
      {"on a character boundary", "ab\u00e9cd", 3, "ab…"},
      {"only leading whitespace", " abcdef", 4, "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(capped(c.text, c.max), c.want);
  }
}

TEST(WritingSearchExpr, DraftWordsAsOneExpression) {
  struct Case {
    std::string_view name;
    std::string text;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"short and stop words only", "I would have been there with them", std::nullopt},
      {"empty", "", std::nullopt},
      {"words in order", "Budget review, Friday!", "\"budget\" OR \"review\" OR \"friday\""},
      {"repeated words count once", "Budget BUDGET budget plan", "\"budget\" OR \"plan\""},
      {"a ninth word is ignored", "alpha bravo charlie delta echoes foxtrot golfs hotel india",
       "\"alpha\" OR \"bravo\" OR \"charlie\" OR \"delta\" OR \"echoes\" OR \"foxtrot\" OR \"golfs\" OR \"hotel\""},
      {"letters beyond ASCII", "Grüße aus Zürich", "\"grüße\" OR \"zürich\""},
      {"quotes never reach the expression", "\"quoted\" words", "\"quoted\" OR \"words\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(search_expr(c.text), c.want);
  }
}

TEST(WritingJsonList, AddressesAsJson) {
  auto list = json_list({"ann@example.com", "a\"b"});
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, R"(["ann@example.com","a\"b"])");
  EXPECT_FALSE(json_list({std::string("\xff")}));
}

// A profile with the person's own mail: "acct" is me@example.com.
struct Written : testing::Pages {
  int n = 0;
  std::string said(const std::string& conversation, std::int64_t date, const std::string& from,
                   const std::string& to, const std::string& text, std::vector<std::string> boxes = {"acct:inbox"}) {
    const std::string id = "m" + std::to_string(++n);
    if (count("SELECT count(*) FROM conversations WHERE id='" + conversation + "'") == 0)
      this->conversation(conversation, date, "Title " + conversation);
    mail({.id = id, .conversation = conversation, .date = date, .boxes = std::move(boxes), .author = "Name " + from,
          .endpoint = from, .preview = text.substr(0, 40)});
    EXPECT_TRUE(c.execute("INSERT INTO recipients VALUES('acct',?1,'to',0,?2,?2)", id, to));
    EXPECT_TRUE(c.execute("INSERT INTO parts(a,entry,id,mime,filename,size,downloadable,readable) "
                          "VALUES('acct',?1,'1','text/plain',NULL,1,1,?2)",
                          id, text));
    return id;
  }
};

TEST(WritingContext, ConversationInOwnWordsOldestFirst) {
  Written p;
  const std::string ask = p.said("c", kNow - 3 * kOneDay, "ann@example.com", "me@example.com",
                                 "Can you send the plan?\n\nOn Monday, Bob wrote:\n> old");
  p.said("c", kNow - 2 * kOneDay, "ME@example.com", "ann@example.com", "Here it is.\n-- \nMe");
  p.said("c", kNow - kOneDay, "ann@example.com", "me@example.com", "Thanks!");
  p.said("c", kNow, "me@example.com", "ann@example.com", "draft reply", {"acct:drafts"});
  p.run("INSERT INTO recipients VALUES('acct','m3','cc',1,'Cy','cy@example.com')");
  p.run("INSERT INTO compose_headers(a,entry,mid,refs,reply_to,subject) VALUES('acct','m3','','','','Re: Plan')");

  auto ctx = p.s.knowledge().writing_context("acct", "c", std::nullopt);
  ASSERT_TRUE(ctx) << ctx.error().message();
  EXPECT_EQ(ctx->address, "me@example.com");
  EXPECT_EQ(ctx->name, "Name ME@example.com");
  ASSERT_EQ(ctx->said.size(), 3u);
  EXPECT_EQ(ctx->said[0].text, "Can you send the plan?");
  EXPECT_FALSE(ctx->said[0].mine);
  EXPECT_EQ(ctx->said[1].text, "Here it is.");
  EXPECT_TRUE(ctx->said[1].mine);
  EXPECT_EQ(ctx->said[2].endpoint, "ann@example.com");
  EXPECT_EQ(ctx->said[2].date_ms, kNow - kOneDay);
  EXPECT_EQ(ctx->subject, "Re: Plan");
  EXPECT_EQ(ctx->to, (std::vector<std::string>{"me@example.com"}));
  EXPECT_EQ(ctx->cc, (std::vector<std::string>{"cy@example.com"}));

  // Answering the first message, only it counts; the title gives the subject.
  auto earlier = p.s.knowledge().writing_context("acct", "c", ask);
  ASSERT_TRUE(earlier) << earlier.error().message();
  ASSERT_EQ(earlier->said.size(), 1u);
  EXPECT_EQ(earlier->said[0].text, "Can you send the plan?");
  EXPECT_EQ(earlier->subject, "Title c");
}

TEST(WritingContext, LongConversationsKeepTheirNewestMessages) {
  Written p;
  for (int i = 0; i < 6; ++i) p.said("c", kNow - 10 + i, "ann@example.com", "me@example.com", std::string(5000, 'a' + i));
  auto ctx = p.s.knowledge().writing_context("acct", "c", std::nullopt);
  ASSERT_TRUE(ctx) << ctx.error().message();
  // Each text is capped at 4000 bytes and an ellipsis; four of them exceed
  // 16000 bytes, so the three newest stay.
  ASSERT_EQ(ctx->said.size(), 3u);
  EXPECT_EQ(ctx->said.back().text, capped(std::string(5000, 'f'), 4000));
  EXPECT_EQ(ctx->said.front().text.front(), 'd');
}

TEST(WritingCandidates, SentFormsAndHits) {
  const std::string plain = candidates(true, false, "", "e.date_ms DESC");
  EXPECT_NE(plain.find("INDEXED BY by_role"), std::string::npos);
  EXPECT_NE(plain.find("INDEXED BY in_scope"), std::string::npos);
  const std::string both = candidates(true, true, "", "hit.rank");
  EXPECT_NE(both.find("hit CROSS JOIN entries e"), std::string::npos);
  EXPECT_NE(both.find("b.role='sent'"), std::string::npos);
  EXPECT_EQ(both.find("json_each(?3)"), std::string::npos);
  EXPECT_NE(candidates(false, false, "", "1").find("json_each(?3)"), std::string::npos);
}

TEST(WritingExamples, OwnMailToTheRecipientsFirst) {
  Written p;
  const std::string long_text = "Thanks for the numbers, I will look at them tonight.";
  p.said("s1", kNow - 5 * kOneDay, "me@example.com", "bo@example.com", long_text + " Bo", {"acct:sent"});
  p.said("s2", kNow - 4 * kOneDay, "me@example.com", "cy@example.com", long_text + " Cy", {"acct:sent"});
  p.said("s3", kNow - 3 * kOneDay, "me@example.com", "cy@example.com", "Too short.", {"acct:sent"});
  p.said("s4", kNow - 2 * kOneDay, "me@example.com", "cy@example.com", long_text, {"acct:sent", "acct:trash"});
  p.said("s5", kNow - kOneDay, "ann@example.com", "me@example.com", long_text + " from Ann");

  auto none = p.s.knowledge().style_examples("acct", std::nullopt, {"cy@example.com"}, "numbers", 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto one = p.s.knowledge().style_examples("acct", std::nullopt, {"CY@example.com"}, "numbers", 1);
  ASSERT_TRUE(one) << one.error().message();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].address, "cy@example.com");
  EXPECT_EQ((*one)[0].text, long_text + " Cy");
  EXPECT_EQ((*one)[0].subject, "Title s2");

  auto all = p.s.knowledge().style_examples("acct", std::string("s2"), {"cy@example.com"}, "numbers", 5);
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 1u) << "short, trashed, received and left-out mail give no example";
  EXPECT_EQ((*all)[0].address, "bo@example.com");
}

TEST(WritingInvitesReply, OnlyShortQuestionsToThePerson) {
  struct Case {
    std::string_view name;
    std::string from;
    std::string to;
    std::string text;
    std::vector<std::string> boxes;
    bool invites;
  };
  const std::vector<Case> cases = {
      {"a question to me", "ann@example.com", "me@example.com", "Are you free on Friday?", {"acct:inbox"}, true},
      {"no question", "ann@example.com", "me@example.com", "See you on Friday.", {"acct:inbox"}, false},
      {"from me", "me@example.com", "ann@example.com", "Are you free?", {"acct:inbox"}, false},
      {"not to me", "ann@example.com", "team@example.com", "Are you free?", {"acct:inbox"}, false},
      {"in junk", "ann@example.com", "me@example.com", "Are you free?", {"acct:junk"}, false},
      {"the question only quoted", "ann@example.com", "me@example.com", "Fine.\nOn Mon, Bo wrote:\n> Free?",
       {"acct:inbox"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Written p;
    const std::string id = p.said("c", kNow, c.from, c.to, c.text, c.boxes);
    auto got = p.s.knowledge().invites_reply("acct", "c");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->has_value(), c.invites);
    if (*got) {
      EXPECT_EQ(**got, id);
    }
  }
  Written p;
  const std::string id = p.said("c", kNow, "ann@example.com", "me@example.com", "Are you free?");
  p.run("INSERT INTO mail_signals(a,entry,bits) VALUES('acct','" + id + "',4)");
  auto signalled = p.s.knowledge().invites_reply("acct", "c");
  ASSERT_TRUE(signalled) << signalled.error().message();
  EXPECT_FALSE(signalled->has_value());
}

}  // namespace
}  // namespace writing_rows_test
}  // namespace orvel_store
