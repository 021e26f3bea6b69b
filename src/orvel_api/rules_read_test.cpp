// The plain-English rule reader over a table of sentences, and the word
// operations it is built from.

#include "orvel_api/rules_read.hpp"

#include <gtest/gtest.h>

namespace orvel_api::rules {
namespace rules_read_test {

using C = Condition;
using A = Action;

TEST(RulesRead, SentencesReadAsTheirConditionsActionsAndLeftovers) {
  struct Case {
    std::string sentence;
    std::vector<Condition> when;
    std::vector<Action> then;
    std::vector<std::string> unread;
  };
  const std::string address = "boss@work.example";
  const std::vector<Case> cases = {
      {"When a newsletter arrives, archive it", {C::Kind{MailKind::Newsletter}}, {A::Done{}}, {}},
      {"If from " + address + " then star it and mark as read", {C::From{address}}, {A::Star{}, A::Read{}}, {}},
      {"Newsletters -> archive", {C::Kind{MailKind::Newsletter}}, {A::Done{}}, {}},
      {"If newsletter THEN archive", {C::Kind{MailKind::Newsletter}}, {A::Done{}}, {}},
      {"Newsletters \u2192 archive", {C::Kind{MailKind::Newsletter}}, {A::Done{}}, {}},
      {"Subject: invoice", {}, {}, {"Subject: invoice"}},
      {"When subject: Invoice, label as Bills", {C::Subject{"Invoice"}}, {A::Label{"Bills"}}, {}},
      {"When subject is \u201cWeekly report\u201d, star it", {C::Subject{"Weekly report"}}, {A::Star{}}, {}},
      {"Move receipts to Finance", {C::Kind{MailKind::Receipt}}, {A::Label{"Finance"}}, {}},
      {"Mark newsletters as read", {C::Kind{MailKind::Newsletter}}, {A::Read{}}, {}},
      {"Mark all newsletters read", {C::Kind{MailKind::Newsletter}}, {A::Read{}}, {"all"}},
      {"Snooze promotions until Monday", {C::Kind{MailKind::Promotion}}, {A::Remind{"Monday"}}, {}},
      {"Snooze deals for 2 days", {C::Kind{MailKind::Promotion}}, {A::Remind{"in 2 days"}}, {}},
      {"Snooze newsletters for a week", {C::Kind{MailKind::Newsletter}}, {}, {"snooze for a week"}},
      {"Remind me about invoices tomorrow", {C::Words{"invoice"}}, {A::Remind{"tomorrow"}}, {}},
      {"Remind me tomorrow", {}, {}, {"Remind me tomorrow"}},
      {"Remind me about the invoice next Friday", {C::Words{"invoice"}}, {A::Remind{"next Friday"}}, {}},
      {"Remind me about the invoice Next Friday", {C::Words{"invoice"}}, {A::Remind{"Friday"}}, {"Next"}},
      {"If a newsletter or a digest arrives, archive it", {C::Kind{MailKind::Newsletter}}, {A::Done{}}, {"or"}},
      {"Whenever something mentions refund or return, flag it", {C::Words{"refund"}}, {A::Star{}}, {"or return"}},
      {"Delete spam", {}, {}, {"Delete spam"}},
      {"When mail from a person with an attachment arrives, star it",
       {C::Kind{MailKind::Person}, C::Attachment{}},
       {A::Star{}},
       {}},
      {"Whenever a message is sent to " + address + ", label it with Boss", {C::To{address}}, {A::Label{"Boss"}}, {}},
      {"Whenever a message is sent to Boss, label it with Boss", {}, {A::Label{"Boss"}}, {"sent to Boss"}},
      {"When mail comes in from Billing Team about the trip, remind me tomorrow at 9",
       {C::From{"Billing Team"}, C::Words{"the trip"}},
       {A::Remind{"tomorrow at 9"}},
       {}},
      {"If it's a promo from a list, skip the inbox", {C::Kind{MailKind::Promotion}, C::List{}}, {A::Done{}}, {}},
      {"When I get mail with invoice in the subject, tag it as Bills", {C::Subject{"invoice"}}, {A::Label{"Bills"}}, {}},
      {"For shipping updates, file under Orders & mark as read",
       {C::Kind{MailKind::Delivery}},
       {A::Label{"Orders"}, A::Read{}},
       {}},
      {"Newsletters: label as Bills and Receipts", {C::Kind{MailKind::Newsletter}}, {A::Label{"Bills"}}, {"Receipts"}},
      {"Promotions: move to", {C::Kind{MailKind::Promotion}}, {}, {"move to"}},
      {"When", {}, {}, {}},
      {"then archive", {}, {A::Done{}}, {}},
      {"Archive it", {}, {A::Done{}}, {}},
      {"   ", {}, {}, {}},
      {"  When   a\tnewsletter\n arrives ,  get it out of the inbox", {C::Kind{MailKind::Newsletter}}, {A::Done{}}, {}},
      {"When a delivery update arrives, archive it and archive it", {C::Kind{MailKind::Delivery}}, {A::Done{}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sentence);
    const Reading got = read(c.sentence);
    EXPECT_EQ(got.when, c.when);
    EXPECT_EQ(got.then, c.then);
    EXPECT_EQ(got.unread, c.unread);
    EXPECT_EQ(read(c.sentence), got);
  }
}

TEST(RulesRead, SplitsVerbsAndGroups) {
  struct Case {
    std::string sentence;
    std::vector<Condition> when;
    std::vector<Action> then;
    std::vector<std::string> unread;
  };
  const std::vector<Case> cases = {
      // A colon after "subject" does not split, also with a space before it.
      {"When subject : invoice, star", {C::Subject{"invoice"}}, {A::Star{}}, {}},
      {"When mysubject: x, star", {}, {A::Star{}}, {"mysubject", "x"}},
      {"When a newsletter arrives then archive it", {C::Kind{MailKind::Newsletter}}, {A::Done{}}, {}},
      {"When the thenewsletter arrives, star", {}, {A::Star{}}, {"thenewsletter"}},
      {"Newsletters; archive", {C::Kind{MailKind::Newsletter}}, {A::Done{}}, {}},
      {"Label newsletters as News", {C::Kind{MailKind::Newsletter}}, {A::Label{"News"}}, {}},
      {"Put it in Receipts", {}, {A::Label{"Receipts"}}, {}},
      {"Tag as Work", {}, {A::Label{"Work"}}, {}},
      {"Star mail from boss@work.example.", {C::From{"boss@work.example"}}, {A::Star{}}, {}},
      {"Snooze it to Friday", {}, {A::Remind{"Friday"}}, {}},
      {"Snooze for a week", {}, {}, {"Snooze for a week"}},
      {R"(When from "Acme Billing" arrives, star it)", {C::From{"Acme Billing"}}, {A::Star{}}, {}},
      {"When marketing emails arrive, label it as Ads", {C::Kind{MailKind::Promotion}}, {A::Label{"Ads"}}, {}},
      {"When from Ann and from Ann, mark it as done", {C::From{"Ann"}}, {A::Done{}}, {}},
      {"If from Ann Lee Smith Jones, star", {C::From{"Ann Lee Smith"}}, {A::Star{}}, {"Jones"}},
      {"When mail with attachments lands, also star it and then shred it",
       {C::Attachment{}},
       {A::Star{}},
       {"shred it"}},
      {"When an alert comes in, remind me about it tomorrow", {C::Kind{MailKind::Notification}},
       {A::Remind{"tomorrow"}}, {}},
      {"When a digest arrives, mark read, star this, flag them", {C::Kind{MailKind::Newsletter}},
       {A::Read{}, A::Star{}}, {}},
      {"When a digest arrives, snooze it for 3 days", {C::Kind{MailKind::Newsletter}}, {A::Remind{"in 3 days"}}, {}},
      {"When a digest arrives, snooze until", {C::Kind{MailKind::Newsletter}}, {}, {"snooze until"}},
      // Full lower-casing: a dotted capital I is no plain "i".
      {"\u0130f a newsletter arrives, archive it", {C::Kind{MailKind::Newsletter}}, {A::Done{}}, {"\u0130f"}},
      {"When \u2018this\u2019 arrives,\u00a0archive", {}, {A::Done{}}, {"'this'"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sentence);
    const Reading got = read(c.sentence);
    EXPECT_EQ(got.when, c.when);
    EXPECT_EQ(got.then, c.then);
    EXPECT_EQ(got.unread, c.unread);
  }
}

TEST(RulesRead, LongSentencesReadWhole) {
  // Many distinct conditions and actions, and many openers with nothing to
  // close them: each is read or left unread once.
  std::string sentence = "When";
  for (int i = 0; i < 2000; ++i) sentence += " from s" + std::to_string(i) + "@x.example with";
  sentence += ",";
  for (int i = 0; i < 2000; ++i) sentence += " label L" + std::to_string(i) + " &";
  const Reading got = read(sentence);
  ASSERT_EQ(got.when.size(), 2000u);
  EXPECT_EQ(got.when.back(), Condition(C::From{"s1999@x.example"}));
  ASSERT_EQ(got.then.size(), 2000u);
  EXPECT_EQ(got.then.back(), Action(A::Label{"L1999"}));
  EXPECT_EQ(got.unread.size(), 2000u);
  std::string colons = "Newsletters";
  for (int i = 0; i < 20000; ++i) colons += " subject:";
  EXPECT_EQ(read(colons).unread, std::vector<std::string>{colons});
}

TEST(RulesRead, WordOperations) {
  using namespace words;
  EXPECT_EQ(bare("(Receipts),"), "Receipts");
  EXPECT_EQ(bare("o'clock"), "o'clock");
  EXPECT_EQ(bare("..."), "");
  EXPECT_EQ(compared("\u0130F,"), "i\u0307f");
  EXPECT_EQ(compared("\u00c9T\u00c9"), "\u00e9t\u00e9");
  EXPECT_EQ(clean("  \"Weekly report\".  "), "Weekly report");
  EXPECT_EQ(clean("done!?\","), "done");
  EXPECT_EQ(clean("@shop"), "@shop");
  EXPECT_EQ(clean("#general,"), "#general");

  struct Cut {
    Words words;
    std::string value;
    std::size_t used;
  };
  const std::vector<Cut> cuts = {
      {{"\"Weekly", "report\"", "from"}, "Weekly report", 2},
      {{"\"Weekly", "report", "from"}, "Weekly report from", 3},
      {{"invoice", "or", "receipt"}, "invoice", 1},
      {{"about", "taxes"}, "", 0},
      {{}, "", 0},
  };
  for (const auto& c : cuts) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(value_to_stop(c.words), std::pair(c.value, c.used));
  }
  EXPECT_EQ(value_rest({"\"Big\"", "Deals"}), "Big");
  EXPECT_EQ(value_rest({"\"\"", "Deals"}), " Deals");
  EXPECT_FALSE(starts({"mailing"}, 0, {"mailing", "list"}));
  EXPECT_TRUE(is_phrase(split("get it out of the inbox"), "get it out of my|the inbox"));
  EXPECT_FALSE(is_phrase(split("get it out of the inbox now"), "get it out of my|the inbox"));
  EXPECT_FALSE(is_phrase(split("get it out of the"), "get it out of my|the inbox"));
  EXPECT_FALSE(is_span({"two", "days"}));
  EXPECT_TRUE(is_span({"3", "Days,"}));

  struct Read {
    std::string text;
    std::optional<Condition> want;
    std::size_t used;
  };
  const std::vector<Read> subjects = {
      {"Subject: Weekly report", C::Subject{"Weekly report"}, 3},
      {"subject is invoice or bill", C::Subject{"invoice"}, 3},
      {"subject invoice", std::nullopt, 0},
      {"with quarterly report in the subject", C::Subject{"quarterly report"}, 6},
      {"titled \"Team lunch\"", C::Subject{"Team lunch"}, 3},
      {"with in the subject", std::nullopt, 0},
  };
  for (const auto& c : subjects) {
    SCOPED_TRACE(c.text);
    auto got = subject_at(split(c.text), 0);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, std::pair(*c.want, c.used));
    }
  }
  auto mentioning = words_at(split("mentioning refund or return"), 0);
  ASSERT_TRUE(mentioning);
  EXPECT_EQ(*mentioning, std::pair(Condition(C::Words{"refund"}), std::size_t{2}));
  EXPECT_FALSE(words_at(split("about to"), 0));
}

}  // namespace rules_read_test
}  // namespace orvel_api::rules
