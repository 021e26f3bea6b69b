#include <gtest/gtest.h>

#include "orvel_api/fault_client.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_engine/worker/drafts/drafts.hpp"
#include "orvel_engine/worker/sources_testing.hpp"
#include "orvel_engine/worker/testing.hpp"
#include "orvel_engine/worker/views/viewer.hpp"
#include "orvel_mail/compose.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_store/sending/draft_remote.hpp"
#include "orvel_store/sending/outbox.hpp"

namespace orvel_engine::worker {
namespace drafts_test {

using orvel_api::answer::Answer;
using orvel_mail::DraftServer;
using testing::WorkerRig;

// The accounts of the draft tests, with the tables the engine's start makes:
//   imap  IMAP, write-back on, INBOX's read flag writable
//   ro    IMAP, write-back on, only stars writable
//   bare  IMAP without write-back
//   g     Google, writes on
//   gu    Google without the write grant
//   s     synthetic (no provider)
constexpr std::string_view kAccounts = R"sql(
INSERT INTO accounts VALUES('imap','Imap','imap','Me',NULL,0,'folders',1),('ro','Ro','imap','Me',NULL,0,'folders',1),
  ('bare','Bare','imap','Me',NULL,0,'folders',1),('g','G','google','Me','g@x',0,'labels',1),
  ('gu','Gu','google','Me','gu@x',0,'labels',1),('s','S','synthetic','Me',NULL,0,'folders',1);
INSERT INTO imap_accounts(a,host,port,tls,username,credential,fixture_file,server_caps)
  VALUES('imap','h',993,'tls','u','c1',0,'IMAP4rev1'),('ro','h',993,'tls','v','c2',0,'IMAP4rev1'),
  ('bare','h',993,'tls','w','c3',0,'IMAP4rev1 UIDPLUS');
INSERT INTO collections VALUES('imap','INBOX','Inbox','inbox'),('ro','INBOX','Inbox','inbox');
INSERT INTO write_policy VALUES('imap',NULL,NULL),('ro',NULL,NULL);
INSERT INTO write_folder VALUES('imap','INBOX',1,0),('ro','INBOX',0,1);
INSERT INTO google_accounts(a,config_path,credential) VALUES('g','g.json','cg'),('gu','gu.json','cgu');
INSERT INTO modify_grant VALUES('g',1);
)sql";

bool prepare(WorkerRig& rig) {
  auto& s = rig.worker->store;
  return s.schema_steps().init_credentials() && s.schema_steps().init_google() &&
         s.schema_steps().init_outbox() && rig.sql(kAccounts);
}

orvel_mail::Draft draft(std::string account, std::int64_t revision = 3, std::string id = "d1") {
  orvel_mail::Draft d;
  d.id = std::move(id);
  d.account = std::move(account);
  d.revision = revision;
  return d;
}

std::string place_text(const DraftPlace& p) {
  if (std::holds_alternative<DraftPlace::Local>(p.v)) return "Local";
  if (const auto* off = std::get_if<DraftPlace::Off>(&p.v)) return "Off " + off->reason;
  return "Provider";
}

TEST(WorkerDraftPlace, ByKindRightsFixtureAndMesh) {
  struct Case {
    const char* name;
    const char* account;
    bool fixture;
    bool mesh;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"IMAP whose read flag may be written", "imap", false, false, "Provider"},
      {"IMAP with stars only is read-only", "ro", false, false, "Off readOnly"},
      {"fixture mode does not need the read flag", "ro", true, false, "Provider"},
      {"IMAP without write-back", "bare", false, false, "Off readOnly"},
      {"Google with writes on", "g", false, false, "Provider"},
      {"Google needing a grant stays off even in fixture mode", "gu", true, false, "Off readOnly"},
      {"with the mesh on, the fetching computer keeps the copy", "imap", false, true, "Provider"},
      {"a synthetic account has no provider copy", "s", false, false, "Local"},
      {"an unknown account", "nobody", false, false, "Local"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api::Options options;
    if (c.mesh) options.peers = std::make_shared<testing::NoPeers>();
    WorkerRig rig(options);
    ASSERT_TRUE(rig.worker);
    ASSERT_TRUE(prepare(rig));
    Worker& w = *rig.worker;
    w.settings.fixture = c.fixture;
    EXPECT_EQ(place_text(w.drafts().draft_place(c.account)), c.want);
  }
}

TEST(WorkerDraftServer, FromPlaceRecordAndSchedule) {
  struct Case {
    const char* name;
    const char* account;
    std::string record;  // the draft_remote row of d1, values after (id,a); empty: none
    bool due;
    DraftServer want;
  };
  const std::vector<Case> cases = {
      {"no record, due", "imap", "", true, DraftServer::Pending{}},
      {"no record, not due", "imap", "", false, DraftServer::Local{}},
      {"saved at this revision", "imap", "(state,saved_rev,saved_ms) VALUES('d1','imap','saved',3,1500)", false,
       DraftServer::Saved{3, 1500}},
      {"saved without a time", "imap", "(state,saved_rev) VALUES('d1','imap','saved',3)", false,
       DraftServer::Saved{3, 0}},
      {"saved at an older revision", "imap", "(state,saved_rev) VALUES('d1','imap','saved',2)", false,
       DraftServer::Pending{}},
      {"saving", "imap", "(state) VALUES('d1','imap','saving')", false, DraftServer::Saving{}},
      {"waiting with reason and next try", "imap",
       "(state,reason,next_ms) VALUES('d1','imap','waiting','offline',9000)", false,
       DraftServer::Waiting{"offline", 9000}},
      {"waiting without a reason", "imap", "(state) VALUES('d1','imap','waiting')", false,
       DraftServer::Waiting{"unavailable", std::nullopt}},
      {"deleted", "imap", "(state) VALUES('d1','imap','deleted')", false, DraftServer::DeletedElsewhere{}},
      {"conflict", "imap", "(state,remote_ms) VALUES('d1','imap','conflict',700)", false,
       DraftServer::Conflict{700}},
      {"conflict without a remote time", "imap", "(state) VALUES('d1','imap','conflict')", false,
       DraftServer::Conflict{0}},
      {"sent", "imap", "(state) VALUES('d1','imap','sent')", false, DraftServer::SentElsewhere{}},
      {"off with its reason", "imap", "(state,reason) VALUES('d1','imap','off','tooLarge')", false,
       DraftServer::Off{"tooLarge"}},
      {"off without a reason", "imap", "(state) VALUES('d1','imap','off')", false, DraftServer::Off{"server"}},
      {"pending", "imap", "(state) VALUES('d1','imap','pending')", false, DraftServer::Pending{}},
      {"a state this build does not know", "imap", "(state) VALUES('d1','imap','later')", false,
       DraftServer::Pending{}},
      {"a read-only account shows Off whatever the record", "ro", "(state) VALUES('d1','ro','sent')", true,
       DraftServer::Off{"readOnly"}},
      {"an account without a provider shows Local", "s", "(state) VALUES('d1','s','saving')", true,
       DraftServer::Local{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerRig rig;
    ASSERT_TRUE(rig.worker);
    ASSERT_TRUE(prepare(rig));
    Worker& w = *rig.worker;
    if (!c.record.empty()) {
      ASSERT_TRUE(rig.sql("INSERT INTO draft_remote(id,a," + c.record.substr(1)));
    }
    if (c.due) w.drafts().state().draft_sync.due.emplace("d1", std::chrono::steady_clock::now());
    const DraftServer got = w.drafts().draft_server(draft(c.account));
    EXPECT_EQ(got, c.want) << orvel_core::json::debug_text(got);
  }
}

TEST(WorkerDraftOther, OnlyWhileInConflict) {
  WorkerRig rig;
  ASSERT_TRUE(rig.worker);
  ASSERT_TRUE(prepare(rig));
  ASSERT_TRUE(rig.sql(
      "INSERT INTO draft_remote(id,a,state,other) VALUES('c','imap','conflict','e-2'),('n','imap','conflict',NULL),"
      "('k','imap','pending','e-3')"));
  Worker& w = *rig.worker;
  EXPECT_EQ(w.drafts().draft_other("c"), std::optional<std::string>("e-2"));
  EXPECT_EQ(w.drafts().draft_other("n"), std::nullopt);
  EXPECT_EQ(w.drafts().draft_other("k"), std::nullopt);  // kept after the person chose, but no longer shown
  EXPECT_EQ(w.drafts().draft_other("none"), std::nullopt);
}

// The result that `reply` hands an internal asker.
Outcome replied(Worker& w, Outcome result) {
  auto [tx, rx] = orvel_core::task::oneshot<Outcome>();
  w.reply(w.ask(std::move(tx)), std::move(result));
  auto got = rx.try_take();
  EXPECT_TRUE(got);
  if (!got) return orvel_core::Err(Fault(Fault::Closed{}));
  return std::move(*got);
}

TEST(WorkerDraftReply, CompletesTheEnvelopeOfDraftAnswers) {
  struct Case {
    const char* name;
    bool attached;
    DraftServer sent;  // the envelope's server state as the command left it
    std::optional<std::string> other_before;
    const char* record;  // the state of d1's row; none when empty
    DraftServer want;
    std::optional<std::string> other;
  };
  const std::vector<Case> cases = {
      {"a draft in conflict shows it and the other version", false, DraftServer::Local{}, std::nullopt, "conflict",
       DraftServer::Conflict{700}, "e-2"},
      {"an attachment's draft the same way", true, DraftServer::Pending{}, std::nullopt, "conflict",
       DraftServer::Conflict{700}, "e-2"},
      {"sent elsewhere stays, the other version is still filled in", false, DraftServer::SentElsewhere{},
       std::nullopt, "conflict", DraftServer::SentElsewhere{}, "e-2"},
      {"an out-of-date other version is cleared", false, DraftServer::Pending{}, "old", "saving",
       DraftServer::Saving{}, std::nullopt},
      {"no record and nothing due", true, DraftServer::Saving{}, "old", "", DraftServer::Local{}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerRig rig;
    ASSERT_TRUE(rig.worker);
    ASSERT_TRUE(prepare(rig));
    if (*c.record) {
      ASSERT_TRUE(rig.sql(std::string("INSERT INTO draft_remote(id,a,state,remote_ms,other) VALUES('d1','imap','") +
                          c.record + "',700,'e-2')"));
    }
    orvel_mail::Draft d = draft("imap");
    d.server = c.sent;
    d.other_version = c.other_before;
    const Answer sent = c.attached ? Answer(Answer::Attached{orvel_mail::DraftAttachment{}, {d}})
                                   : Answer(Answer::Draft{{d}});
    const Outcome got = replied(*rig.worker, Outcome(sent));
    ASSERT_TRUE(got);
    const orvel_mail::Draft* out = c.attached ? &std::get<Answer::Attached>(got->v).draft.draft
                                              : &std::get<Answer::Draft>(got->v).value.draft;
    EXPECT_EQ(out->server, c.want) << orvel_core::json::debug_text(out->server);
    EXPECT_EQ(out->other_version, c.other);
    orvel_mail::Draft rest = *out;  // nothing else of the draft changes
    rest.server = d.server;
    rest.other_version = d.other_version;
    EXPECT_EQ(rest, d);
  }
}

TEST(WorkerDraftReply, OtherAnswersAndFaultsPassUnchanged) {
  WorkerRig rig;
  ASSERT_TRUE(rig.worker);
  ASSERT_TRUE(prepare(rig));
  ASSERT_TRUE(rig.sql("INSERT INTO draft_remote(id,a,state,other) VALUES('d1','imap','conflict','e-2')"));
  Worker& w = *rig.worker;
  const std::vector<Outcome> cases = {
      Outcome(Answer(Answer::DraftIds{{"d1"}})),
      Outcome(orvel_core::Err(Fault(Fault::Busy{}))),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c ? "an answer" : "a fault");
    const Outcome got = replied(w, c);
    ASSERT_EQ(static_cast<bool>(got), static_cast<bool>(c));
    if (c) {
      EXPECT_EQ(*got, *c);
    } else {
      EXPECT_EQ(got.error(), c.error());
    }
  }
}

}  // namespace drafts_test
}  // namespace orvel_engine::worker

// What a failed draft save becomes (off, or waiting with its retry after a
// growing delay) and when an edit is scheduled for saving.
namespace orvel_engine::worker {
namespace draft_sync_test {

using orvel_api::accounts::NetworkPath;
using orvel_source::FailureKind;
using testing::WorkerRig;

// IMAP account "imap" whose INBOX read flag may be written: its drafts are
// saved to the provider.
constexpr std::string_view kAccount = R"sql(
INSERT INTO accounts VALUES('imap','Imap','imap','Me','me@x',0,'folders',1);
INSERT INTO imap_accounts(a,host,port,tls,username,credential,fixture_file,server_caps)
  VALUES('imap','h',993,'tls','u','c1',0,'IMAP4rev1');
INSERT INTO collections VALUES('imap','INBOX','Inbox','inbox');
INSERT INTO write_policy VALUES('imap',NULL,NULL);
INSERT INTO write_folder VALUES('imap','INBOX',1,0);
)sql";

bool prepare(WorkerRig& rig) {
  auto& s = rig.worker->store;
  return s.schema_steps().init_credentials() && s.schema_steps().init_google() &&
         s.schema_steps().init_outbox() && s.schema_steps().init_submissions() &&
         s.schema_steps().init_attachments() && rig.sql(kAccount);
}

orvel_mail::Draft stored_draft(Worker& w, std::string subject = "Hello") {
  orvel_mail::Draft d;
  d.id = orvel_mail::new_id();
  d.account = "imap";
  d.revision = 1;
  d.fields.subject = std::move(subject);
  EXPECT_TRUE(w.store.outbox().save_new_draft(d));
  return d;
}

orvel_store::draft_remote::DraftRemote record(Worker& w, const std::string& id) {
  auto r = w.store.outbox().draft_remote(id);
  EXPECT_TRUE(r && *r);
  return r && *r ? **r : orvel_store::draft_remote::DraftRemote{};
}

TEST(DraftSaveFailed, EachFaultEndsOffOrWaitingWithItsReason) {
  struct Case {
    const char* name;
    Fault fault;
    bool offline;
    const char* state;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"a message the server cannot take", Fault(Fault::Invalid{}), false, "off", "server"},
      {"no write access", Fault(Fault::ReadOnly{}), false, "off", "readOnly"},
      {"too large", orvel_api::fault::client_fault(FailureKind::Limit, "appendLimit"), false, "off", "tooLarge"},
      {"refused permission", orvel_api::fault::client_fault(FailureKind::Permission, "p"), false, "off", "readOnly"},
      {"off even while offline", Fault(Fault::Invalid{}), true, "off", "server"},
      {"anything else while offline", Fault(Fault::Storage{}), true, "waiting", "offline"},
      {"the provider's rate limit", orvel_api::fault::client_fault(FailureKind::RateLimited, "r"), false, "waiting",
       "rateLimited"},
      {"rate limited", Fault(Fault::RateLimited{5}), false, "waiting", "rateLimited"},
      {"sign-in needed", Fault(Fault::AuthRequired{}), false, "waiting", "signIn"},
      {"credentials unavailable", Fault(Fault::Credentials{}), false, "waiting", "signIn"},
      {"server busy", Fault(Fault::Busy{}), false, "waiting", "unavailable"},
      {"provider down", orvel_api::fault::client_fault(FailureKind::Unavailable, "u"), false, "waiting",
       "unavailable"},
  };
  WorkerRig rig;
  ASSERT_TRUE(rig.worker);
  ASSERT_TRUE(prepare(rig));
  Worker& w = *rig.worker;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    w.connectivity.assume(c.offline ? NetworkPath::Offline : NetworkPath::Unmetered);
    const auto d = stored_draft(w);
    w.drafts().draft_failed(d.id, c.fault);
    const auto r = record(w, d.id);
    EXPECT_EQ(r.state, c.state);
    EXPECT_EQ(r.reason, std::optional<std::string>(c.reason));
    // Only a waiting draft is tried again.
    EXPECT_EQ(w.drafts().state().draft_sync.due.contains(d.id), std::string(c.state) == "waiting");
    EXPECT_EQ(r.next_ms.has_value(), std::string(c.state) == "waiting");
  }
  // A draft that is gone meanwhile leaves no record.
  w.drafts().draft_failed("gone", Fault(Fault::Busy{}));
  auto none = w.store.outbox().draft_remote("gone");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST(DraftSaveFailed, RetriesWaitLongerEachTimeUpToFiveMinutes) {
  WorkerRig rig;
  ASSERT_TRUE(rig.worker);
  ASSERT_TRUE(prepare(rig));
  Worker& w = *rig.worker;
  const auto d = stored_draft(w);
  const std::vector<std::int64_t> delays = {30, 60, 120, 240, 300, 300};
  for (std::size_t i = 0; i < delays.size(); ++i) {
    SCOPED_TRACE(i);
    const std::int64_t before_ms = orvel_core::time::now_ms();
    const auto before = std::chrono::steady_clock::now();
    w.drafts().draft_failed(d.id, Fault(Fault::Busy{}));
    const auto after = std::chrono::steady_clock::now();
    const auto r = record(w, d.id);
    EXPECT_EQ(r.attempt, static_cast<std::int64_t>(i + 1));
    ASSERT_TRUE(r.next_ms);
    EXPECT_GE(*r.next_ms - before_ms, delays[i] * 1000);
    EXPECT_LE(*r.next_ms - before_ms, delays[i] * 1000 + 1000);
    const auto due = w.drafts().state().draft_sync.due.at(d.id);
    EXPECT_GE(due, before + std::chrono::seconds(delays[i]));
    EXPECT_LE(due, after + std::chrono::seconds(delays[i]));
  }
}

TEST(DraftTouched, EditsAreScheduledOnlyWhenTheyCanBeSaved) {
  WorkerRig rig;
  ASSERT_TRUE(rig.worker);
  ASSERT_TRUE(prepare(rig));
  Worker& w = *rig.worker;
  struct Case {
    const char* name;
    bool live;
    std::string record;  // the draft_remote columns and values after (id,a
    bool empty;
    bool scheduled;
  };
  const std::vector<Case> cases = {
      {"an edit with background work on", true, "", false, true},
      {"background work off", false, "", false, false},
      {"a new empty draft", true, "", true, false},
      {"an empty draft whose copy must be emptied", true, ",state,server) VALUES(?,'imap','saved','s1')", true, true},
      {"waiting for the person after a conflict", true, ",state) VALUES(?,'imap','conflict')", false, false},
      {"the person keeps the local version", true, ",state,force) VALUES(?,'imap','pending',1)", false, true},
      {"sent from elsewhere", true, ",state) VALUES(?,'imap','sent')", false, false},
      {"already saved at this revision", true, ",state,saved_rev) VALUES(?,'imap','saved',1)", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    w.settings.background = c.live;
    const auto d = stored_draft(w, c.empty ? " " : "Hello");
    if (!c.record.empty()) {
      std::string values = c.record;
      values.replace(values.find('?'), 1, "'" + d.id + "'");
      ASSERT_TRUE(rig.sql("INSERT INTO draft_remote(id,a" + values));
    }
    w.drafts().draft_touched(d);
    EXPECT_EQ(w.drafts().state().draft_sync.due.contains(d.id), c.scheduled);
    // Flushing saves at once even with background work off.
    if (!c.live) {
      ASSERT_TRUE(w.drafts().flush_draft(d.id));
      ASSERT_TRUE(w.drafts().state().draft_sync.due.contains(d.id));
      EXPECT_LE(w.drafts().state().draft_sync.due.at(d.id), std::chrono::steady_clock::now());
    }
  }
}

TEST(ResumeFetches, APartWhoseMessageIsGoneFailsItsAttachment) {
  WorkerRig rig;
  ASSERT_TRUE(rig.worker);
  ASSERT_TRUE(prepare(rig));
  Worker& w = *rig.worker;
  orvel_mail::Draft d = stored_draft(w);
  orvel_mail::DraftAttachment part;
  part.id = orvel_mail::new_id();
  part.name = "report.pdf";
  part.mime = "application/pdf";
  part.size = 10;
  part.state = orvel_mail::AttachState::Fetching{0, 10};
  part.source = std::pair<std::string, std::string>("no-such-message", "2");
  ASSERT_TRUE(w.store.outbox().add_attachment(d.id, part));
  w.viewer().resume_fetches();
  auto after = w.store.outbox().draft(d.id);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->attachments.size(), 1u);
  const auto* failed = std::get_if<orvel_mail::AttachState::Failed>(&after->attachments[0].state.v);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->reason, Fault(Fault::Stale{}).message());
  // Nothing is left to resume.
  auto left = w.store.outbox().fetching_attachments();
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
}

}  // namespace draft_sync_test
}  // namespace orvel_engine::worker
