#include <gtest/gtest.h>

#include "orvel_api/list_outcome.hpp"
#include "orvel_api/mail_action.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_store/projection/projection_testing.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_store/store.hpp"
#include "orvel_store/testing.hpp"
#include "orvel_store/writeback/write_back.hpp"

namespace orvel_store::write_undo_test {
namespace {

using orvel_api::mail::MailAction;
using testing::add_conversation;
using testing::add_message;
using testing::exec;
using testing::kT;
using testing::rows;
using testing::TempDir;

constexpr std::int64_t kDayMs = 86'400'000;

// c2's m3 is starred.
Store google_mailbox(const TempDir& tmp) { return testing::google_mailbox(tmp, true); }

std::int64_t queued(Store& s, std::string_view conversation, const std::vector<std::string>& entries,
                    MailAction action, std::int64_t at = kT) {
  auto r = s.write_back().queue_mail("acct", conversation, entries, action, at);
  EXPECT_TRUE(r && *r) << (r ? "nothing queued" : r.error().message());
  return r && *r ? **r : -1;
}

// The jobs of a group: verb, state, inverse, wait_for, reason and patches.
std::vector<std::string> jobs_of(Store& s, std::int64_t group) {
  return rows(s,
              "SELECT j.verb,j.state,coalesce(j.inverse,'-'),coalesce(j.wait_for,'-'),coalesce(j.reason,'-'),"
              "coalesce((SELECT group_concat(field||':'||before_value||desired,',') FROM (SELECT * FROM "
              "write_patch p WHERE p.j=j.j ORDER BY field)),'-') FROM write_job j WHERE op=" +
                  std::to_string(group) + " ORDER BY j.j");
}

std::string error_text(const Error& e) { return e.message(); }

TEST(Receipt, ReadsTheGroupsJobsAndRefusesAnUnknownOne) {
  TempDir tmp;
  Store s = google_mailbox(tmp);
  const auto g = queued(s, "c1", {"m1"}, MailAction(MailAction::Read{true}));
  exec(s, "UPDATE write_job SET state='rejected',reason='rejected:quota' WHERE op=" + std::to_string(g));
  auto jobs = s.write_back().receipt(g);
  ASSERT_TRUE(jobs) << jobs.error().message();
  ASSERT_EQ(jobs->size(), 1u);
  const auto& job = jobs->front();
  EXPECT_EQ(job.op, g);
  EXPECT_EQ(job.a, "acct");
  EXPECT_EQ(job.entry, "m1");
  EXPECT_EQ(job.thread, "c1");
  EXPECT_EQ(job.state, "rejected");
  EXPECT_EQ(job.reason, orvel_api::mail::ActionFailure::ServerRejected);
  EXPECT_EQ(job.detail, std::optional<std::string>("quota"));
  EXPECT_EQ(job.patches, (std::vector<std::tuple<std::string, bool, bool>>{{"unread", true, false}}));
  for (std::int64_t unknown : {g + 1, std::int64_t{-1}}) {
    auto none = s.write_back().receipt(unknown);
    ASSERT_FALSE(none);
    EXPECT_EQ(error_text(none.error()), "unknown receipt");
  }
}

TEST(UndoMail, EachJobStateIsCanceledCompensatedOrRefused) {
  struct Case {
    const char* name;
    std::string state;
    bool provider_wrote;  // the message shows the job's change
    std::string answer;   // "none", "new" or the refusal
    std::vector<std::string> compensation;
    std::string original_after;  // the undone job's state afterwards
  };
  const std::vector<Case> cases = {
      {"still queued", "queued", false, "none", {}, "canceled"},
      {"accepted by the provider", "accepted", false, "new", {"flag queued J - - unread:01"}, "accepted"},
      {"applied", "applied", true, "new", {"flag queued J - - unread:01"}, "applied"},
      {"applied, then changed elsewhere", "applied", false, "new", {"flag conflict J - undo -"}, "applied"},
      {"handed to the provider", "handed", false, "new", {"flag waiting J J - unread:01"}, "handed"},
      {"uncertain", "uncertain", false, "new", {"flag waiting J J - unread:01"}, "uncertain"},
      {"already refused", "rejected", false, "none", {}, "rejected"},
      {"waiting for another write", "waiting", false, "cannot undo dependent action", {}, "waiting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Store s = google_mailbox(tmp);
    const auto g = queued(s, "c1", {"m1"}, MailAction(MailAction::Read{true}));
    const auto j = *s.connection().query_one<std::int64_t>("SELECT j FROM write_job");
    exec(s, "UPDATE write_job SET state='" + c.state + "'");
    if (c.provider_wrote) exec(s, "UPDATE entries SET unread=0 WHERE id='m1'");
    auto r = s.write_back().undo_mail(g, kT + 1000);
    if (c.answer == "none" || c.answer == "new") {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->has_value(), c.answer == "new");
      EXPECT_EQ(*s.connection().query_one<std::int64_t>("SELECT undone FROM write_group WHERE id=?1", g), 1);
      std::vector<std::string> want;
      for (auto line : c.compensation) {
        for (auto at = line.find(" J"); at != std::string::npos; at = line.find(" J"))
          line.replace(at, 2, " " + std::to_string(j));
        want.push_back(line);
      }
      EXPECT_EQ(r->has_value() ? jobs_of(s, **r) : std::vector<std::string>{}, want);
      EXPECT_EQ(*s.connection().query_one<std::int64_t>("SELECT count(*) FROM write_group"), r->has_value() ? 2 : 1);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(error_text(r.error()), c.answer);
      EXPECT_EQ(*s.connection().query_one<std::int64_t>("SELECT undone FROM write_group WHERE id=?1", g), 0);
      EXPECT_EQ(*s.connection().query_one<std::int64_t>("SELECT count(*) FROM write_group"), 1);
    }
    EXPECT_EQ(*s.connection().query_one<std::string>("SELECT state FROM write_job WHERE j=?1", j),
              c.original_after);
  }
}

TEST(UndoMail, RefusesTwiceLateAndCompensations) {
  TempDir tmp;
  Store s = google_mailbox(tmp);
  const auto late = queued(s, "c1", {"m1"}, MailAction(MailAction::Read{true}), kT);
  const auto just = queued(s, "c2", {"m3"}, MailAction(MailAction::Star{false}), kT + 1);
  exec(s, "UPDATE write_job SET state='accepted'");
  auto too_late = s.write_back().undo_mail(late, kT + kDayMs + 1);
  ASSERT_FALSE(too_late);
  EXPECT_EQ(error_text(too_late.error()), "expired or already undone");
  auto in_time = s.write_back().undo_mail(just, kT + 1 + kDayMs);
  ASSERT_TRUE(in_time && *in_time);
  auto again = s.write_back().undo_mail(just, kT + 2);
  ASSERT_FALSE(again);
  EXPECT_EQ(error_text(again.error()), "expired or already undone");
  const auto before = jobs_of(s, **in_time);
  auto compensation = s.write_back().undo_mail(**in_time, kT + 3);
  ASSERT_FALSE(compensation);
  EXPECT_EQ(error_text(compensation.error()), "cannot undo compensation");
  EXPECT_EQ(jobs_of(s, **in_time), before);
  auto unknown = s.write_back().undo_mail(9999, kT);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(error_text(unknown.error()), "unknown receipt");
}

TEST(UndoMail, AnAppliedTrashComesBackInTwoStepsAndALaterChangeIsAConflict) {
  TempDir tmp;
  Store s = google_mailbox(tmp);
  const auto trash = queued(s, "c2", {"m3"}, MailAction(MailAction::Trash{}));
  exec(s, "UPDATE write_job SET state='accepted'");
  auto back = s.write_back().undo_mail(trash, kT + 5);
  ASSERT_TRUE(back && *back) << (back ? "none" : back.error().message());
  auto lines = jobs_of(s, **back);
  ASSERT_EQ(lines.size(), 2u);
  const auto untrash = *s.connection().query_one<std::int64_t>("SELECT min(j) FROM write_job WHERE op=?1", **back);
  const auto j = *s.connection().query_one<std::int64_t>("SELECT j FROM write_job WHERE op=?1", trash);
  EXPECT_EQ(lines[0], "untrash queued " + std::to_string(j) + " - - box:acct:g:l:INBOX:01");
  EXPECT_EQ(lines[1], "labels waiting " + std::to_string(j) + " " + std::to_string(untrash) +
                          " - box:acct:g:l:TRASH:10");

  // A star the person changed again after it reached the provider.
  const auto star = queued(s, "c1", {"m1"}, MailAction(MailAction::Star{true}), kT + 6);
  exec(s, "UPDATE write_job SET state='applied' WHERE op=" + std::to_string(star) +
              ";UPDATE entries SET starred=1 WHERE id='m1'");
  queued(s, "c1", {"m1"}, MailAction(MailAction::Star{false}), kT + 7);
  auto conflicted = s.write_back().undo_mail(star, kT + 8);
  ASSERT_TRUE(conflicted && *conflicted);
  const auto sj = *s.connection().query_one<std::int64_t>("SELECT j FROM write_job WHERE op=?1", star);
  EXPECT_EQ(jobs_of(s, **conflicted), std::vector<std::string>{"flag conflict " + std::to_string(sj) + " - undo -"});

  // A message gone from the account.
  const auto read = queued(s, "c1", {"m2"}, MailAction(MailAction::Read{false}), kT + 9);
  exec(s, "UPDATE write_job SET state='applied' WHERE op=" + std::to_string(read) +
              ";DELETE FROM entries WHERE id='m2'");
  auto gone = s.write_back().undo_mail(read, kT + 10);
  ASSERT_TRUE(gone && *gone);
  EXPECT_EQ(rows(s, "SELECT state FROM write_job WHERE op=" + std::to_string(**gone)),
            std::vector<std::string>{"gone"});
}

// A provider-accepted move comes back as a move into its source; without a
// patch that put the message back in a mailbox it has no source to go to.
TEST(UndoMail, AMoveWithoutItsSourceCannotBeUndone) {
  struct Case {
    const char* name;
    std::string patches;
    std::string refusal;  // empty: a move back is queued
  };
  const std::vector<Case> cases = {
      {"with its source", "(60,'box:acct:g:l:INBOX',1,0),(60,'box:acct:g:l:SENT',0,1)", ""},
      {"its source lost", "(60,'box:acct:g:l:SENT',0,1)", "missing move source"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Store s = google_mailbox(tmp);
    exec(s, "INSERT INTO write_group(id,a,created) VALUES(50,'acct'," + std::to_string(kT) +
                ");INSERT INTO write_job(j,op,entry,thread,verb,dest,state) VALUES(60,50,'m3','c2','move',"
                "'acct:g:l:SENT','accepted');INSERT INTO write_patch VALUES" + c.patches + ";");
    auto r = s.write_back().undo_mail(50, kT + 1000);
    if (c.refusal.empty()) {
      ASSERT_TRUE(r && *r) << (r ? "nothing queued" : r.error().message());
      EXPECT_EQ(jobs_of(s, **r),
                std::vector<std::string>{"move queued 60 - - box:acct:g:l:INBOX:01,box:acct:g:l:SENT:10"});
      EXPECT_EQ(rows(s, "SELECT dest FROM write_job WHERE op=" + std::to_string(**r)),
                std::vector<std::string>{"acct:g:l:INBOX"});
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(error_text(r.error()), c.refusal);
      EXPECT_EQ(*s.connection().query_one<std::int64_t>("SELECT undone FROM write_group WHERE id=50"), 0);
      EXPECT_EQ(*s.connection().query_one<std::int64_t>("SELECT count(*) FROM write_group"), 1);
    }
  }
}

TEST(UndoRecorded, RecordsRefusalsOrTheCanceledJobsAsFinal) {
  TempDir tmp;
  Store s = google_mailbox(tmp);
  const auto local = queued(s, "c1", {"m1"}, MailAction(MailAction::Read{true}));
  auto canceled = s.write_back().undo_mail(local, kT + 1);
  ASSERT_TRUE(canceled && !*canceled);
  auto satisfied = s.write_back().undo_recorded(local, kT + 1, std::nullopt);
  ASSERT_TRUE(satisfied && *satisfied) << (satisfied ? "none" : satisfied.error().message());
  const auto lj = *s.connection().query_one<std::int64_t>("SELECT j FROM write_job WHERE op=?1", local);
  EXPECT_EQ(jobs_of(s, **satisfied), std::vector<std::string>{"flag satisfied " + std::to_string(lj) + " - - -"});

  const auto sent = queued(s, "c2", {"m3"}, MailAction(MailAction::Star{false}), kT + 2);
  exec(s, "UPDATE write_job SET state='accepted' WHERE op=" + std::to_string(sent));
  auto refused = s.write_back().undo_recorded(sent, kT + 3, "the account can't change mail now");
  ASSERT_TRUE(refused && *refused);
  const auto sj = *s.connection().query_one<std::int64_t>("SELECT j FROM write_job WHERE op=?1", sent);
  EXPECT_EQ(jobs_of(s, **refused),
            std::vector<std::string>{"flag rejected " + std::to_string(sj) +
                                     " - rejected:the account can't change mail now -"});
  // The recorded group is the undone one's account's, and nothing qualifies twice over.
  auto nothing = s.write_back().undo_recorded(sent, kT + 4, std::nullopt);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
  EXPECT_EQ(*s.connection().query_one<std::int64_t>("SELECT undone FROM write_group WHERE id=?1", sent), 0);
}

std::string counts(const orvel_api::list::ActionSummary& a) {
  return orvel_core::json::to_text(a);
}

TEST(WriteSummary, CountsJobsAndConversationsByTheirMostAdvancedState) {
  TempDir tmp;
  Store s = google_mailbox(tmp);
  exec(s,
       "INSERT INTO write_group(id,a,created) VALUES(10,'acct',1),(11,'acct',1);"
       "INSERT INTO write_job(op,entry,thread,verb,dest,state,reason) VALUES"
       "(10,'m1','c1','flag','','applied',NULL),(10,'m2','c1','flag','','queued',NULL),"
       "(10,'m3','c2','flag','','conflict','rejected'),(10,'m4','c2','flag','','conflict','undo'),"
       "(11,'x','c3','flag','','canceled',NULL),(11,'y','c4','flag','','gone',NULL),"
       "(11,'z','c4','flag','','satisfied',NULL),(11,'w','c5','flag','','disabled-unknown',NULL),"
       "(11,'v','c6','flag','','conflict',NULL),(11,'u','c6','flag','','rejected','rejected:no');");
  ASSERT_TRUE(s.write_back().bundle({10, 11}));
  struct Case {
    const char* name;
    std::int64_t group;
    bool whole_bundle;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"the lead alone", 10, false,
       R"({"done":1,"changed_elsewhere":1,"refused":1,"gone":0,"pending":1,"conversations":{"done":0,"changed_elsewhere":0,"refused":0,"gone":0,"pending":0}})"},
      {"the lead's bundle", 10, true,
       R"({"done":2,"changed_elsewhere":2,"refused":2,"gone":1,"pending":2,"conversations":{"done":0,"changed_elsewhere":0,"refused":0,"gone":0,"pending":0}})"},
      {"a member leads nothing", 11, true,
       R"({"done":1,"changed_elsewhere":1,"refused":1,"gone":1,"pending":1,"conversations":{"done":0,"changed_elsewhere":0,"refused":0,"gone":0,"pending":0}})"},
      {"an unknown group", 99, true,
       R"({"done":0,"changed_elsewhere":0,"refused":0,"gone":0,"pending":0,"conversations":{"done":0,"changed_elsewhere":0,"refused":0,"gone":0,"pending":0}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.whole_bundle ? s.write_back().action_summary(c.group) : s.write_back().op_summary(c.group);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(counts(*got), c.want);
  }
  auto conversations = s.write_back().conversation_summary({10, 11});
  ASSERT_TRUE(conversations);
  EXPECT_EQ(orvel_core::json::to_text(*conversations),
            R"({"done":1,"changed_elsewhere":0,"refused":2,"gone":0,"pending":2})");
  auto parts = s.write_back().bulk_parts(10);
  ASSERT_TRUE(parts);
  EXPECT_EQ(*parts, (std::vector<std::tuple<std::string, std::int64_t, std::uint64_t>>{{"acct", 10, 2},
                                                                                       {"acct", 11, 4}}));
  auto none = s.write_back().bulk_parts(99);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto self = s.write_back().bundled_or_self(11);
  ASSERT_TRUE(self);
  EXPECT_EQ(*self, std::vector<std::int64_t>{11});
}

TEST(SentCounts, CountsSentMailByLowerCasedAddress) {
  TempDir tmp;
  Store s = google_mailbox(tmp);
  add_conversation(s, "c9", kT);
  for (const auto& [id, endpoint] : std::vector<std::pair<std::string, std::string>>{
           {"s1", "'Ann@X.org'"}, {"s2", "'ann@x.org'"}, {"s3", "'bob@y.org'"}, {"s4", "NULL"}}) {
    add_message(s, id, "c9", kT, false, false, {"acct:g:l:SENT"});
    exec(s, "UPDATE entries SET endpoint=" + endpoint + " WHERE id='" + id + "'");
  }
  exec(s, "UPDATE entries SET endpoint='zed@z.org' WHERE id='m1'");  // not sent mail
  auto got = s.write_back().sent_counts("acct");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (std::vector<std::pair<std::string, std::uint64_t>>{{"ann@x.org", 2}, {"bob@y.org", 1}}));
  auto nobody = s.write_back().sent_counts("nobody");
  ASSERT_TRUE(nobody);
  EXPECT_TRUE(nobody->empty());
}

TEST(MailBatch, OwnersAndOneTransactionWithARefusalPerConversation) {
  TempDir tmp;
  Store s = google_mailbox(tmp);
  auto owners = s.write_back().thread_owners({"c1", "c1", "nope", "c2"});
  ASSERT_TRUE(owners);
  EXPECT_EQ(*owners, (std::map<std::string, std::string>{{"c1", "acct"}, {"c2", "acct"}}));
  auto inbox = s.write_back().account_inbox("acct");
  ASSERT_TRUE(inbox);
  EXPECT_EQ(*inbox, std::optional<std::string>("acct:g:l:INBOX"));
  auto no_inbox = s.write_back().account_inbox("nobody");
  ASSERT_TRUE(no_inbox);
  EXPECT_FALSE(*no_inbox);

  // In the trash scope c1 shows only m2, which is in the trash already; c2
  // shows nothing there.
  const std::vector<std::tuple<std::string, std::string, MailAction>> items = {
      {"acct", "c1", MailAction(MailAction::Trash{})},
      {"acct", "c2", MailAction(MailAction::Trash{})},
      {"acct", "c1", MailAction(MailAction::Read{false})},
  };
  auto got = s.write_back().queue_mail_batch("acct:g:l:TRASH", items, kT);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  ASSERT_FALSE((*got)[0]);
  EXPECT_EQ(error_text((*got)[0].error()), "already in trash");
  ASSERT_TRUE((*got)[1]);
  EXPECT_FALSE(*(*got)[1]);
  ASSERT_TRUE((*got)[2] && *(*got)[2]);
  const auto group = *(*got)[2].value();
  EXPECT_EQ(rows(s, "SELECT id,a FROM write_group"), std::vector<std::string>{std::to_string(group) + " acct"});
  EXPECT_EQ(jobs_of(s, group), std::vector<std::string>{"flag queued - - - box:acct:g:l:UNREAD:01,unread:01"});

  // Nothing to write for anything: no group is left behind.
  auto idle = s.write_back().queue_mail_batch("acct:g:l:TRASH", {{"acct", "c2", MailAction(MailAction::Trash{})}}, kT);
  ASSERT_TRUE(idle);
  EXPECT_EQ(*s.connection().query_one<std::int64_t>("SELECT count(*) FROM write_group"), 1);
}

// A later item of a batch sees what the earlier ones queued, on a profile
// that had no live write before the batch; a batch that queues nothing
// leaves the read model's revision where it was.
TEST(MailBatch, LaterItemsSeeTheBatchsOwnJobs) {
  TempDir tmp;
  Store s = google_mailbox(tmp);
  ASSERT_EQ(*s.connection().query_one<std::int64_t>("SELECT count(*) FROM write_job"), 0);
  const std::vector<std::tuple<std::string, std::string, MailAction>> items = {
      {"acct", "c1", MailAction(MailAction::Archive{})},
      {"acct", "c1", MailAction(MailAction::Read{true})},
  };
  auto got = s.write_back().queue_mail_batch("acct:g:l:INBOX", items, kT);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  ASSERT_TRUE((*got)[0] && *(*got)[0]);
  // m1 is on its way out of the inbox: nothing of c1 is left there to read.
  ASSERT_TRUE((*got)[1]);
  EXPECT_FALSE(*(*got)[1]);
  EXPECT_EQ(jobs_of(s, *(*got)[0].value()).size(), 1u);

  auto before = s.read_model().version();
  ASSERT_TRUE(before);
  auto idle = s.write_back().queue_mail_batch("acct:g:l:INBOX", {{"acct", "c1", MailAction(MailAction::Archive{})}}, kT);
  ASSERT_TRUE(idle);
  ASSERT_TRUE((*idle)[0]);
  EXPECT_FALSE(*(*idle)[0]);
  auto after = s.read_model().version();
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, *before);
}

// A batch over two accounts makes a group per account, files both under
// the smaller one and answers it for every item.
TEST(MailBatch, TwoAccountsAreBundledUnderTheFirstGroup) {
  TempDir tmp;
  Store s = google_mailbox(tmp);
  exec(s,
       "INSERT INTO accounts VALUES('other','Other','google','Me',NULL,0,'labels',1);"
       "INSERT INTO collections VALUES('other','other:g:l:INBOX','Inbox','inbox');"
       "INSERT INTO google_accounts(a,config_path,credential) VALUES('other','builtin:google','cred2');"
       "INSERT INTO modify_grant(a,enabled) VALUES('other',1);"
       "INSERT INTO conversations VALUES('other','d1','title'," + std::to_string(kT) + ",'People',0);"
       "INSERT INTO entries(a,id,conversation,author,date_ms,preview,unread,starred) VALUES('other','n1','d1','Ann'," +
           std::to_string(kT) + ",'',1,0);"
       "INSERT INTO memberships VALUES('other','n1','other:g:l:INBOX');");
  testing::refresh(s);
  const std::vector<std::tuple<std::string, std::string, MailAction>> items = {
      {"acct", "c1", MailAction(MailAction::Archive{})},
      {"other", "d1", MailAction(MailAction::Archive{})},
      {"acct", "c2", MailAction(MailAction::Archive{})},
  };
  auto got = s.write_back().queue_mail_batch("@inboxes", items, kT);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  const auto groups = rows(s, "SELECT id,a FROM write_group ORDER BY id");
  ASSERT_EQ(groups.size(), 2u);
  const auto first = *s.connection().query_one<std::int64_t>("SELECT min(id) FROM write_group");
  const auto second = *s.connection().query_one<std::int64_t>("SELECT max(id) FROM write_group");
  EXPECT_EQ(groups, (std::vector<std::string>{std::to_string(first) + " acct", std::to_string(second) + " other"}));
  for (const auto& item : *got) {
    ASSERT_TRUE(item && *item) << (item ? "nothing queued" : item.error().message());
    EXPECT_EQ(**item, first);
  }
  EXPECT_EQ(rows(s, "SELECT op,lead FROM write_bundle ORDER BY op"),
            (std::vector<std::string>{std::to_string(first) + " " + std::to_string(first),
                                      std::to_string(second) + " " + std::to_string(first)}));
  EXPECT_EQ(jobs_of(s, second).size(), 1u);
  EXPECT_EQ(jobs_of(s, first).size(), 2u);
}

// A profile from before folders kept their own star right: opening it
// fills the right from the read flag's, and opening it again changes nothing.
TEST(OutboxOpen, AnOlderFolderTableGetsItsStarColumn) {
  TempDir tmp;
  Store s = google_mailbox(tmp);
  exec(s,
       "INSERT INTO write_policy(a) VALUES('acct');"
       "INSERT INTO write_folder(a,box,flags) VALUES('acct','acct:g:l:INBOX',1),('acct','acct:g:l:TRASH',0);"
       "ALTER TABLE write_folder DROP COLUMN star;");
  ASSERT_TRUE(s.schema_steps().init_outbox());
  EXPECT_EQ(rows(s, "SELECT box,flags,star FROM write_folder ORDER BY box"),
            (std::vector<std::string>{"acct:g:l:INBOX 1 1", "acct:g:l:TRASH 0 0"}));
  exec(s, "UPDATE write_folder SET star=0 WHERE box='acct:g:l:INBOX'");
  ASSERT_TRUE(s.schema_steps().init_outbox());
  EXPECT_EQ(rows(s, "SELECT box,flags,star FROM write_folder ORDER BY box"),
            (std::vector<std::string>{"acct:g:l:INBOX 1 0", "acct:g:l:TRASH 0 0"}));
}

}  // namespace
}  // namespace orvel_store::write_undo_test
