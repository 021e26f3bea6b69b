#include "orvel_store/upkeep/owner_upkeep.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <fstream>
#include <functional>
#include <limits>

#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_store/testing.hpp"
#include "orvel_store/triage/triage.hpp"
#include "orvel_store/writeback/write_back.hpp"

namespace orvel_store {
namespace owner_services_test {

namespace fs = std::filesystem;
namespace os = owner_services;
using orvel_api::mail::Job;
using orvel_api::mail::OutgoingChange;
using orvel_source::WritableFolder;

// A profile as the engine's start leaves it, with the accounts "a" (IMAP)
// and "g" (Google).
struct Profile : testing::StartedProfile {
  Profile()
      : StartedProfile(
            "INSERT INTO accounts VALUES('a','Account','imap','Me',NULL,0,'folders',1);"
            "INSERT INTO accounts VALUES('g','Account','google','Me',NULL,0,'folders',1);") {}

  std::int64_t submission(std::string_view account, std::string_view state, std::int64_t due,
                          std::string_view draft = "{}") {
    auto r = c.execute(
        "INSERT INTO submission(a,state,due,mid,draft,raw,envelope,sender,name,reply) "
        "VALUES(?1,?2,?3,'<'||(SELECT coalesce(max(id),0)+1 FROM submission)||'@x>',?4,x'','[]',"
        "'me@x','Me',0)",
        account, state, due, draft);
    EXPECT_TRUE(r) << r.error().message();
    return sqlite3_last_insert_rowid(c.get());
  }
};

std::string invalid_text(const Error& e) {
  const auto* i = std::get_if<Error::Invalid>(&e.v);
  return i ? std::string(i->value.view()) : "not invalid: " + e.message();
}

// ---- follow-ups ----

TEST(HasFollowups, AnyRowInAnyState) {
  struct Case {
    std::string_view name;
    std::vector<std::string_view> states;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"none", {}, false},
      {"waiting", {"waiting"}, true},
      {"only returned", {"returned"}, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Profile p;
    for (auto state : k.states)
      ASSERT_TRUE(
          p.c.execute("INSERT INTO followups(a,conversation,after_ms,until_ms,at_ms,state) "
                      "VALUES('a','t',1,2,1,?1)",
                      state));
    auto has = p.s.triage().has_followups();
    ASSERT_TRUE(has) << has.error().message();
    EXPECT_EQ(*has, k.expected);
  }
}

// ---- the outgoing change feed ----

OutgoingChange change(std::int64_t id, std::string account, std::string state, std::string filing) {
  return OutgoingChange{id, std::move(account), std::move(state), std::move(filing), std::nullopt};
}

TEST(TakeOutgoingChanges, RecordsEachSubmissionOnceWithItsLatestValues) {
  struct Case {
    std::string_view name;
    std::function<void(Profile&)> act;  // after a held submission 1 of "a" was taken
    std::vector<OutgoingChange> expected;
  };
  const std::vector<Case> cases = {
      {"nothing changed", [](Profile&) {}, {}},
      {"state changed twice",
       [](Profile& p) {
         p.run("UPDATE submission SET state='submitting' WHERE id=1");
         p.run("UPDATE submission SET state='accepted',filing='pending' WHERE id=1");
       },
       {change(1, "a", "accepted", "pending")}},
      {"same state written again",
       [](Profile& p) { p.run("UPDATE submission SET state='held'"); },
       {}},
      {"an unwatched column", [](Profile& p) { p.run("UPDATE submission SET due=99"); }, {}},
      {"confirmed alone records the current state",
       [](Profile& p) { p.run("UPDATE submission SET confirmed=1"); },
       {change(1, "a", "held", "none")}},
      {"thread from none",
       [](Profile& p) { p.run("UPDATE submission SET thread='t'"); },
       {change(1, "a", "held", "none")}},
      {"updated then deleted",
       [](Profile& p) {
         p.run("UPDATE submission SET state='submitting',filing='deciding'");
         p.run("DELETE FROM submission");
       },
       {change(1, "a", "removed", "deciding")}},
      {"in submission order",
       [](Profile& p) {
         p.submission("g", "held", 5);
         p.run("UPDATE submission SET state='canceled' WHERE id=1");
       },
       {change(1, "a", "canceled", "none"), change(2, "g", "held", "none")}},
      {"removed with the account",
       [](Profile& p) { p.run("DELETE FROM accounts WHERE id='a'"); },
       {change(1, "a", "removed", "none")}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Profile p;
    p.submission("a", "held", 10);
    auto first = p.s.owner_upkeep().take_outgoing_changes();
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(*first, (std::vector{change(1, "a", "held", "none")}));

    k.act(p);
    auto taken = p.s.owner_upkeep().take_outgoing_changes();
    ASSERT_TRUE(taken) << taken.error().message();
    EXPECT_EQ(*taken, k.expected);
    auto again = p.s.owner_upkeep().take_outgoing_changes();
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_TRUE(again->empty());
  }
}

TEST(TakeOutgoingChanges, BadRowFailsAndStays) {
  Profile p;
  p.run("INSERT INTO outgoing_delta VALUES(7,NULL,'held','none')");
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto taken = p.s.owner_upkeep().take_outgoing_changes();
    ASSERT_FALSE(taken);
    EXPECT_TRUE(std::holds_alternative<Error::Sql>(taken.error().v)) << taken.error().message();
  }
  EXPECT_EQ(p.count("SELECT count(*) FROM outgoing_delta"), 1);
}

TEST(TakeOutgoingChanges, OnlyTheOwnersConnectionRecords) {
  Profile p;
  // A second run of the start steps on the same connection keeps the feed.
  ASSERT_TRUE(p.s.schema_steps().init_submissions());
  ASSERT_TRUE(p.s.owner_upkeep().watch_outgoing());
  Connection other = testing::raw(p.tmp / "orvel.sqlite");
  ASSERT_TRUE(other.batch("PRAGMA busy_timeout=5000"));
  ASSERT_TRUE(
      other.execute("INSERT INTO submission(a,state,due,mid,draft,raw,envelope,sender,name,reply) "
                    "VALUES('a','held',1,'<o@x>','{}',x'','[]','me@x','Me',0)"));
  p.submission("a", "held", 2);
  auto taken = p.s.owner_upkeep().take_outgoing_changes();
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_EQ(*taken, (std::vector{change(2, "a", "held", "none")}));
}

// ---- deadlines ----

TEST(NextHold, EarliestHeldOfTheAccount) {
  struct Case {
    std::string_view account;
    std::optional<std::int64_t> expected;
  };
  const std::vector<Case> cases = {
      {"a", 30},
      {"g", std::nullopt},  // only a scheduled one
      {"nobody", std::nullopt},
  };
  Profile p;
  p.submission("a", "held", 50);
  p.submission("a", "held", 30);
  p.submission("a", "scheduled", 10);
  p.submission("a", "accepted", 5);
  p.submission("g", "scheduled", 1);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.account);
    auto due = p.s.owner_upkeep().next_hold(k.account);
    ASSERT_TRUE(due) << due.error().message();
    EXPECT_EQ(*due, k.expected);
  }
}

TEST(DraftCleanupNext, IgnoresCleanupsWaitingOnASend) {
  struct Case {
    std::string_view account;
    std::optional<std::int64_t> expected;
  };
  const std::vector<Case> cases = {
      {"a", 40},
      {"g", std::nullopt},  // its only cleanup waits on a send
      {"nobody", std::nullopt},
  };
  Profile p;
  p.run(
      "INSERT INTO draft_cleanup VALUES('a','a:1',40,NULL),('a','a:2',90,NULL),('a','a:3',10,7),"
      "('g','g:1',5,3)");
  for (const auto& k : cases) {
    SCOPED_TRACE(k.account);
    auto due = p.s.owner_upkeep().draft_cleanup_next(k.account);
    ASSERT_TRUE(due) << due.error().message();
    EXPECT_EQ(*due, k.expected);
  }
}

TEST(DraftCleanupDefer, MovesDueAndNearlyDueFreeStandingCleanups) {
  struct Case {
    std::string_view account, entry;
    std::int64_t offset_ms;  // from the database's clock before the call
    std::optional<std::int64_t> after_op;
    bool moved;
  };
  const std::vector<Case> cases = {
      {"a", "a:overdue", -1, std::nullopt, true},
      {"a", "a:long-overdue", -86400000, std::nullopt, true},
      {"a", "a:soon", 8000, std::nullopt, true},
      {"a", "a:later", 60000, std::nullopt, false},
      {"a", "a:after-send", -1, 7, false},
      {"g", "g:other-account", -1, std::nullopt, false},
  };
  Profile p;
  const std::string clock = "SELECT CAST((julianday('now')-2440587.5)*86400000 AS INTEGER)";
  const std::int64_t before = p.count(clock);
  for (const auto& k : cases)
    ASSERT_TRUE(p.c.execute("INSERT INTO draft_cleanup VALUES(?1,?2,?3,?4)", k.account, k.entry,
                            before + k.offset_ms, k.after_op));
  ASSERT_TRUE(p.s.owner_upkeep().draft_cleanup_defer("a"));
  const std::int64_t after = p.count(clock);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.entry);
    auto due = p.c.query_one<std::int64_t>("SELECT due FROM draft_cleanup WHERE entry=?1", k.entry);
    ASSERT_TRUE(due) << due.error().message();
    if (k.moved) {
      EXPECT_GE(*due, before + 9000);
      EXPECT_LE(*due, after + 9000);
    } else {
      EXPECT_EQ(*due, before + k.offset_ms);
    }
  }
}

// ---- the write-back task's requests ----

// Account "g" with message g:m in conversation g:t (read, not starred), the
// label g:g:l:X, and job 1 of group 1 on that message with `state` and the
// stored patches `patches`.
void write_job(Profile& p, std::string_view state,
               const std::vector<std::tuple<std::string, bool, bool>>& patches) {
  p.run(
      "INSERT INTO conversations VALUES('g','g:t','T',1,'People',0);"
      "INSERT INTO entries(a,id,conversation,author,endpoint,date_ms,preview,unread,starred) "
      "VALUES('g','g:m','g:t','Ann','ann@x',1,'',0,0);"
      "INSERT INTO collections VALUES('g','g:g:l:X','X','custom');"
      "INSERT INTO write_group(id,a,created) VALUES(1,'g',1);");
  ASSERT_TRUE(
      p.c.execute("INSERT INTO write_job(j,op,entry,thread,verb,dest,state) "
                  "VALUES(1,1,'g:m','g:t','labels','',?1)",
                  state));
  for (const auto& [field, before, desired] : patches)
    ASSERT_TRUE(p.c.execute("INSERT INTO write_patch VALUES(1,?1,?2,?3)", field, before, desired));
}

Job job_as(std::string state, std::vector<std::tuple<std::string, bool, bool>> patches) {
  Job j;
  j.id = 1;
  j.op = 1;
  j.a = "g";
  j.entry = "g:m";
  j.thread = "g:t";
  j.verb = "labels";
  j.state = std::move(state);
  j.patches = std::move(patches);
  return j;
}

std::string stored_patches(Profile& p) {
  return p.text(
      "SELECT coalesce(group_concat(field||'='||before_value||desired,' '),'') FROM (SELECT * FROM "
      "write_patch WHERE j=1 ORDER BY field)");
}

TEST(Claim, ComparesAndSetsTheStateAndTakesThePatchList) {
  using P = std::tuple<std::string, bool, bool>;
  const P unread{"unread", false, true};
  const P label{"box:g:g:l:X", false, true};
  struct Case {
    std::string_view name;
    std::string stored_state;
    std::string passed_state;
    std::vector<P> stored;  // the stored patches, also the passed job's
    std::vector<P> given;   // the task's patch list
    std::optional<std::string> witness;
    bool claimed;
    std::string state_after;
    std::string patches_after;
    std::int64_t unread_after;  // of the message
    std::int64_t memberships;   // of the message in g:g:l:X
    std::int64_t echoes;        // label_due rows
  };
  const std::vector<Case> cases = {
      {"queued, the same list",
       "queued",
       "queued",
       {unread, label},
       {unread, label},
       std::nullopt,
       true,
       "sending",
       "box:g:g:l:X=01 unread=01",
       0,
       0,
       0},
      {"queued, the label kept",
       "queued",
       "queued",
       {unread, label},
       {label},
       "proof",
       true,
       "sending",
       "box:g:g:l:X=01",
       1,
       0,
       0},
      {"queued, the label dropped",
       "queued",
       "queued",
       {unread, label},
       {unread},
       std::nullopt,
       true,
       "sending",
       "unread=01",
       0,
       1,
       1},
      {"queued, an empty list",
       "queued",
       "queued",
       {unread, label},
       {},
       std::nullopt,
       true,
       "sending",
       "",
       1,
       1,
       1},
      {"uncertain keeps its patches",
       "uncertain",
       "uncertain",
       {unread, label},
       {},
       "proof",
       true,
       "sending",
       "box:g:g:l:X=01 unread=01",
       0,
       0,
       0},
      {"canceled meanwhile",
       "canceled",
       "queued",
       {unread, label},
       {},
       "proof",
       false,
       "canceled",
       "box:g:g:l:X=01 unread=01",
       0,
       0,
       0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Profile p;
    write_job(p, k.stored_state, k.stored);
    auto claimed = p.s.owner_upkeep().claim(job_as(k.passed_state, k.stored), k.given, k.witness);
    ASSERT_TRUE(claimed) << claimed.error().message();
    EXPECT_EQ(*claimed, k.claimed);
    EXPECT_EQ(p.text("SELECT state FROM write_job WHERE j=1"), k.state_after);
    EXPECT_EQ(stored_patches(p), k.patches_after);
    EXPECT_EQ(p.count("SELECT unread FROM entries WHERE id='g:m'"), k.unread_after);
    EXPECT_EQ(p.count("SELECT count(*) FROM memberships WHERE entry='g:m' AND box='g:g:l:X'"),
              k.memberships);
    EXPECT_EQ(p.count("SELECT count(*) FROM label_due"), k.echoes);
    const bool witnessed = k.claimed && k.witness;
    EXPECT_EQ(p.count("SELECT count(*) FROM move_witness"), witnessed ? 1 : 0);
    if (witnessed) {
      EXPECT_EQ(p.text("SELECT proof FROM move_witness WHERE j=1"), *k.witness);
    }
  }
}

TEST(Claim, EchoIsOrderedAfterThePeersAndFailuresLeaveNothing) {
  using P = std::tuple<std::string, bool, bool>;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::string_view name;
    std::optional<std::int64_t> peer_j;  // a peer's echo of the same message and label
    std::vector<P> stored;
    std::optional<std::int64_t> echo_j;  // the recorded order, none when it fails
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"no peer", std::nullopt, {{"box:g:g:l:X", false, true}}, 1, ""},
      {"after the peer", 41, {{"box:g:g:l:X", false, true}}, 42, ""},
      {"order overflows", kMax, {{"box:g:g:l:X", false, true}}, std::nullopt, "label guard order"},
      {"unknown field", std::nullopt, {{"colour", false, true}}, std::nullopt, "unknown field"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Profile p;
    write_job(p, "queued", k.stored);
    if (k.peer_j) {
      ASSERT_TRUE(p.c.execute("INSERT INTO peer_label_due VALUES('g','g:m','g:g:l:X',?1,1,1,NULL)",
                              *k.peer_j));
    }
    auto claimed = p.s.owner_upkeep().claim(job_as("queued", k.stored), {}, "proof");
    if (k.echo_j) {
      ASSERT_TRUE(claimed) << claimed.error().message();
      EXPECT_TRUE(*claimed);
      EXPECT_EQ(p.count("SELECT j FROM label_due"), *k.echo_j);
      continue;
    }
    ASSERT_FALSE(claimed);
    EXPECT_EQ(invalid_text(claimed.error()), k.failure);
    EXPECT_EQ(p.text("SELECT state FROM write_job WHERE j=1"), "queued");
    EXPECT_EQ(p.count("SELECT count(*) FROM move_witness"), 0);
    EXPECT_EQ(p.count("SELECT count(*) FROM write_patch"), 1);
    EXPECT_EQ(p.count("SELECT count(*) FROM memberships"), 0);
  }
}

TEST(SetWitnesses, StoresAndReplacesInOneTransaction) {
  struct Case {
    std::string_view name;
    std::vector<os::Witness> witnesses;
    bool ok;
    std::string after;  // j=proof of every row
  };
  const std::vector<Case> cases = {
      {"none", {}, true, "1=old"},
      {"replaces and adds", {{1, "new"}, {2, "two"}}, true, "1=new 2=two"},
      {"an unknown job undoes all", {{1, "new"}, {99, "lost"}}, false, "1=old"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Profile p;
    write_job(p, "sending", {});
    p.run(
        "INSERT INTO write_job(j,op,entry,thread,verb,dest,state) "
        "VALUES(2,1,'g:m','g:t','move','x',"
        "'queued');"
        "INSERT INTO move_witness VALUES(1,'old');");
    auto r = p.s.owner_upkeep().set_witnesses(k.witnesses);
    EXPECT_EQ(static_cast<bool>(r), k.ok) << (r ? "" : r.error().message());
    EXPECT_EQ(p.text("SELECT group_concat(j||'='||proof,' ') FROM (SELECT * FROM move_witness "
                     "ORDER BY j)"),
              k.after);
  }
}

// ---- writable folders ----

TEST(RefreshWriteFolders, RewritesOnlyWhatDiffersByPosition) {
  struct Case {
    std::string_view name;
    std::vector<WritableFolder> given;
    bool changed;
    std::string after;  // box=flags star, by box
  };
  const std::vector<Case> cases = {
      {"equal in box order",
       {{"a:1", true, false}, {"a:2", false, true}},
       false,
       "a:1=10 a:2=01 a:gone=11"},
      {"another order", {{"a:2", false, true}, {"a:1", true, false}}, true, "a:1=10 a:2=01"},
      {"a flag differs", {{"a:1", true, true}, {"a:2", false, true}}, true, "a:1=11 a:2=01"},
      {"one less", {{"a:1", true, false}}, true, "a:1=10"},
      {"none", {}, true, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Profile p;
    // a:gone's collection is removed, so it is not among the stored folders.
    p.run(
        "INSERT INTO collections VALUES('a','a:1','One','custom'),('a','a:2','Two','custom');"
        "INSERT INTO write_policy VALUES('a',NULL,NULL);"
        "INSERT INTO write_folder VALUES('a','a:1',1,0),('a','a:2',0,1),('a','a:gone',1,1);");
    auto stored = p.s.write_back().flag_folders("a");
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(*stored, (std::vector<WritableFolder>{{"a:1", true, false}, {"a:2", false, true}}));

    auto changed = p.s.write_back().refresh_write_folders("a", k.given);
    ASSERT_TRUE(changed) << changed.error().message();
    EXPECT_EQ(*changed, k.changed);
    EXPECT_EQ(p.text("SELECT coalesce(group_concat(box||'='||flags||star,' '),'') FROM (SELECT * "
                     "FROM write_folder ORDER BY box)"),
              k.after);
    EXPECT_EQ(p.count("SELECT count(*) FROM write_policy"), 1);
  }
}

TEST(RefreshWriteFolders, WithoutAPolicyFailsAndWritesNothing) {
  Profile p;
  auto changed = p.s.write_back().refresh_write_folders("a", {{"a:1", true, true}});
  ASSERT_FALSE(changed);
  EXPECT_TRUE(std::holds_alternative<Error::Sql>(changed.error().v)) << changed.error().message();
  EXPECT_EQ(p.count("SELECT count(*) FROM write_folder"), 0);
}

// ---- outgoing blobs ----

constexpr std::string_view kDraftBlob = "0000000a-0000-4000-8000-000000000001";
constexpr std::string_view kDiscardedBlob = "0000000a-0000-4000-8000-000000000002";
constexpr std::string_view kHeldBlob = "0000000A-0000-4000-8000-000000000003";
constexpr std::string_view kSentBlob = "0000000a-0000-4000-8000-000000000004";
constexpr std::string_view kLooseBlob = "0000000a-0000-4000-8000-000000000005";

std::string draft_with(std::string_view blob) {
  return std::string(R"({"id":"d","attachments":[{"id":"x","blob":")") + std::string(blob) +
         R"("},{"id":"y","blob":null}]})";
}

void put(const fs::path& file, std::size_t size, std::optional<std::int64_t> age_s = std::nullopt) {
  std::ofstream(file) << std::string(size, 'x');
  if (!age_s) return;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct timespec times[2] = {now, now};
  times[0].tv_sec -= *age_s;
  times[1].tv_sec -= *age_s;
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

TEST(ReferencedBlobs, DraftsDiscardedDraftsAndUnfinishedSubmissions) {
  Profile p;
  ASSERT_TRUE(
      p.c.execute("INSERT INTO compose_draft VALUES('d','a',1,?1)", draft_with(kDraftBlob)));
  ASSERT_TRUE(
      p.c.execute("INSERT INTO discarded_draft VALUES('e','a',1,?1)", draft_with(kDiscardedBlob)));
  p.submission("a", "held", 1, draft_with(kHeldBlob));
  for (std::string_view state : {"accepted", "canceled", "rejected"})
    p.submission("a", state, 1, draft_with(kSentBlob));
  auto wanted = p.s.owner_upkeep().referenced_blobs();
  ASSERT_TRUE(wanted) << wanted.error().message();
  EXPECT_EQ(*wanted,
            (std::set<std::string, std::less<>>{
                std::string(kDraftBlob), std::string(kDiscardedBlob), std::string(kHeldBlob)}));
}

TEST(CollectBlobs, RemovesWhatNothingWants) {
  struct Case {
    std::string name;
    std::size_t size;
    std::optional<std::int64_t> age_s;
    bool removed;
  };
  const std::vector<Case> cases = {
      {std::string(kDraftBlob), 10, std::nullopt, false},
      {std::string(kDiscardedBlob), 20, std::nullopt, false},
      {std::string(kHeldBlob), 30, std::nullopt, false},
      {std::string(kSentBlob), 40, std::nullopt, true},
      {std::string(kLooseBlob), 50, std::nullopt, true},
      {"notes.txt", 60, std::nullopt, true},
      {"tmp-" + std::string(kLooseBlob), 70, 3601, true},
      {"tmp-0000000a-0000-4000-8000-000000000006", 80, 3500, false},
      {"tmp-0000000a-0000-4000-8000-000000000007", 90, -600, false},  // modified in the future
  };
  Profile p;
  ASSERT_TRUE(
      p.c.execute("INSERT INTO compose_draft VALUES('d','a',1,?1)", draft_with(kDraftBlob)));
  ASSERT_TRUE(
      p.c.execute("INSERT INTO discarded_draft VALUES('e','a',1,?1)", draft_with(kDiscardedBlob)));
  p.submission("a", "held", 1, draft_with(kHeldBlob));
  p.submission("a", "accepted", 1, draft_with(kSentBlob));

  const fs::path folder = p.tmp / "outgoing-blobs";
  fs::create_directories(folder / "inner");
  std::ofstream(folder / "inner" / "kept") << "x";
  std::uint64_t expected = 0;
  for (const auto& k : cases) {
    put(folder / k.name, k.size, k.age_s);
    if (k.removed) expected += k.size;
  }
  auto removed = p.s.owner_upkeep().collect_blobs(p.tmp.path());
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(*removed, expected);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(fs::exists(folder / k.name), !k.removed);
  }
  EXPECT_TRUE(fs::exists(folder / "inner" / "kept"));

  auto again = p.s.owner_upkeep().collect_blobs(p.tmp.path());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, 0u);
}

TEST(CollectBlobs, NoFolderRemovesNothing) {
  Profile p;
  auto removed = p.s.owner_upkeep().collect_blobs(p.tmp.path());
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(*removed, 0u);
  EXPECT_FALSE(fs::exists(p.tmp / "outgoing-blobs"));
}

TEST(CollectBlobs, UnreadableDraftJsonRemovesNothing) {
  Profile p;
  ASSERT_TRUE(p.c.execute("INSERT INTO compose_draft VALUES('d','a',1,'not json')"));
  fs::create_directories(p.tmp / "outgoing-blobs");
  put(p.tmp / "outgoing-blobs" / std::string(kLooseBlob), 5);
  auto removed = p.s.owner_upkeep().collect_blobs(p.tmp.path());
  ASSERT_FALSE(removed);
  EXPECT_TRUE(fs::exists(p.tmp / "outgoing-blobs" / std::string(kLooseBlob)));
}

// ---- arrivals ----

TEST(NewestArrival, HighestSequenceOrZero) {
  Profile p;
  auto empty = p.s.owner_upkeep().newest_arrival();
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(*empty, 0);
  p.run(
      "INSERT INTO conversations VALUES('a','a:t','T',1,'People',0);"
      "INSERT INTO entries(a,id,conversation,author,endpoint,date_ms,preview,unread,starred) "
      "VALUES('a','a:m','a:t','Ann','ann@x',1,'',1,0);"
      "INSERT INTO arrival(seq,a,entry,conversation,at_ms) VALUES(3,'a','a:m','a:t',1),"
      "(8,'a','a:m','a:t',2);"
      "DELETE FROM arrival WHERE seq=3;");
  auto newest = p.s.owner_upkeep().newest_arrival();
  ASSERT_TRUE(newest) << newest.error().message();
  EXPECT_EQ(*newest, 8);
}

}  // namespace owner_services_test
}  // namespace orvel_store
