// Messages of a Gmail account written and sent through the engine's own
// commands and delivered through the HTTPS Gmail stand-in: the stand-in gets
// the frozen bytes once, whatever the upload meets on its way (a rate limit,
// a refused token, a cut connection), the local copy becomes the server's
// message once it is pulled.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "orvel_core/task/oneshot.hpp"
#include "orvel_core/task/select.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/accounts/google.hpp"
#include "orvel_engine/worker/accounts/testing.hpp"
#include "orvel_engine/worker/drafts/drafts.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_store/sending/deliveries.hpp"
#include "orvel_store/sending/outbox.hpp"
#include "source_gmail/http/api.hpp"
#include "source_gmail/http/curl_client.hpp"
#include "source_gmail/http/stand_in_http.hpp"
#include "source_gmail/stand_in/api_testing.hpp"
#include "source_gmail/stand_in/gmail_stand_in.hpp"

namespace orvel_engine::worker {
namespace delivery_gmail_test {

namespace asio = boost::asio;
namespace cmd = orvel_api::command;
namespace stand_in = source_gmail::stand_in;
using orvel_api::answer::Answer;
using orvel_api::mail::Outgoing;
using namespace std::chrono_literals;

constexpr std::string_view kSendStart = "POST /upload/gmail/v1/users/me/messages/send";
constexpr std::string_view kDraftStart = "POST /upload/gmail/v1/users/me/drafts";
constexpr std::string_view kChunk = "PUT /upload/session/";

// The Gmail account "acct7" (me@example.com, sending as itself) that may
// write; its one client talks to the stand-in, trusting only the test
// authority, and does not wait out the pauses between attempts.
struct Rig : testing::ImapAccountRig {
  Rig() {
    for (auto init : {&orvel_store::schema::Steps::init_attachments,
                      &orvel_store::schema::Steps::init_draft_remote,
                      &orvel_store::schema::Steps::init_mesh_store,
                      &orvel_store::schema::Steps::init_google_clients})
      EXPECT_TRUE((w().store.schema_steps().*init)());
    config = std::filesystem::path(::testing::TempDir()) / ("gmail-send-" + std::to_string(::getpid()) + ".env");
    EXPECT_TRUE(rig.sql(
        "INSERT INTO accounts VALUES('acct7','Mail','google','Me','me@example.com',0,'labels',1);"
        "INSERT INTO google_accounts(a,config_path,credential) VALUES('acct7','" + config.string() + "','cred7');"
        "INSERT INTO modify_grant(a,enabled) VALUES('acct7',1);"
        "INSERT INTO send_as VALUES('acct7','me@example.com','Me',1,1);"
        "INSERT INTO collections VALUES('acct7','acct7:g:l:INBOX','Inbox','inbox');"
        "INSERT INTO collections VALUES('acct7','acct7:g:l:SENT','Sent','sent');"));
    api = source_gmail::stand_in::signed_in_api(server, ca, config,
                                                std::make_shared<source_gmail::testing::MemoryVault>("1//refresh"));
    EXPECT_TRUE(api);
    if (!api) return;
    api->pause = [](source_gmail::http::Clock::duration) -> asio::awaitable<void> { co_return; };
    w().accounts().setup().keep_client("acct7", google::Cached{api});
    w().accounts().track("acct7");
  }
  ~Rig() { std::filesystem::remove(config); }

  // A draft to Bob written through the draft commands and stored; the
  // caller of a carried draft keeps its revision, one more for each put.
  orvel_mail::Draft write(const std::string& subject) {
    auto begun = run(cmd::Command(cmd::BeginDraft{std::nullopt, "acct7", orvel_mail::Mode::New, {}, {}}));
    const auto* d = begun ? std::get_if<Answer::Draft>(&begun->v) : nullptr;
    EXPECT_TRUE(d) << (begun ? "another answer" : begun.error().message());
    if (!d) return {};
    return edit(d->value.draft, subject);
  }
  orvel_mail::Draft edit(const orvel_mail::Draft& draft, const std::string& subject) {
    orvel_mail::Fields fields;
    fields.to = {"Bob <bob@example.org>"};
    fields.subject = subject;
    fields.body = "Hello Bob,\nthe numbers are in.\n";
    auto put = run(cmd::Command(
        cmd::PutDraft{draft.id, "acct7", orvel_mail::Mode::New, {}, {}, draft.revision + 1, fields, ""}));
    const auto* stored = put ? std::get_if<Answer::Draft>(&put->v) : nullptr;
    EXPECT_TRUE(stored) << (put ? "another answer" : put.error().message());
    return stored ? stored->value.draft : orvel_mail::Draft{};
  }
  // The draft sent: held behind the undo hold, which then ends.
  Outgoing send(const std::string& subject) {
    const orvel_mail::Draft d = write(subject);
    const Outgoing held = outgoing(run(cmd::Command(cmd::SendDraft{d.id, d.revision})));
    EXPECT_EQ(held.state, "held");
    EXPECT_TRUE(rig.sql("UPDATE submission SET due=0 WHERE state='held'"));
    return held;
  }
  static Outgoing outgoing(const Outcome& o) {
    const auto* s = o ? std::get_if<Answer::Submission>(&o->v) : nullptr;
    EXPECT_TRUE(s) << (o ? "another answer" : o.error().message());
    return s ? s->value : Outgoing{};
  }
  Outcome drive(std::int64_t id) { return run(cmd::Command(cmd::DriveOutgoing{id})); }
  std::string state(std::int64_t id) {
    return text("SELECT state||' '||filing FROM submission WHERE id=" + std::to_string(id));
  }
  // The frozen message of a submission.
  std::string frozen(std::int64_t id) {
    auto p = w().store.outbox().payload(id);
    EXPECT_TRUE(p);
    return p ? p->raw : std::string();
  }
  // The messages the stand-in holds as sent.
  std::vector<std::pair<std::string, stand_in::StoredMessage>> sent() {
    std::vector<std::pair<std::string, stand_in::StoredMessage>> out;
    for (int i = 1; i <= 20; ++i) {
      const std::string id = "u" + std::to_string(i);
      if (auto m = server.message(id); m && m->labels.contains("SENT")) out.emplace_back(id, *m);
    }
    return out;
  }

  // One sync turn of the account, its pages taken in and its jobs' ends
  // routed as the owner loop routes them.
  void sync() { sync_settled("acct7"); }

  // Saves the draft's server copy now, as the draft tick would.
  void save(const std::string& draft) {
    rt->block_on([](Worker& w, std::string id) -> asio::awaitable<void> {
      w.drafts().start_draft_save(id);
      co_return;
    }(w(), draft));
    drain();
  }
  std::string draft_state(const std::string& draft) {
    return text("SELECT state FROM draft_remote WHERE id='" + draft + "'");
  }

  stand_in::Authority ca;
  stand_in::GmailStandIn server{ca};
  std::shared_ptr<source_gmail::http::Api> api;
  std::filesystem::path config;
};

TEST(GmailDelivery, AHeldMessageGoesOutOnceAndItsLocalCopyBecomesTheServersMessage) {
  Rig r;
  const Outgoing held = r.send("Quarterly numbers");
  const Outgoing accepted = Rig::outgoing(r.drive(held.id));
  EXPECT_EQ(accepted.state, "accepted");
  EXPECT_EQ(accepted.filing, "provider");

  // The stand-in took the frozen message as it is, once, and files it itself.
  const auto sent = r.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].second.raw, r.frozen(held.id));
  EXPECT_EQ(r.server.calls("/upload/gmail/v1/users/me/messages/send").size(), 1u);
  EXPECT_TRUE(r.server.calls("messages/import").empty());
  const std::string remote = "acct7:g:m:" + sent[0].first;
  const std::string thread = "acct7:g:t:" + sent[0].second.thread;
  EXPECT_EQ(r.text("SELECT remote_entry||' '||thread FROM submission WHERE id=" + std::to_string(held.id)),
            remote + " " + thread);
  // Meanwhile the local copy shows in the Sent mailbox.
  const std::string local = "acct7:out:" + std::to_string(held.id);
  EXPECT_EQ(r.count("SELECT count(*) FROM memberships WHERE a='acct7' AND entry='" + local +
                    "' AND box='acct7:g:l:SENT'"),
            1);

  // Once the account pulls the server's message, the local copy merges into it.
  r.sync();
  EXPECT_EQ(r.count("SELECT count(*) FROM entries WHERE id='" + local + "'"), 0);
  EXPECT_EQ(r.count("SELECT count(*) FROM memberships WHERE a='acct7' AND entry='" + remote +
                    "' AND box='acct7:g:l:SENT'"),
            1);
  EXPECT_EQ(r.text("SELECT coalesce(local_entry,'none')||' '||remote_entry FROM submission WHERE id=" +
                   std::to_string(held.id)),
            "none " + remote);
  EXPECT_EQ(r.sent().size(), 1u);
}

// A reply goes out in its conversation's Gmail thread; when Gmail will not
// put it there, it is sent once more on its own, and only then.
TEST(GmailDelivery, AReplyGoesInItsThreadOrOnItsOwnWhenGmailRefusesTheThread) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "the thread refused" : "the thread taken");
    Rig r;
    r.server.add_message("m1", "t1", {"INBOX"},
                         "From: Bob <bob@example.org>\r\nTo: me@example.com\r\nSubject: Plans\r\n\r\nHi\r\n");
    ASSERT_TRUE(r.rig.sql(
        "INSERT INTO conversations VALUES('acct7','acct7:g:t:t1','Plans',0,'primary',0);"
        "INSERT INTO entries(a,id,conversation,author,date_ms,preview,unread,starred) "
        "VALUES('acct7','acct7:g:m:m1','acct7:g:t:t1','bob@example.org',0,'',0,0);"
        "INSERT INTO memberships VALUES('acct7','acct7:g:m:m1','acct7:g:l:INBOX');"));
    const Outgoing held = r.send("Re: Plans");
    ASSERT_TRUE(r.rig.sql("UPDATE submission SET draft=json_set(draft,'$.thread','acct7:g:t:t1') WHERE id=" +
                          std::to_string(held.id)));
    if (refused)
      r.server.fault(stand_in::Fault{std::string(kSendStart), stand_in::Fault::Kind::Answer,
                                     stand_in::Reply{400, {}, R"({"error":{"code":400,"message":"Invalid thread_id value"}})"}});
    EXPECT_EQ(Rig::outgoing(r.drive(held.id)).state, "accepted");

    std::vector<std::string> starts;
    for (const auto& q : r.server.seen())
      if (q.method == "POST" && q.path == "/upload/gmail/v1/users/me/messages/send") starts.push_back(q.body);
    ASSERT_EQ(starts.size(), refused ? 2u : 1u);
    EXPECT_NE(starts[0].find(R"("threadId":"t1")"), std::string::npos);
    if (refused) {
      EXPECT_EQ(starts[1].find("threadId"), std::string::npos);
    }
    const auto sent = r.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].second.thread == "t1", !refused);
    EXPECT_EQ(r.text("SELECT thread FROM submission WHERE id=" + std::to_string(held.id)),
              "acct7:g:t:" + sent[0].second.thread);
  }
}

// An upload turned away for a while: at its start the delivery ends and the
// message is held again, due now, and goes out on the next try; within the
// upload the chunk is sent again in the same delivery. Either way one copy.
TEST(GmailDelivery, ARateLimitedUploadGoesOutOnceLater) {
  struct Case {
    std::string_view name;
    std::string_view match;
    bool held_again;
  };
  for (const Case& c : {Case{"at the start", kSendStart, true}, Case{"inside the upload", kChunk, false}}) {
    SCOPED_TRACE(c.name);
    Rig r;
    const Outgoing held = r.send("Busy day");
    r.server.fault(stand_in::Fault{std::string(c.match), stand_in::Fault::Kind::Answer,
                                   stand_in::Reply{429, {{"Retry-After", "7"}},
                                                   stand_in::GmailStandIn::error_body(429, "rateLimitExceeded",
                                                                                      "RESOURCE_EXHAUSTED")}});
    const Outcome first = r.drive(held.id);
    if (c.held_again) {
      // The upload's start does not read the server's wait: a minute.
      EXPECT_EQ(first, Outcome(orvel_core::Err(Fault(Fault::RateLimited{60}))));
      EXPECT_EQ(r.state(held.id), "held none");
      EXPECT_TRUE(r.sent().empty());
      EXPECT_EQ(Rig::outgoing(r.drive(held.id)).state, "accepted");
    } else {
      EXPECT_EQ(Rig::outgoing(first).state, "accepted");
    }
    const auto sent = r.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].second.raw, r.frozen(held.id));
    EXPECT_EQ(r.state(held.id), "accepted provider");
  }
}

// A token the server refuses is renewed once, and the message still goes
// out once.
TEST(GmailDelivery, ARefusedTokenIsRenewedOnce) {
  struct Case {
    std::string_view name;
    std::string_view match;
  };
  for (const Case& c : {Case{"at the upload's start", kSendStart}, Case{"on a chunk", kChunk}}) {
    SCOPED_TRACE(c.name);
    Rig r;
    const Outgoing held = r.send("Renewed");
    r.server.fault(stand_in::Fault{std::string(c.match), stand_in::Fault::Kind::Answer,
                                   stand_in::Reply{401, {},
                                                   stand_in::GmailStandIn::error_body(401, "authError",
                                                                                      "UNAUTHENTICATED")}});
    EXPECT_EQ(Rig::outgoing(r.drive(held.id)).state, "accepted");
    EXPECT_EQ(r.server.calls("/oauth/token").size(), 1u);
    ASSERT_EQ(r.sent().size(), 1u);
    EXPECT_EQ(r.sent()[0].second.raw, r.frozen(held.id));
  }
}

// A connection cut while the message uploads. Cut inside a chunk, the upload
// asks what the server holds and goes on from there. When the server took it
// all but every answer is lost, the send is uncertain; the next look finds
// it in the Sent mailbox and takes it as sent. Never a second copy.
TEST(GmailDelivery, ACutUploadNeverMakesASecondCopy) {
  {
    SCOPED_TRACE("cut inside a chunk");
    Rig r;
    const Outgoing held = r.send("Cut once");
    const std::size_t half = r.frozen(held.id).size() / 2;
    r.server.fault(stand_in::Fault{std::string(kChunk), stand_in::Fault::Kind::CutInside, {}, half});
    EXPECT_EQ(Rig::outgoing(r.drive(held.id)).state, "accepted");
    ASSERT_EQ(r.sent().size(), 1u);
    EXPECT_EQ(r.sent()[0].second.raw, r.frozen(held.id));
  }
  {
    SCOPED_TRACE("every answer lost after the server took it");
    Rig r;
    const Outgoing held = r.send("Cut for good");
    r.server.fault(stand_in::Fault{std::string(kChunk), stand_in::Fault::Kind::CutAfter});
    for (int i = 0; i < 6; ++i) r.server.fault(stand_in::Fault{std::string(kChunk), stand_in::Fault::Kind::CutBefore});
    EXPECT_EQ(Rig::outgoing(r.drive(held.id)).state, "uncertain");
    ASSERT_EQ(r.sent().size(), 1u);
    // Looked for by its Message-ID: found, from the sender, so sent.
    const Outgoing found = Rig::outgoing(r.drive(held.id));
    EXPECT_EQ(found.state, "accepted");
    EXPECT_EQ(found.filing, "confirmed");
    EXPECT_EQ(r.server.calls("/upload/gmail/v1/users/me/messages/send").size(), 1u);
    ASSERT_EQ(r.sent().size(), 1u);
    EXPECT_EQ(r.sent()[0].second.raw, r.frozen(held.id));
  }
}

// A held message stopped while it uploads, at 0 of its bytes: the upload is
// dropped, the send is canceled and its draft is back; nothing was sent.
TEST(GmailDelivery, AnUploadStoppedAtItsStartIsCanceled) {
  Rig r;
  const Outgoing held = r.send("Stop it");
  // The first chunk is turned away once; the upload then waits before it
  // asks what the server holds, until the test lets it go on.
  struct Gate {
    explicit Gate(orvel_core::task::OneshotReceiver<int> r) : rx(std::move(r)) {}
    orvel_core::task::OneshotReceiver<int> rx;
    std::atomic<bool> waiting{false};
    std::atomic<bool> used{false};
  };
  auto [open, gate_rx] = orvel_core::task::oneshot<int>();
  auto gate = std::make_shared<Gate>(std::move(gate_rx));
  r.api->pause = [gate](source_gmail::http::Clock::duration) -> asio::awaitable<void> {
    if (gate->used.exchange(true)) co_return;
    gate->waiting = true;
    (void)co_await gate->rx.async_wait();
  };
  r.server.fault(stand_in::Fault{std::string(kChunk), stand_in::Fault::Kind::Answer,
                                 stand_in::Reply{503, {}, stand_in::GmailStandIn::error_body(503, "backendError",
                                                                                             "UNAVAILABLE")}});
  auto [tx, rx] = orvel_core::task::oneshot<Outcome>();
  const std::uint64_t ask = r.w().ask(std::move(tx));
  EXPECT_FALSE(r.start(cmd::Command(cmd::DriveOutgoing{held.id}), ask));
  r.serve_until([&gate] { return gate->waiting.load(); });
  ASSERT_TRUE(gate->waiting);
  {
    auto entries = r.w().drafts().state().sending()->lock();
    ASSERT_TRUE(entries->contains(held.id));
    EXPECT_EQ(entries->at(held.id).sent, 0u);
    EXPECT_GT(entries->at(held.id).total, 0u);
  }
  EXPECT_TRUE(r.w().drafts().cancel_send(held.id));
  open.send(1);
  r.drain();
  auto answer = rx.try_take();
  ASSERT_TRUE(answer);
  EXPECT_EQ(Rig::outgoing(*answer).state, "canceled");
  EXPECT_TRUE(r.w().store.outbox().draft(held.draft.draft.id));
  EXPECT_TRUE(r.sent().empty());
  EXPECT_EQ(r.server.calls(std::string(kChunk).substr(4)).size(), 3u);  // the chunk, the question, the drop
  // Nothing uploads any more: too late to stop.
  EXPECT_FALSE(r.w().drafts().cancel_send(held.id));
}

// An account's sync turn delivers its due held message before it pulls; the
// pull then finds the sent message and the local copy merges into it.
TEST(GmailDelivery, TheSyncTurnDeliversTheDueMessageFirst) {
  Rig r;
  const Outgoing held = r.send("On the way");
  r.sync();
  EXPECT_EQ(r.state(held.id), "accepted provider");
  const auto sent = r.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].second.raw, r.frozen(held.id));
  // The upload came before the pull's first read of the message list.
  const auto seen = r.server.seen();
  std::size_t upload = seen.size(), listing = seen.size();
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (upload == seen.size() && seen[i].path == "/upload/gmail/v1/users/me/messages/send") upload = i;
    if (listing == seen.size() && seen[i].path == "/gmail/v1/users/me/messages") listing = i;
  }
  EXPECT_LT(upload, listing);
  EXPECT_EQ(r.count("SELECT count(*) FROM entries WHERE id='acct7:out:" + std::to_string(held.id) + "'"), 0);
  EXPECT_EQ(r.count("SELECT count(*) FROM entries WHERE id='acct7:g:m:" + sent[0].first + "'"), 1);
}

TEST(GmailDrafts, ADraftsServerCopyStaysOneDraft) {
  Rig r;
  orvel_mail::Draft d = r.write("First words");
  r.save(d.id);
  EXPECT_EQ(r.draft_state(d.id), "saved");
  ASSERT_EQ(r.server.drafts().size(), 1u);
  const std::string server_draft = r.server.drafts().begin()->first;
  const auto held = [&] {
    const auto drafts = r.server.drafts();
    EXPECT_EQ(drafts.size(), 1u);
    if (drafts.empty()) return std::string();
    EXPECT_EQ(drafts.begin()->first, server_draft);
    auto m = r.server.message(drafts.begin()->second);
    EXPECT_TRUE(m);
    return m ? m->raw : std::string();
  };
  EXPECT_NE(held().find("Subject: First words"), std::string::npos);

  // An update replaces the same server draft.
  d = r.edit(d, "Second words");
  r.save(d.id);
  EXPECT_EQ(r.draft_state(d.id), "saved");
  EXPECT_NE(held().find("Subject: Second words"), std::string::npos);

  // A save the server turns away waits; tried again, it replaces the same
  // draft rather than taking its own failed attempt for an edit elsewhere.
  d = r.edit(d, "Third words");
  r.server.fault(stand_in::Fault{"PUT /upload/gmail/v1/users/me/drafts/", stand_in::Fault::Kind::Answer,
                                 stand_in::Reply{503, {}, stand_in::GmailStandIn::error_body(503, "backendError",
                                                                                             "UNAVAILABLE")}});
  r.save(d.id);
  EXPECT_EQ(r.draft_state(d.id), "waiting");
  EXPECT_NE(held().find("Subject: Second words"), std::string::npos);
  r.save(d.id);
  EXPECT_EQ(r.draft_state(d.id), "saved");
  EXPECT_NE(held().find("Subject: Third words"), std::string::npos);
}

}  // namespace delivery_gmail_test
}  // namespace orvel_engine::worker
