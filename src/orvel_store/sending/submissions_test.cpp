#include <gtest/gtest.h>

#include "orvel_api/mail_outgoing.hpp"
#include "orvel_mail/compose.hpp"
#include "orvel_store/sending/outbox.hpp"
#include "orvel_store/sending/submissions.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_store {
namespace submissions_test {

using orvel_mail::Draft;
using testing::StartedProfile;

constexpr std::string_view kRows = R"sql(
INSERT INTO accounts VALUES('a','Work','imap','Me','me@work.example',0.1,'folders',1);
INSERT INTO accounts VALUES('b','Home','imap','Me','me@home.example',0.1,'folders',1);
)sql";

Draft stored_new(StartedProfile& p, std::string_view account = "a") {
  auto d = orvel_mail::make_draft(account, {"me@work.example"}, orvel_mail::Mode::New, std::nullopt);
  EXPECT_TRUE(d);
  d->fields.to = {"ann@x.example"};
  auto r = p.s.outbox().save_new_draft(*d);
  EXPECT_TRUE(r) << r.error().message();
  return *d;
}

submissions::Hold hold_of(const Draft& d, std::int64_t due) {
  return submissions::Hold{.due_ms = due,
                           .mid = "<" + d.id + "@work.example>",
                           .raw = {},
                           .envelope = R"(["ann@x.example"])",
                           .sender = "me@work.example",
                           .name = "Me"};
}

std::int64_t held(StartedProfile& p, std::string_view account = "a", std::int64_t due = 20'000) {
  const Draft d = stored_new(p, account);
  auto o = p.s.outbox().hold_submission(d, hold_of(d, due));
  EXPECT_TRUE(o) << o.error().message();
  return o ? o->id : 0;
}

TEST(Submissions, HoldingTakesTheDraftAtItsRevisionOnly) {
  StartedProfile p(kRows);
  Draft d = stored_new(p);
  Draft old = d;
  old.revision = 0;
  auto stale = p.s.outbox().hold_submission(old, hold_of(old, 20'000));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "stale draft");
  EXPECT_EQ(p.count("SELECT count(*) FROM compose_draft"), 1);
  EXPECT_EQ(p.count("SELECT count(*) FROM submission"), 0);

  auto o = p.s.outbox().hold_submission(d, hold_of(d, 20'000));
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->state, "held");
  EXPECT_EQ(o->due_ms, 20'000);
  EXPECT_EQ(o->account, "a");
  EXPECT_EQ(o->filing, "none");
  EXPECT_EQ(o->draft.draft, d);
  EXPECT_EQ(p.count("SELECT count(*) FROM compose_draft"), 0);
  auto again = p.s.outbox().outgoing(o->id);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *o);
  EXPECT_TRUE(p.s.outbox().draft_gone_out(d.id).value_or(false));
}

TEST(Submissions, UndoRestoresTheDraftWhileHeldOrScheduled) {
  struct Case {
    std::string_view state;
    bool relayed;
    bool restored;
  };
  const Case cases[] = {
      {"held", false, true},       {"scheduled", false, true}, {"submitting", false, false},
      {"accepted", false, false},  {"canceled", false, false}, {"held", true, false},
  };
  for (const auto& c : cases) {
    StartedProfile p(kRows);
    const Draft d = stored_new(p);
    auto o = p.s.outbox().hold_submission(d, hold_of(d, 20'000));
    ASSERT_TRUE(o);
    p.run("UPDATE submission SET state='" + std::string(c.state) + "'");
    if (c.relayed) p.run("INSERT INTO relay_origin VALUES('" + o->mid + "','a','phone',NULL,NULL)");
    auto undone = p.s.outbox().undo_send(o->id, 1);
    EXPECT_EQ(bool(undone), c.restored) << c.state;
    if (undone) {
      EXPECT_EQ(*undone, d);
      EXPECT_EQ(p.text("SELECT state FROM submission"), "canceled");
      EXPECT_EQ(p.s.outbox().draft(d.id).value_or(Draft{}), d);
    } else {
      EXPECT_EQ(undone.error().message(), "hold ended") << c.state;
      EXPECT_EQ(p.text("SELECT state FROM submission"), c.state);
      EXPECT_EQ(p.count("SELECT count(*) FROM compose_draft"), 0);
    }
  }
}

TEST(Submissions, DiscardingAHeldSendMovesItOnce) {
  StartedProfile p(kRows);
  const std::int64_t id = held(p);
  p.run("INSERT INTO draft_cleanup VALUES('a','e1',5,(SELECT max(id) FROM submission))");
  EXPECT_EQ(p.s.outbox().discard_held_send(id).value_or(false), true);
  EXPECT_EQ(p.count("SELECT count(*) FROM draft_cleanup"), 0);
  EXPECT_EQ(p.s.outbox().discard_held_send(id).value_or(true), false);
  EXPECT_EQ(p.text("SELECT state FROM submission"), "canceled");
  EXPECT_EQ(p.count("SELECT count(*) FROM compose_draft"), 0);
}

TEST(Submissions, SendAnywayOnlyForMaybeSentElsewhere) {
  struct Case {
    std::string_view state;
    std::string_view failure;
    bool moved;
  };
  const Case cases[] = {
      {"rejected", R"({"MaybeSentElsewhere":{"entry":null}})", true},
      {"rejected", R"("RecipientRefused")", false},
      {"held", R"({"MaybeSentElsewhere":{"entry":null}})", false},
  };
  for (const auto& c : cases) {
    StartedProfile p(kRows);
    const std::int64_t id = held(p);
    p.run("UPDATE submission SET state='" + std::string(c.state) + "',failure='" + std::string(c.failure) + "'");
    auto r = p.s.outbox().send_anyway(id, 777);
    EXPECT_EQ(bool(r), c.moved) << c.failure;
    if (r) {
      EXPECT_EQ(p.text("SELECT json_array(state,due,failure IS NULL,anyway) FROM submission"), R"(["held",777,1,1])");
    } else {
      EXPECT_EQ(r.error().message(), "not waiting for send anyway");
    }
  }
}

TEST(Submissions, SchedulingAndReleasing) {
  StartedProfile p(kRows);
  // Scheduling and releasing publish the list's read model.
  ASSERT_TRUE(p.s.enable_projection(0));
  const std::int64_t first = held(p);
  const std::int64_t second = held(p);
  ASSERT_TRUE(p.s.outbox().schedule_submission(first, 50'000));
  ASSERT_TRUE(p.s.outbox().schedule_submission(second, 90'000));
  ASSERT_TRUE(p.s.outbox().schedule_submission(second, 80'000));  // a scheduled one moves again
  EXPECT_EQ(p.s.outbox().outgoing(second)->due_ms, 80'000);
  EXPECT_EQ(p.s.outbox().outgoing(second)->scheduled_ms, 80'000);
  p.run("UPDATE submission SET state='accepted' WHERE id=" + std::to_string(second));
  auto refused = p.s.outbox().schedule_submission(second, 90'000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "not waiting to be sent");

  EXPECT_TRUE(p.s.outbox().scheduled_due(49'999)->empty());
  auto due = p.s.outbox().scheduled_due(60'000);
  ASSERT_TRUE(due);
  EXPECT_EQ(*due, std::vector<std::int64_t>{first});
  auto released = p.s.outbox().release_scheduled(first, 60'000);
  ASSERT_TRUE(released);
  EXPECT_TRUE(*released);
  auto o = p.s.outbox().outgoing(first);
  EXPECT_EQ(o->state, "held");
  EXPECT_EQ(o->due_ms, 60'000);
  EXPECT_EQ(o->released_ms, 60'000);
}

TEST(Submissions, TheQueueKeepsLiveOnesAndTheNewest128) {
  StartedProfile p(kRows);
  // 300 sent messages, the oldest two still live, and one of another account.
  for (int i = 0; i < 300; ++i) {
    p.run("INSERT INTO submission(a,state,due,mid,draft,raw,envelope,sender,name,reply) VALUES('a','" +
          std::string(i < 2 ? "uncertain" : "accepted") + "',0,'<" + std::to_string(i) +
          "@x>','{}',x'','[]','me','Me',0)");
  }
  held(p, "b");
  // The rows here have no readable draft; the stored draft of a real one is read.
  p.run("UPDATE submission SET draft=(SELECT draft FROM submission WHERE a='b')");
  auto list = p.s.outbox().outgoing_list("a");
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 130u);
  EXPECT_EQ(list->front().id, 300);
  EXPECT_EQ((*list)[127].id, 173);
  EXPECT_EQ((*list)[128].id, 2);
  EXPECT_EQ(list->back().id, 1);
  EXPECT_EQ(p.s.outbox().outgoing_list("b")->size(), 1u);
  EXPECT_TRUE(p.s.outbox().outgoing_list("nobody")->empty());
  EXPECT_TRUE(is_no_row(p.s.outbox().outgoing(999).error()));
}

}  // namespace submissions_test
}  // namespace orvel_store
