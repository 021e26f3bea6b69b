#include "orvel_store/sending/draft_remote.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "orvel_core/json/json.hpp"
#include "orvel_mail/draft.hpp"
#include "orvel_source/records.hpp"
#include "orvel_store/sending/outbox.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_store {
namespace draft_remote_test {

using draft_remote::DraftRemote;

TEST(DraftRemoteRead, ReadsEveryColumnAndNoRowIsNone) {
  testing::TempDir tmp;
  auto s = Store::create(tmp.path(), std::nullopt, false);
  ASSERT_TRUE(s) << s.error().message();
  auto r = s->connection().batch(R"sql(
INSERT INTO accounts VALUES('a','Account','imap','Me',NULL,0,'folders',1);
INSERT INTO draft_remote(id,a) VALUES('fresh','a');
INSERT INTO draft_remote VALUES('full','a','srv-1','e-1','<m@x>',7,1000,'conflict',2000,3,4000,'offline',1,'e-2','mk');
)sql");
  ASSERT_TRUE(r) << r.error().message();

  struct Case {
    const char* name;
    const char* id;
    std::optional<DraftRemote> want;
  };
  DraftRemote fresh;
  fresh.account = "a";
  fresh.state = "pending";  // the column defaults
  const DraftRemote full{"a", "srv-1", "e-1", "<m@x>", 7, 1000, "conflict", 2000, 3, 4000, "offline", true, "e-2",
                         "mk"};
  const std::vector<Case> cases = {
      {"a new row has the defaults", "fresh", fresh},
      {"every column in place", "full", full},
      {"no row", "missing", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = s->outbox().draft_remote(c.id);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace draft_remote_test
}  // namespace orvel_store

// The server-copy record as saves begin and end, the drafts still to save,
// the due cleanups of server copies, and the attachment fetches to resume.
namespace orvel_store {
namespace draft_saves_test {

struct Profile : testing::StartedProfile {
  Profile() : StartedProfile("INSERT INTO accounts VALUES('a','Account','imap','Me',NULL,0,'folders',1);") {}

  void draft(std::string_view id, std::int64_t revision, std::string_view data = "{}") {
    auto r = c.execute("INSERT INTO compose_draft(id,a,revision,data) VALUES(?1,'a',?2,?3)", id, revision, data);
    ASSERT_TRUE(r) << r.error().message();
  }
  draft_remote::DraftRemote record(std::string_view id) {
    auto r = s.outbox().draft_remote(id);
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : draft_remote::DraftRemote{};
  }
};

TEST(DraftSaves, TheRecordFollowsSavesFailuresAndConflicts) {
  Profile p;
  p.draft("d", 4);
  ASSERT_TRUE(p.s.outbox().draft_save_begin("d", "a", "m1@x", std::string_view("k1")));
  EXPECT_EQ(p.record("d").state, "saving");
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(p.s.outbox().draft_state("d", "waiting", std::string_view("offline"), std::nullopt, std::int64_t{900}));
  auto r = p.record("d");
  EXPECT_EQ(r.attempt, 3);
  EXPECT_EQ(r.next_ms, 900);
  EXPECT_EQ(r.mid, "m1@x");
  EXPECT_EQ(r.marker, "k1");

  ASSERT_TRUE(p.s.outbox().draft_saved("d", "a", "s1", "e1", 4, 1000));
  r = p.record("d");
  EXPECT_EQ(r.state, "saved");
  EXPECT_EQ(r.attempt, 0);
  EXPECT_EQ(r.next_ms, std::nullopt);
  EXPECT_EQ(r.reason, std::nullopt);
  EXPECT_EQ(r.saved_rev, 4);
  EXPECT_EQ(r.entry, "e1");
  EXPECT_EQ(p.count("SELECT count(*) FROM draft_continues WHERE id='d' AND entry='e1'"), 1);

  // A conflict keeps what the next begin does not replace.
  ASSERT_TRUE(p.s.outbox().draft_conflict("d", 777, std::string_view("other")));
  ASSERT_TRUE(p.s.outbox().draft_save_begin("d", "a", "m1@x", std::string_view("k2")));
  r = p.record("d");
  EXPECT_EQ(r.state, "saving");
  EXPECT_EQ(r.remote_ms, 777);
  EXPECT_EQ(r.other, "other");
  EXPECT_EQ(r.marker, "k2");
  // A state without a remote time keeps the stored one; no next time clears it.
  ASSERT_TRUE(p.s.outbox().draft_state("d", "deleted", std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(p.record("d").remote_ms, 777);

  // Sent from elsewhere: the draft and its link go.
  ASSERT_TRUE(p.s.outbox().draft_sent_elsewhere("d"));
  EXPECT_EQ(p.record("d").state, "sent");
  EXPECT_EQ(p.count("SELECT count(*) FROM compose_draft WHERE id='d'"), 0);
  EXPECT_EQ(p.count("SELECT count(*) FROM draft_continues WHERE id='d'"), 0);
}

TEST(DraftSaves, ACopySavedForADraftThatIsGoneIsQueuedForDeletion) {
  Profile p;
  ASSERT_TRUE(p.s.outbox().draft_save_begin("gone", "a", "m@x", std::nullopt));
  ASSERT_TRUE(p.s.outbox().draft_saved("gone", "a", "s9", "e9", 2, 5000));
  EXPECT_EQ(p.count("SELECT count(*) FROM draft_continues"), 0);
  EXPECT_EQ(p.count("SELECT due FROM draft_cleanup WHERE a='a' AND entry='e9' AND after_op IS NULL"), 5000);
}

TEST(DraftSaves, DraftsToSaveLeaveOutStoppedAndSavedOnes) {
  Profile p;
  struct Case {
    std::string id;
    std::int64_t revision;
    std::string record;  // state and saved revision, none without a record
    bool listed;
  };
  const std::vector<Case> cases = {
      {"never", 1, "", true},
      {"newer", 3, "'saved',2", true},
      {"current", 2, "'saved',2", false},
      {"saving", 3, "'saving',2", true},
      {"waiting", 3, "'waiting',2", true},
      {"off", 3, "'off',2", false},
      {"conflict", 3, "'conflict',2", false},
      {"deleted", 3, "'deleted',2", false},
      {"sent", 3, "'sent',2", false},
  };
  for (const auto& c : cases) {
    p.draft(c.id, c.revision);
    if (!c.record.empty()) p.run("INSERT INTO draft_remote(id,a,state,saved_rev) VALUES('" + c.id + "','a'," + c.record + ")");
  }
  auto listed = p.s.outbox().drafts_to_save();
  ASSERT_TRUE(listed) << listed.error().message();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const bool found = std::ranges::any_of(*listed, [&](const auto& e) { return e.first == c.id && e.second == "a"; });
    EXPECT_EQ(found, c.listed);
  }
}

TEST(DraftSaves, DueCleanupsByTimeSendAndContinuation) {
  Profile p;
  constexpr std::int64_t kNow = 1'000'000;
  p.draft("live", 1);
  p.run("INSERT INTO draft_continues(id,a,entry) VALUES('live','a','e-continued');");
  p.run("INSERT INTO submission(a,state,due,mid,draft,raw,envelope,sender,name,reply) "
        "VALUES('a','accepted',0,'<s1@x>','{}',x'','[]','me@x','Me',0)");
  const std::int64_t accepted = p.count("SELECT max(id) FROM submission");
  p.run("INSERT INTO submission(a,state,due,mid,draft,raw,envelope,sender,name,reply) "
        "VALUES('a','held',0,'<s2@x>','{}',x'','[]','me@x','Me',0)");
  const std::int64_t held = p.count("SELECT max(id) FROM submission");
  p.run("INSERT INTO draft_cleanup VALUES('a','e-now'," + std::to_string(kNow) + ",NULL),('a','e-soon'," +
        std::to_string(kNow + 10000) + ",NULL),('a','e-far'," + std::to_string(kNow + 10001) +
        ",NULL),('a','e-continued',0,NULL),('a','e-accepted',99999999," + std::to_string(accepted) +
        "),('a','e-held',0," + std::to_string(held) + ")");
  auto due = p.s.outbox().draft_cleanup_due("a", kNow);
  ASSERT_TRUE(due) << due.error().message();
  EXPECT_EQ(*due, (std::vector<std::string>{"e-accepted", "e-far", "e-now"}));

  // Finishing one takes its row, its link and its stored message away.
  p.run("INSERT INTO draft_continues(id,a,entry) VALUES('old','a','e-now')");
  ASSERT_TRUE(p.s.outbox().finish_draft_cleanup("a", "e-now"));
  EXPECT_EQ(p.count("SELECT count(*) FROM draft_cleanup WHERE entry='e-now'"), 0);
  EXPECT_EQ(p.count("SELECT count(*) FROM draft_continues WHERE entry='e-now'"), 0);
}

TEST(DraftSaves, FetchingAttachmentsWithTheirSource) {
  Profile p;
  orvel_mail::Draft d;
  d.id = "d";
  d.account = "a";
  d.revision = 1;
  orvel_mail::DraftAttachment fetching;
  fetching.id = "f";
  fetching.state = orvel_mail::AttachState::Fetching{0, 10};
  fetching.source = std::pair<std::string, std::string>("m1", "2");
  orvel_mail::DraftAttachment ready;
  ready.id = "r";
  ready.source = std::pair<std::string, std::string>("m1", "3");
  orvel_mail::DraftAttachment sourceless = fetching;
  sourceless.id = "n";
  sourceless.source.reset();
  d.attachments = {fetching, ready, sourceless};
  const std::string json = orvel_core::json::to_text(d);
  p.draft("d", 1, json);
  p.draft("junk", 1, "not a draft, Fetching");
  auto rows = p.s.outbox().fetching_attachments();
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  const auto& row = rows->front();
  EXPECT_EQ(row.draft, "d");
  EXPECT_EQ(row.attachment, "f");
  EXPECT_EQ(row.account, "a");
  EXPECT_EQ(row.message, "m1");
  EXPECT_EQ(row.part, "2");
}

TEST(DraftSaves, ContinuedLookAndMessageId) {
  Profile p;
  p.run(
      "INSERT INTO draft_continues(id,a,entry,look) VALUES('full','a','e1','[\"Plan\",[\"bob@x\"],77,\"m@x\"]'),"
      "('nomid','a','e2','[\"Plan\",[],5,null]'),('bad','a','e3','[1,2]'),('none','a','e4',NULL)");
  struct Case {
    std::string id;
    std::optional<orvel_source::SentLook> look;
    std::optional<std::string> mid;
  };
  const std::vector<Case> cases = {
      {"full", orvel_source::SentLook{"Plan", {"bob@x"}, 77}, "m@x"},
      {"nomid", orvel_source::SentLook{"Plan", {}, 5}, std::nullopt},
      {"bad", std::nullopt, std::nullopt},
      {"none", std::nullopt, std::nullopt},
      {"missing", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto look = p.s.outbox().continued_look(c.id);
    ASSERT_TRUE(look);
    EXPECT_EQ(*look, c.look);
    auto mid = p.s.outbox().continued_mid(c.id);
    ASSERT_TRUE(mid);
    EXPECT_EQ(*mid, c.mid);
  }
  auto entry = p.s.outbox().continued_entry("full");
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry, "e1");
}

}  // namespace draft_saves_test
}  // namespace orvel_store
