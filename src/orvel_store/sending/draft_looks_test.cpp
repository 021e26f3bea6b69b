// What the store remembers of the server drafts that a local draft continues
// and a held send is to clean up: the look of each (subject, To addresses,
// date, Message-ID), kept with the continuation and with the submission.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_core/json/json.hpp"
#include "orvel_mail/compose.hpp"
#include "orvel_store/sending/deliveries.hpp"
#include "orvel_store/sending/outbox.hpp"
#include "orvel_store/submission.hpp"
#include "orvel_store/sending/submissions.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_store {
namespace draft_looks_test {

using submission::Look;
using testing::StartedProfile;

// Server drafts of account "a": s1 with compose headers and two To people
// (one in capitals, one without an address), s2 with a blank Message-ID,
// s3 without compose headers.
constexpr std::string_view kRows = R"sql(
INSERT INTO accounts VALUES('a','Work','imap','Me','me@work.example',0.1,'folders',1);
INSERT INTO collections VALUES('a','a:drafts','Drafts','drafts');
INSERT INTO conversations VALUES('a','c1','Plans',1000,'p',0);
INSERT INTO entries(a,id,conversation,author,endpoint,date_ms,preview,unread,starred)
  VALUES('a','s1','c1','Me','me@work.example',1700000000000,'p',0,0),
        ('a','s2','c1','Me','me@work.example',1700000001000,'p',0,0),
        ('a','s3','c1','Me','me@work.example',1700000002000,'p',0,0);
INSERT INTO memberships VALUES('a','s1','a:drafts'),('a','s2','a:drafts'),('a','s3','a:drafts');
INSERT INTO recipients VALUES('a','s1','to',1,'Bob','Bob@X.example'),('a','s1','to',0,'Ann','ann@x.example'),
  ('a','s1','cc',2,'Cat','cat@x.example'),('a','s1','to',3,'Nobody',NULL);
INSERT INTO compose_headers(a,entry,mid,refs,reply_to,subject) VALUES('a','s1','<s1@work.example>','[]','[]','Plans'),
  ('a','s2','  ','[]','[]','Later');
)sql";

const Look kS1{"Plans", {"ann@x.example", "bob@x.example"}, 1700000000000, "<s1@work.example>"};
const Look kS2{"Later", {}, 1700000001000, std::nullopt};
const Look kS3{"", {}, 1700000002000, std::nullopt};

TEST(DraftLooks, TheLookOfAStoredMessage) {
  StartedProfile p(kRows);
  struct Case {
    std::string entry;
    std::optional<Look> want;
  };
  const std::vector<Case> cases = {{"s1", kS1}, {"s2", kS2}, {"s3", kS3}, {"gone", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto got = submission::entry_look(p.c, "a", c.entry);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(DraftLooks, AContinuationKeepsTheLookOfTheServerDraft) {
  StartedProfile p(kRows);
  ASSERT_TRUE(p.s.outbox().link_continuation("d1", "a", "s1"));
  EXPECT_EQ(p.text("SELECT look FROM draft_continues WHERE id='d1'"),
            R"(["Plans",["ann@x.example","bob@x.example"],1700000000000,"<s1@work.example>"])");
  auto mid = p.s.outbox().continued_mid("d1");
  ASSERT_TRUE(mid);
  EXPECT_EQ(*mid, std::optional<std::string>("<s1@work.example>"));
  auto look = p.s.outbox().continued_look("d1");
  ASSERT_TRUE(look);
  ASSERT_TRUE(*look);
  EXPECT_EQ((*look)->subject, "Plans");
  // A server draft that is not stored leaves no look.
  ASSERT_TRUE(p.s.outbox().link_continuation("d2", "a", "gone"));
  EXPECT_EQ(p.count("SELECT look IS NULL FROM draft_continues WHERE id='d2'"), 1);
}

// A held draft that continues `entry` (when given): the submission's id.
std::int64_t hold_continuing(StartedProfile& p, std::optional<std::string> entry, std::string mid) {
  auto d = orvel_mail::make_draft("a", {"me@work.example"}, orvel_mail::Mode::New, std::nullopt);
  EXPECT_TRUE(d);
  d->fields.to = {"ann@x.example"};
  d->fields.subject = "Plans";
  EXPECT_TRUE(p.s.outbox().save_new_draft(*d));
  if (entry) {
    EXPECT_TRUE(p.s.outbox().link_continuation(d->id, "a", *entry));
  }
  const submissions::Hold hold{.due_ms = 0,
                               .mid = std::move(mid),
                               .raw = "Subject: Plans\r\n\r\nHi\r\n",
                               .envelope = R"(["ann@x.example"])",
                               .sender = "me@work.example",
                               .name = "Me"};
  auto o = p.s.outbox().hold_submission(*d, hold);
  EXPECT_TRUE(o) << o.error().message();
  return o ? o->id : 0;
}

TEST(DraftLooks, AHeldSendKeepsTheLooksOfTheServerDraftsItCleansUp) {
  StartedProfile p(kRows);
  const std::int64_t id = hold_continuing(p, "s1", "<sent-1@work.example>");
  const std::string where = " FROM submission WHERE id=" + std::to_string(id);
  EXPECT_EQ(p.text("SELECT copies" + where),
            R"([["Plans",["ann@x.example","bob@x.example"],1700000000000,"<s1@work.example>"]])");
  auto looks = submission::copy_looks(p.c, id);
  ASSERT_TRUE(looks);
  EXPECT_EQ(*looks, std::vector<Look>{kS1});
  // The server draft's Message-ID is what a copy sent from elsewhere is found by.
  auto copies = p.s.outbox().submission_copies(id);
  ASSERT_TRUE(copies) << copies.error().message();
  EXPECT_EQ(copies->cleanup, std::vector<std::string>{"s1"});
  EXPECT_EQ(copies->mids, std::vector<std::string>{"<s1@work.example>"});
  EXPECT_TRUE(copies->looks.empty());
}

TEST(DraftLooks, ACopyWithoutAMessageIdIsFoundByItsLook) {
  StartedProfile p(kRows);
  const std::int64_t id = hold_continuing(p, "s3", "<sent-3@work.example>");
  auto copies = p.s.outbox().submission_copies(id);
  ASSERT_TRUE(copies) << copies.error().message();
  ASSERT_EQ(copies->looks.size(), 1u);
  EXPECT_EQ(copies->looks[0].subject, "");
  EXPECT_EQ(copies->looks[0].sent_ms, 1700000002000);
  EXPECT_TRUE(copies->mids.empty());
}

TEST(DraftLooks, TheContinuedLookIsKeptWhenTheServerDraftIsNoLongerStored) {
  StartedProfile p(kRows);
  auto d = orvel_mail::make_draft("a", {"me@work.example"}, orvel_mail::Mode::New, std::nullopt);
  ASSERT_TRUE(d);
  ASSERT_TRUE(p.s.outbox().save_new_draft(*d));
  ASSERT_TRUE(p.s.outbox().link_continuation(d->id, "a", "s1"));
  // The server draft leaves the store (deleted elsewhere) before the send.
  p.run("DELETE FROM entries WHERE a='a' AND id='s1'");
  const submissions::Hold hold{.due_ms = 0,
                               .mid = "<sent-2@work.example>",
                               .raw = "Subject: Plans\r\n\r\nHi\r\n",
                               .envelope = R"(["ann@x.example"])",
                               .sender = "me@work.example",
                               .name = "Me"};
  auto o = p.s.outbox().hold_submission(*d, hold);
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(p.text("SELECT copies FROM submission WHERE id=" + std::to_string(o->id)),
            R"([["Plans",["ann@x.example","bob@x.example"],1700000000000,"<s1@work.example>"]])");
}

TEST(DraftLooks, AHeldSendThatContinuesNothingKeepsNoLooks) {
  StartedProfile p(kRows);
  const std::int64_t id = hold_continuing(p, std::nullopt, "<sent-4@work.example>");
  EXPECT_EQ(p.count("SELECT copies IS NULL FROM submission WHERE id=" + std::to_string(id)), 1);
}

}  // namespace draft_looks_test
}  // namespace orvel_store
