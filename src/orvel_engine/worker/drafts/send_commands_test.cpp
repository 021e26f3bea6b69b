#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/worker/drafts/drafts.hpp"
#include "orvel_engine/worker/drafts/drafts_testing.hpp"
#include "orvel_engine/worker/drafts/out_files.hpp"
#include "orvel_engine/worker/sync/sync.hpp"
#include "orvel_engine/worker/testing.hpp"
#include "orvel_engine/worker/triage/triager.hpp"
#include "orvel_mail/base64.hpp"
#include "orvel_mail/compose.hpp"
#include "orvel_store/drafts_blobs.hpp"
#include "orvel_store/sending/outbox.hpp"
#include "orvel_store/upkeep/owner_upkeep.hpp"
#include "source_synthetic/synthetic.hpp"

namespace orvel_engine::worker {
namespace send_commands_test {

namespace cmd = orvel_api::command;
namespace task = orvel_core::task;
using orvel_api::answer::Answer;
using orvel_api::answer::Event;
using orvel_api::mail::Outgoing;
using orvel_core::Err;

constexpr std::uint32_t kSeed = 20261220;

// A worker on a demonstration profile whose first account may send, with a
// delivery double that records what it was asked to start.
struct Rig : testing::DrivenWorker {
  Rig() {
    if (rt && rig.worker) account = drafts_testing::demo_account(*rt, w(), kSeed);
    w().drafts().state().deliver = [this](const submission::DeliveryStart& start) -> orvel_core::Result<void, Fault> {
      starts.push_back(start);
      return {};
    };
  }
  void may_send() {
    run("INSERT OR IGNORE INTO imap_accounts(a,host,port,tls,username,test_ca,credential,fixture_file,server_caps) "
        "VALUES('" + account + "','imap.work.example',993,'tls','me',NULL,'ci',0,'IMAP4rev1')");
    run("INSERT OR IGNORE INTO smtp_settings VALUES('" + account + "','smtp.work.example',465,0,'me','cs','Sent',0)");
  }
  void run(const std::string& sql) {
    auto r = w().store.connection().batch(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }
  std::string text(const std::string& sql) {
    auto v = w().store.connection().query_one<std::string>(sql);
    return v ? *v : v.error().message();
  }

  Outcome ask(cmd::Command c) {
    const std::uint64_t id = ++next;
    command(id, std::move(c));
    return only(id);
  }

  // A stored new draft to Ann, changed by `edit` before it is stored.
  orvel_mail::Draft new_draft(const std::function<void(orvel_mail::Draft&)>& edit = {}) {
    auto d = orvel_mail::make_draft(account, {"me@work.example"}, orvel_mail::Mode::New, std::nullopt);
    EXPECT_TRUE(d);
    d->fields.to = {"Ann <ann@x.example>"};
    d->fields.subject = "Hello";
    if (edit) edit(*d);
    EXPECT_TRUE(w().store.outbox().save_new_draft(*d));
    return *d;
  }

  std::string account;
  std::vector<submission::DeliveryStart> starts;
  std::uint64_t next = 100;
};

using drafts_testing::answered_as;
using drafts_testing::fault_of;

Outgoing outgoing_of(const Outcome& o) {
  if (o) {
    if (const auto* s = std::get_if<Answer::Submission>(&o->v)) return s->value;
  }
  ADD_FAILURE() << answered_as(o);
  return {};
}

TEST(SendCommands, SendingNeedsATransportAndTheSeenRevision) {
  Rig r;
  ASSERT_TRUE(r.rt);
  const auto d = r.new_draft();
  EXPECT_EQ(answered_as(r.ask(cmd::Command(cmd::SendDraft{d.id, d.revision}))), "fault smtpTestRequired");
  r.may_send();
  EXPECT_EQ(answered_as(r.ask(cmd::Command(cmd::SendDraft{d.id, d.revision - 1}))), fault_of(Fault(Fault::Stale{})));
  EXPECT_TRUE(r.w().store.outbox().draft(d.id));

  const auto before = orvel_core::time::now_ms();
  const Outgoing o = outgoing_of(r.ask(cmd::Command(cmd::SendDraft{d.id, d.revision})));
  EXPECT_EQ(o.state, "held");
  EXPECT_GE(o.due_ms, before + 10'000);
  EXPECT_LE(o.due_ms, orvel_core::time::now_ms() + 10'000);
  ASSERT_TRUE(o.waiting);
  EXPECT_EQ(o.waiting->reason, "held");
  EXPECT_EQ(o.draft.draft.id, d.id);
  EXPECT_FALSE(o.draft.draft.action);
  EXPECT_EQ(r.text("SELECT envelope FROM submission"), R"(["ann@x.example"])");
  EXPECT_FALSE(r.w().store.outbox().draft(d.id));
  // The draft is gone: sending it again finds nothing.
  EXPECT_EQ(answered_as(r.ask(cmd::Command(cmd::SendDraft{d.id, d.revision}))), fault_of(Fault(Fault::Storage{})));

  // Undo restores it while held; once the hold has ended it is refused.
  EXPECT_EQ(answered_as(r.ask(cmd::Command(cmd::UndoSend{o.id}))), "Draft");
  EXPECT_TRUE(r.w().store.outbox().draft(d.id));
  EXPECT_EQ(answered_as(r.ask(cmd::Command(cmd::UndoSend{o.id}))), fault_of(Fault(Fault::Invalid{})));
}

// Before anything is frozen: a Gmail account's grant must allow changing
// mail, the account must be ready to send, and the From must be one of its
// verified identities.
TEST(SendCommands, TheAccountAndItsFromMustBeAllowedToSend) {
  Rig r;
  ASSERT_TRUE(r.rt);
  r.may_send();
  r.run("INSERT INTO accounts VALUES('gm','Gm','google','Me','g@x.example',0,'labels',1);"
        "INSERT INTO google_accounts(a,config_path,credential) VALUES('gm','gm.json','cgm')");
  const auto gmail_draft = [&](std::optional<std::string> from) {
    auto d = orvel_mail::make_draft("gm", {"g@x.example"}, orvel_mail::Mode::New, std::nullopt);
    EXPECT_TRUE(d);
    d->fields.to = {"Ann <ann@x.example>"};
    d->fields.subject = "Hello";
    d->from = std::move(from);
    EXPECT_TRUE(r.w().store.outbox().save_new_draft(*d));
    return *d;
  };
  const auto send = [&](const orvel_mail::Draft& d) {
    return answered_as(r.ask(cmd::Command(cmd::SendDraft{d.id, d.revision})));
  };
  struct Step {
    const char* name;
    const char* sql;  // what changes first
    std::optional<std::string> from;
    const char* want;
  };
  const std::vector<Step> steps = {
      {"no grant to change mail", "", std::nullopt, "fault modifyScopeRequired"},
      {"writes on, its only alias unverified",
       "INSERT INTO modify_grant VALUES('gm',1);INSERT INTO send_as VALUES('gm','g@x.example','Me',1,0)", std::nullopt,
       "fault fromNotVerified"},
      {"an unverified alias as From beside a verified one",
       "UPDATE send_as SET verified=1;INSERT INTO send_as VALUES('gm','al@x.example','Al',0,0)",
       std::string("Al <AL@x.example>"), "fault fromNotVerified"},
      {"an address the account does not have as From", "", std::string("else@x.example"), "fault fromNotVerified"},
      {"its verified alias", "", std::nullopt, "Submission"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (*step.sql) r.run(step.sql);
    const auto d = gmail_draft(step.from);
    EXPECT_EQ(send(d), step.want);
    // A refused send leaves its draft in place.
    EXPECT_EQ(r.w().store.outbox().draft(d.id).has_value(), std::string_view(step.want) != "Submission");
  }
  // An IMAP account sends only as its own address.
  const auto other = r.new_draft([](auto& x) { x.from = "Mallory <mallory@elsewhere.example>"; });
  EXPECT_EQ(answered_as(r.ask(cmd::Command(cmd::SendDraft{other.id, other.revision}))), "fault fromNotVerified");
  EXPECT_EQ(r.text("SELECT CAST(count(*) AS TEXT) FROM submission WHERE a='" + r.account + "'"), "0");
}

// Adds to draft `d` of `r` an attachment in `state` whose blob holds `bytes`.
orvel_mail::Draft attach(Rig& r, const orvel_mail::Draft& d, const std::string& bytes,
                         orvel_mail::AttachState state = orvel_mail::AttachState::Ready{}) {
  const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  auto taken = orvel_store::blobs::take(r.w().profile, view, bytes.size(), outfiles::sha());
  EXPECT_TRUE(taken);
  if (!taken) return d;
  orvel_mail::DraftAttachment a;
  a.id = orvel_mail::new_id();
  a.name = "data.csv";
  a.mime = "text/csv";
  a.size = taken->size;
  a.blob = taken->blob;
  a.sha256 = taken->sha256;
  a.state = std::move(state);
  auto attached = r.w().store.outbox().add_attachment(d.id, a);
  EXPECT_TRUE(attached);
  return attached ? *attached : d;
}

// The account's SMTP server takes messages of at most `size` bytes.
void server_takes(Rig& r, std::uint64_t size) {
  r.run("INSERT OR REPLACE INTO smtp_size VALUES('" + r.account + "'," + std::to_string(size) + ",0)");
}

TEST(SendCommands, TheHeldSubmissionCarriesTheFrozenMessage) {
  Rig r;
  ASSERT_TRUE(r.rt);
  r.may_send();
  r.run("UPDATE accounts SET identity_name='Mia Pell',endpoint='me@work.example' WHERE id='" + r.account + "'");
  const std::string csv = "name,count\nann,2\n";
  const auto d = attach(r, r.new_draft([](auto& x) { x.fields.bcc = {"ANN@x.example", "Bo <bo@y.example>"}; }), csv);
  ASSERT_EQ(d.attachments.size(), 1u);
  const Outgoing o = outgoing_of(r.ask(cmd::Command(cmd::SendDraft{d.id, d.revision})));
  const std::string where = " FROM submission WHERE id=" + std::to_string(o.id);
  const std::string raw = r.text("SELECT CAST(raw AS TEXT)" + where);
  const std::string mid = r.text("SELECT mid" + where);
  EXPECT_EQ(o.mid, mid);
  EXPECT_EQ(mid.find_first_of("<> "), std::string::npos);
  EXPECT_TRUE(mid.ends_with("@work.example")) << mid;
  EXPECT_TRUE(raw.starts_with("From: \"Mia Pell\" <me@work.example>\r\nMessage-ID: <" + mid + ">\r\n")) << raw;
  const std::vector<std::string> lines = {"Subject: Hello", "To: Ann <ann@x.example>",
                                          "Bcc: ANN@x.example, Bo <bo@y.example>", "MIME-Version: 1.0",
                                          "Content-Disposition: attachment; filename=\"data.csv\"",
                                          orvel_mail::base64::encode(csv)};
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    EXPECT_NE(raw.find("\r\n" + line + "\r\n"), std::string::npos) << raw;
  }
  // Each address once, in its first form; the Bcc stays in the held bytes.
  EXPECT_EQ(r.text("SELECT envelope" + where), R"(["ann@x.example","bo@y.example"])");
  EXPECT_EQ(r.text("SELECT sender || '|' || name" + where), "me@work.example|Mia Pell");

  // The draft's own From name goes before the identity's.
  const auto own = r.new_draft([](auto& x) { x.from = "Mia at Work <me@work.example>"; });
  const Outgoing named = outgoing_of(r.ask(cmd::Command(cmd::SendDraft{own.id, own.revision})));
  EXPECT_TRUE(r.text("SELECT CAST(raw AS TEXT) FROM submission WHERE id=" + std::to_string(named.id))
                  .starts_with("From: \"Mia at Work\" <me@work.example>\r\n"));
}

TEST(SendCommands, AttachmentsThatCannotGoOutStopTheSend) {
  struct Case {
    const char* name;
    std::function<orvel_mail::Draft(Rig&, const orvel_mail::Draft&)> make;
    std::string answer;
  };
  const auto changed_on_disk = [](Rig& r, const orvel_mail::Draft& d) {
    auto a = attach(r, d, "abcd");
    std::ofstream(orvel_store::blobs::folder(r.w().profile) / a.attachments.back().blob, std::ios::binary) << "abce";
    return a;
  };
  const auto gone = [](Rig& r, const orvel_mail::Draft& d) {
    auto a = attach(r, d, "abcd");
    std::filesystem::remove(orvel_store::blobs::folder(r.w().profile) / a.attachments.back().blob);
    return a;
  };
  const auto cut_short = [](Rig& r, const orvel_mail::Draft& d) {
    auto a = attach(r, d, "abcd");
    std::ofstream(orvel_store::blobs::folder(r.w().profile) / a.attachments.back().blob, std::ios::binary) << "abc";
    return a;
  };
  const auto fetching = [](Rig& r, const orvel_mail::Draft& d) {
    return attach(r, attach(r, d, "ready"), "half", orvel_mail::AttachState::Fetching{2, 4});
  };
  const auto over_budget = [](Rig& r, const orvel_mail::Draft& d) {
    server_takes(r, 65536 + 78);  // room for 57 attachment bytes
    return attach(r, attach(r, d, std::string(30, 'a')), std::string(28, 'b'));
  };
  const auto within_budget = [](Rig& r, const orvel_mail::Draft& d) {
    server_takes(r, 65536 + 78);
    return attach(r, attach(r, d, std::string(30, 'a')), std::string(27, 'b'));
  };
  const std::vector<Case> cases = {
      {"a blob changed after it was stored", changed_on_disk, "fault attachmentDamaged"},
      {"a blob removed from the folder", gone, "fault attachmentMissing"},
      {"a blob shorter than its record", cut_short, "fault attachmentMissing"},
      {"one attachment still being copied", fetching, "fault attachmentsNotReady"},
      {"attachments past the budget", over_budget, "fault messageTooLarge"},
      {"attachments exactly at the budget", within_budget, "Submission"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    ASSERT_TRUE(r.rt);
    r.may_send();
    const auto d = c.make(r, r.new_draft());
    EXPECT_EQ(answered_as(r.ask(cmd::Command(cmd::SendDraft{d.id, d.revision}))), c.answer);
    const bool held = c.answer == "Submission";
    EXPECT_EQ(r.text("SELECT CAST(count(*) AS TEXT) FROM submission"), held ? "1" : "0");
    EXPECT_EQ(static_cast<bool>(r.w().store.outbox().draft(d.id)), !held);
  }
}

TEST(SendCommands, AMessageAtTheServersLimitIsHeldAndOneByteMoreIsNot) {
  Rig r;
  ASSERT_TRUE(r.rt);
  r.may_send();
  const auto first = r.new_draft();
  const Outgoing o = outgoing_of(r.ask(cmd::Command(cmd::SendDraft{first.id, first.revision})));
  const auto size = r.w().store.connection().query_one<std::int64_t>(
      "SELECT length(raw) FROM submission WHERE id=" + std::to_string(o.id));
  ASSERT_TRUE(size);

  server_takes(r, static_cast<std::uint64_t>(*size) - 1);
  const auto over = r.new_draft();
  EXPECT_EQ(answered_as(r.ask(cmd::Command(cmd::SendDraft{over.id, over.revision}))), "fault messageTooLarge");
  EXPECT_TRUE(r.w().store.outbox().draft(over.id));

  server_takes(r, static_cast<std::uint64_t>(*size));
  EXPECT_EQ(answered_as(r.ask(cmd::Command(cmd::SendDraft{over.id, over.revision}))), "Submission");
}

TEST(SendCommands, ADraftThatMakesNoMessageIsRefusedAsInvalid) {
  Rig r;
  ASSERT_TRUE(r.rt);
  r.may_send();
  const auto d = r.new_draft([](auto& x) { x.fields.to = {"not an address"}; });
  EXPECT_EQ(answered_as(r.ask(cmd::Command(cmd::SendDraft{d.id, d.revision}))), fault_of(Fault(Fault::Invalid{})));
  EXPECT_TRUE(r.w().store.outbox().draft(d.id));
  EXPECT_EQ(r.text("SELECT CAST(count(*) AS TEXT) FROM submission"), "0");
}

TEST(SendCommands, DiagnosticSendsMarkOnlySendDraft) {
  Rig r;
  ASSERT_TRUE(r.rt);
  r.may_send();
  r.w().settings.diagnostic_sends = true;
  const auto now_sent = r.new_draft();
  const Outgoing o = outgoing_of(r.ask(cmd::Command(cmd::SendDraft{now_sent.id, now_sent.revision})));
  EXPECT_TRUE(o.draft.draft.action);
  const auto later = r.new_draft();
  const auto at = orvel_core::time::now_ms() + 3'600'000;
  const Outgoing l = outgoing_of(r.ask(cmd::Command(cmd::SendLater{later.id, later.revision, at})));
  EXPECT_FALSE(l.draft.draft.action);
  EXPECT_EQ(l.state, "scheduled");
  EXPECT_EQ(l.due_ms, at);
}

TEST(SendCommands, SchedulingNeedsMoreThanTheHold) {
  Rig r;
  ASSERT_TRUE(r.rt);
  r.may_send();
  const auto d = r.new_draft();
  const std::string invalid = fault_of(Fault(Fault::Invalid{}));
  // The clock moves on during the call, so "exactly at the hold" is in the past by then.
  EXPECT_EQ(answered_as(r.ask(cmd::Command(cmd::SendLater{d.id, d.revision, orvel_core::time::now_ms() + 10'000}))),
            invalid);
  EXPECT_EQ(answered_as(r.ask(cmd::Command(cmd::SendLater{d.id, d.revision + 1, orvel_core::time::now_ms() + 60'000}))),
            fault_of(Fault(Fault::Stale{})));
  const Outgoing o =
      outgoing_of(r.ask(cmd::Command(cmd::SendLater{d.id, d.revision, orvel_core::time::now_ms() + 60'000})));
  EXPECT_EQ(answered_as(r.ask(cmd::Command(cmd::Reschedule{o.id, orvel_core::time::now_ms()}))), invalid);
  const auto at = orvel_core::time::now_ms() + 120'000;
  const Outgoing moved = outgoing_of(r.ask(cmd::Command(cmd::Reschedule{o.id, at})));
  EXPECT_EQ(moved.due_ms, at);
  ASSERT_TRUE(moved.waiting);
  EXPECT_EQ(moved.waiting->reason, "scheduled");

  // Nothing due: LaterNow releases nothing; once due, the message is held again.
  auto count = [&] {
    const auto got = r.ask(cmd::Command(cmd::LaterNow{}));
    const auto* c = got ? std::get_if<Answer::Count>(&got->v) : nullptr;
    return c ? static_cast<std::int64_t>(c->value) : -1;
  };
  EXPECT_EQ(count(), 0);
  r.run("UPDATE submission SET due=1");
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(r.text("SELECT state FROM submission"), "held");
  EXPECT_EQ(count(), 0);
}

TEST(SendCommands, AScheduledSendIsReleasedToTheHoldAtItsTimeOnce) {
  Rig r;
  ASSERT_TRUE(r.rt);
  r.may_send();
  const std::int64_t start = orvel_core::time::now_ms();
  orvel_core::time::NOW.store(start);
  const auto at = start + 60'000;
  auto count = [&] {
    const auto got = r.ask(cmd::Command(cmd::LaterNow{}));
    const auto* c = got ? std::get_if<Answer::Count>(&got->v) : nullptr;
    return c ? static_cast<std::int64_t>(c->value) : -1;
  };
  const auto d1 = r.new_draft();
  const auto d2 = r.new_draft();
  const Outgoing first = outgoing_of(r.ask(cmd::Command(cmd::SendLater{d1.id, d1.revision, at})));
  const Outgoing second = outgoing_of(r.ask(cmd::Command(cmd::SendLater{d2.id, d2.revision, at})));
  EXPECT_EQ(r.w().triage().next_later(), at);
  // Not held before its time, so no delivery is due.
  orvel_core::time::NOW.store(at - 1);
  EXPECT_EQ(count(), 0);
  EXPECT_FALSE(*r.w().store.owner_upkeep().next_hold(r.account));
  // Both of the account's sends go to the hold at once, due then.
  orvel_core::time::NOW.store(at + 5);
  EXPECT_EQ(count(), 2);
  for (const auto id : {first.id, second.id}) {
    EXPECT_EQ(r.text("SELECT json_array(state,due,scheduled_ms,released_ms) FROM submission WHERE id=" +
                     std::to_string(id)),
              "[\"held\"," + std::to_string(at + 5) + "," + std::to_string(at) + "," + std::to_string(at + 5) + "]");
  }
  EXPECT_EQ(*r.w().store.owner_upkeep().next_hold(r.account), at + 5);
  EXPECT_EQ(count(), 0);
  EXPECT_EQ(r.w().triage().next_later(), std::nullopt);
  orvel_core::time::NOW.store(orvel_core::time::UNPINNED);
}

TEST(SendCommands, DiscardingAndCancelling) {
  Rig r;
  ASSERT_TRUE(r.rt);
  r.may_send();
  const auto d = r.new_draft();
  const Outgoing o = outgoing_of(r.ask(cmd::Command(cmd::SendDraft{d.id, d.revision})));
  // Held but not going out yet: too late to cancel, UndoSend is for that.
  EXPECT_EQ(answered_as(r.ask(cmd::Command(cmd::CancelSend{o.id}))), "fault cancelTooLate");
  r.w().drafts().state().sending()->lock()->emplace(o.id, outfiles::Sending{10, 100});
  EXPECT_EQ(answered_as(r.ask(cmd::Command(cmd::CancelSend{o.id}))), "Action");
  EXPECT_TRUE(r.w().drafts().state().sending()->lock()->at(o.id).cancel);
  r.w().drafts().state().sending()->lock()->at(o.id) = outfiles::Sending{100, 100};
  EXPECT_EQ(answered_as(r.ask(cmd::Command(cmd::CancelSend{o.id}))), "fault cancelTooLate");

  EXPECT_EQ(answered_as(r.ask(cmd::Command(cmd::DiscardHeldSend{o.id}))), "Undone");
  EXPECT_EQ(answered_as(r.ask(cmd::Command(cmd::DiscardHeldSend{o.id}))), fault_of(Fault(Fault::Stale{})));
  EXPECT_FALSE(r.w().store.outbox().draft(d.id));
  EXPECT_EQ(answered_as(r.ask(cmd::Command(cmd::DiscardHeldSend{999}))), fault_of(Fault(Fault::Storage{})));
}

TEST(SendCommands, DrivingDecidesByStateAndAnswersWhenTheDeliveryEnds) {
  Rig r;
  ASSERT_TRUE(r.rt);
  r.may_send();
  const auto d = r.new_draft();
  const Outgoing o = outgoing_of(r.ask(cmd::Command(cmd::SendDraft{d.id, d.revision})));
  const std::string full = fault_of(Fault(Fault::Full{}));
  const std::string invalid = fault_of(Fault(Fault::Invalid{}));
  const std::string id = std::to_string(o.id);
  struct Case {
    const char* name;
    std::string sql;  // the submission's state before
    bool retry;
    std::string answer;  // empty: the delivery starts and nothing is answered now
  };
  const std::vector<Case> cases = {
      {"held, not due", "state='held',due=9000000000000", false, "Submission"},
      {"retrying a held one", "state='held',due=1", true, invalid},
      {"held and due", "state='held',due=1", false, ""},
      {"being transmitted", "state='submitting'", false, full},
      {"being filed", "state='uncertain',filing='filing'", false, full},
      {"uncertain", "state='uncertain',filing='none'", false, ""},
      {"unconfirmed, retried", "state='unconfirmed'", true, ""},
      {"unconfirmed, driven", "state='unconfirmed',check_to=NULL", false, "Submission"},
      {"a send check to itself", "state='unconfirmed',check_to=a", false, ""},
      {"accepted, copy pending", "state='accepted',check_to=NULL,filing='pending'", false, ""},
      {"accepted and filed", "state='accepted',filing='none'", false, "Submission"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    r.run("UPDATE submission SET " + c.sql + " WHERE id=" + id);
    r.starts.clear();
    const std::uint64_t request = ++r.next;
    r.command(request, c.retry ? cmd::Command(cmd::RetrySend{o.id}) : cmd::Command(cmd::DriveOutgoing{o.id}));
    const auto got = r.answers(request);
    if (c.answer.empty()) {
      EXPECT_TRUE(got.empty());
      ASSERT_EQ(r.starts.size(), 1u);
      EXPECT_EQ(r.starts[0].id, o.id);
      EXPECT_EQ(r.starts[0].request, request);
      EXPECT_TRUE(r.starts[0].on_request);
      EXPECT_EQ(r.starts[0].retry, c.retry);
      // The delivery's end answers the request, once.
      r.w().reply(request, Answer(Answer::Submission{*r.w().store.outbox().outgoing(o.id)}));
      EXPECT_EQ(answered_as(r.only(request)), "Submission");
    } else {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(answered_as(got[0]), c.answer);
      EXPECT_TRUE(r.starts.empty());
      if (c.answer == "Submission") {
        EXPECT_FALSE(outgoing_of(got[0]).waiting);  // the record as read
      }
    }
  }

  // With a delivery running for the account, or no watch, nothing starts.
  r.run("UPDATE submission SET state='uncertain',filing='none' WHERE id=" + id);
  r.w().sync().runs().watches.at(r.account).delivery_running = true;
  EXPECT_EQ(answered_as(r.ask(cmd::Command(cmd::DriveOutgoing{o.id}))), full);
  r.w().sync().runs().watches.erase(r.account);
  EXPECT_EQ(answered_as(r.ask(cmd::Command(cmd::DriveOutgoing{o.id}))), full);
  EXPECT_TRUE(r.starts.empty());
}

TEST(SendCommands, ReadingAndSendAnyway) {
  Rig r;
  ASSERT_TRUE(r.rt);
  r.may_send();
  const auto first = r.new_draft();
  const Outgoing a = outgoing_of(r.ask(cmd::Command(cmd::SendDraft{first.id, first.revision})));
  const auto second = r.new_draft();
  const Outgoing b = outgoing_of(r.ask(cmd::Command(cmd::SendDraft{second.id, second.revision})));

  const Outgoing read = outgoing_of(r.ask(cmd::Command(cmd::Outgoing{a.id})));
  EXPECT_EQ(read.id, a.id);
  EXPECT_TRUE(read.waiting);
  const auto listed = r.ask(cmd::Command(cmd::ListOutgoing{r.account}));
  ASSERT_TRUE(listed && std::holds_alternative<Answer::OutgoingList>(listed->v)) << answered_as(listed);
  const auto& list = std::get<Answer::OutgoingList>(listed->v).value;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, b.id);
  EXPECT_TRUE(list[0].waiting);
  EXPECT_EQ(answered_as(r.ask(cmd::Command(cmd::ListOutgoing{"nobody"}))), fault_of(Fault(Fault::Invalid{})));

  EXPECT_EQ(answered_as(r.ask(cmd::Command(cmd::SendAnyway{a.id}))), fault_of(Fault(Fault::Invalid{})));
  r.run("UPDATE submission SET state='rejected',failure='{\"MaybeSentElsewhere\":{\"entry\":null}}' WHERE id=" +
        std::to_string(a.id));
  const Outgoing again = outgoing_of(r.ask(cmd::Command(cmd::SendAnyway{a.id})));
  EXPECT_EQ(again.state, "held");
  EXPECT_FALSE(again.failure);
  EXPECT_LE(again.due_ms, orvel_core::time::now_ms());
}

}  // namespace send_commands_test
}  // namespace orvel_engine::worker
