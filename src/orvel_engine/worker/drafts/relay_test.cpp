// Held sends of an account that another computer of the mesh leads, on a
// computer without a sign-in of its own for it: relayed to the lead through a
// scripted peer table, settled by the lead's answer, tried again while the
// lead is silent, never rejected once the lead may hold the message, and held
// back while the roles of the computers settle.

#include "orvel_engine/worker/drafts/drafts.hpp"
#include "orvel_engine/worker/drafts/relay.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <limits>
#include <mutex>

#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/drafts/drafts_testing.hpp"
#include "orvel_engine/worker/mesh/member.hpp"
#include "orvel_engine/worker/mesh/roles.hpp"
#include "orvel_engine/worker/sources_testing.hpp"
#include "orvel_engine/worker/sync/sync.hpp"
#include "orvel_engine/worker/testing.hpp"
#include "orvel_mail/compose.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_store/sending/deliveries.hpp"
#include "orvel_store/sending/outbox.hpp"

namespace orvel_engine::worker {
namespace relay_test {

namespace asio = boost::asio;
namespace cmd = orvel_api::command;
using orvel_api::answer::Answer;
using orvel_api::mail::Outgoing;
using orvel_core::Err;
using orvel_core::Result;
using orvel_store::repl::RelayAck;
using orvel_store::repl::RelayedSend;
using Instant = std::chrono::steady_clock::time_point;
using namespace std::chrono_literals;

constexpr std::uint32_t kSeed = 20261229;

// A peer table whose roster and relay answers the test writes; a relay with
// no answer written is taken.
class RelayPeers : public testing::NoPeers {
 public:
  std::vector<mesh::PeerSeen> roster() override {
    std::lock_guard lock(m_);
    return roster_;
  }
  mesh::Remote<RelayAck> relay(std::string server, RelayedSend send) override {
    Result<RelayAck, mesh::PeerError> answer = RelayAck{send.mid, "held"};
    {
      std::lock_guard lock(m_);
      relayed_.emplace_back(server, send);
      if (!answers_.empty()) {
        answer = std::move(answers_.front());
        answers_.pop_front();
      }
    }
    co_return answer;
  }
  // Servers in the roster and whether each is reachable.
  void servers(const std::vector<std::pair<std::string, bool>>& list) {
    std::lock_guard lock(m_);
    roster_.clear();
    for (const auto& [id, reachable] : list) {
      mesh::PeerSeen seen;
      seen.id = id;
      seen.reachable = reachable;
      roster_.push_back(std::move(seen));
    }
  }
  void answer(Result<RelayAck, mesh::PeerError> a) {
    std::lock_guard lock(m_);
    answers_.push_back(std::move(a));
  }
  std::vector<std::pair<std::string, RelayedSend>> relayed() {
    std::lock_guard lock(m_);
    return relayed_;
  }

 private:
  std::mutex m_;
  std::vector<mesh::PeerSeen> roster_;
  std::deque<Result<RelayAck, mesh::PeerError>> answers_;
  std::vector<std::pair<std::string, RelayedSend>> relayed_;
};

api::Options with_peers(std::shared_ptr<mesh::Peers> peers) {
  api::Options o;
  o.peers = std::move(peers);
  return o;
}

// The scripted peer table, made before the worker that is given it.
struct WithPeers {
  std::shared_ptr<RelayPeers> peers = std::make_shared<RelayPeers>();
};

// A demonstration account whose held message waits on this computer, which
// holds no sign-in for it; "lead-1" leads it and is reachable. With
// `signed_in_first` the message was sent while this computer still had a
// sign-in and an outgoing server of the account; otherwise it never had.
struct Rig : WithPeers, testing::DrivenWorker {
  explicit Rig(bool signed_in_first = true) : DrivenWorker(with_peers(peers)) {
    if (!rt || !rig.worker) return;
    account = drafts_testing::demo_account(*rt, w(), kSeed);
    EXPECT_TRUE(w().store.schema_steps().init_mesh_store());
    if (signed_in_first) {
      sql("INSERT INTO imap_accounts(a,host,port,tls,username,test_ca,credential,fixture_file,server_caps) "
          "VALUES('" + account + "','imap.work.example',993,'tls','me',NULL,'ci',0,'IMAP4rev1');"
          "INSERT INTO smtp_settings VALUES('" + account + "','smtp.work.example',465,0,'me','cs','Sent',0)");
    } else {
      peers->servers({{"lead-1", true}});
      settled("lead-1");
    }
    auto d = orvel_mail::make_draft(account, {"me@work.example"}, orvel_mail::Mode::New, std::nullopt);
    EXPECT_TRUE(d);
    if (!d) return;
    d->fields.to = {"Ann <ann@x.example>"};
    d->fields.subject = "Relayed";
    EXPECT_TRUE(w().store.outbox().save_new_draft(*d));
    command(1, cmd::Command(cmd::SendDraft{d->id, d->revision}));
    const auto got = answers(1);
    const auto* s = !got.empty() && got.back() ? std::get_if<Answer::Submission>(&got.back()->v) : nullptr;
    EXPECT_TRUE(s);
    if (s) id = s->value.id;
    sql("DELETE FROM imap_accounts WHERE a='" + account + "';UPDATE submission SET due=0 WHERE state='held'");
    peers->servers({{"lead-1", true}});
    settled("lead-1");
  }
  void sql(const std::string& q) {
    auto r = w().store.connection().batch(q);
    ASSERT_TRUE(r) << q << ": " << r.error().message();
  }
  std::string text(const std::string& q) {
    auto v = w().store.connection().query_one<std::string>(q);
    return v ? *v : v.error().message();
  }
  std::string state() { return text("SELECT state FROM submission WHERE id=" + std::to_string(id)); }

  roles::Mesh& roles() { return w().mesh().link().roles; }
  // The roles have settled: this server is in the mesh and follows `lead`
  // for the account (none: no lead known).
  void settled(std::optional<std::string> lead) {
    roles().in_mesh = true;
    roles().awaiting_peers = false;
    roles().rejoined = false;
    roles::LeadState state = lead ? roles::LeadState(roles::LeadState::Known{*lead, 3})
                                  : roles::LeadState(roles::LeadState::Unknown{});
    roles().sides.insert_or_assign(account,
                                   roles::Side::make(std::move(state), std::chrono::steady_clock::now(),
                                                     orvel_core::time::now_ms()));
  }
  // The account's delivery turn, as its sync turn starts it.
  Result<void, Fault> deliver() {
    return rt->block_on([](Worker& w, std::int64_t id) -> asio::awaitable<Result<void, Fault>> {
      co_return w.drafts().start_delivery(id, std::nullopt, std::nullopt, false, false);
    }(w(), id));
  }
  // The relays that are due started again, as the roles tick starts them.
  void drive() {
    rt->block_on([](Worker& w) -> asio::awaitable<void> {
      w.drafts().drive_relays();
      co_return;
    }(w()));
  }
  Instant next_look() { return w().sync().runs().watches.at(account).next_sync; }
  const relay::Relay* record() {
    auto it = w().drafts().state().relays.find(id);
    return it == w().drafts().state().relays.end() ? nullptr : &it->second;
  }

  std::string account;
  std::int64_t id = 0;
};

std::vector<std::string> mesh_lines() {
  std::vector<std::string> out;
  for (const auto& line : log::recent_log())
    if (line.label == "mesh") out.push_back(line.detail);
  return out;
}

// A computer that only follows the account holds its message and relays it,
// though it never had an outgoing server of the account: the lead sends.
TEST(Relay, AFollowerWithoutAnOutgoingServerHoldsAndRelaysItsSend) {
  Rig r(false);
  ASSERT_NE(r.id, 0);
  EXPECT_EQ(r.state(), "held");
  ASSERT_TRUE(r.deliver());
  r.run_jobs();
  ASSERT_EQ(r.peers->relayed().size(), 1u);
  EXPECT_EQ(r.peers->relayed()[0].first, "lead-1");
  EXPECT_EQ(r.state(), "relayed");
}

TEST(Relay, AHeldSendIsRelayedOnceAndTheLeadsAnswerSettlesIt) {
  Rig r;
  ASSERT_NE(r.id, 0);
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(r.deliver());
  EXPECT_EQ(r.state(), "submitting");
  ASSERT_TRUE(r.record());
  EXPECT_EQ(r.record()->lead, "lead-1");
  EXPECT_GE(r.record()->began, before);
  // No delivery of its own, and the account is looked at again later.
  EXPECT_TRUE(r.w().drafts().state().delivery_jobs.empty());
  EXPECT_GE(r.next_look(), before + 14s);

  r.run_jobs();
  const auto relayed = r.peers->relayed();
  ASSERT_EQ(relayed.size(), 1u);
  EXPECT_EQ(relayed[0].first, "lead-1");
  auto p = r.w().store.outbox().payload(r.id);
  ASSERT_TRUE(p);
  EXPECT_EQ(relayed[0].second.mid, p->outgoing.mid);
  EXPECT_EQ(relayed[0].second.account, r.account);
  EXPECT_EQ(relayed[0].second.raw.data, std::vector<std::uint8_t>(p->raw.begin(), p->raw.end()));
  EXPECT_EQ(relayed[0].second.envelope, std::vector<std::string>{"ann@x.example"});
  EXPECT_EQ(r.state(), "relayed");
  EXPECT_FALSE(r.record());

  // Relayed already: another turn sends nothing.
  ASSERT_TRUE(r.deliver());
  r.run_jobs();
  EXPECT_EQ(r.peers->relayed().size(), 1u);
  EXPECT_EQ(r.state(), "relayed");
}

// A first attempt the lead refuses: for good when it names the message as
// not allowed, back in the queue when another server leads or the lead is
// behind; a held-again send goes to whoever leads at the next turn.
TEST(Relay, ARefusedFirstAttemptIsRejectedOrHeldAgain) {
  struct Case {
    std::string_view name;
    mesh::PeerError error;
    std::string_view state;
  };
  const Case cases[] = {
      {"refused", mesh::PeerError(mesh::PeerError::Refused{}), "rejected"},
      {"invalid", mesh::PeerError(mesh::PeerError::Invalid{}), "rejected"},
      {"another lead", mesh::PeerError(mesh::PeerError::NotLead{"lead-2", 4}), "held"},
      {"a lead behind", mesh::PeerError(mesh::PeerError::Behind{}), "held"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    ASSERT_NE(r.id, 0);
    r.peers->answer(Err(c.error));
    ASSERT_TRUE(r.deliver());
    r.run_jobs();
    EXPECT_EQ(r.state(), c.state);
    EXPECT_FALSE(r.record());
    if (c.state == "rejected") {
      EXPECT_NE(r.text("SELECT failure FROM submission WHERE id=" + std::to_string(r.id)).find("SenderNotAllowed"),
                std::string::npos);
      continue;
    }
    EXPECT_LE(r.w().store.outbox().outgoing(r.id)->due_ms, orvel_core::time::now_ms());
    // The next turn relays it to the server that leads now.
    r.peers->servers({{"lead-1", true}, {"lead-2", true}});
    r.settled("lead-2");
    ASSERT_TRUE(r.deliver());
    r.run_jobs();
    const auto relayed = r.peers->relayed();
    ASSERT_EQ(relayed.size(), 2u);
    EXPECT_EQ(relayed[1].first, "lead-2");
    EXPECT_EQ(r.state(), "relayed");
  }
}

// A lead that does not answer is asked again after a pause; once an attempt
// went unanswered, the lead may hold the message, so a refusal then leaves
// the send unconfirmed instead of rejected.
TEST(Relay, ASilentLeadIsAskedAgainAndALaterRefusalLeavesItUnconfirmed) {
  Rig r;
  ASSERT_NE(r.id, 0);
  r.peers->answer(Err(mesh::PeerError(mesh::PeerError::Unreachable{})));
  r.peers->answer(Err(mesh::PeerError(mesh::PeerError::Refused{})));
  ASSERT_TRUE(r.deliver());
  const auto answered = std::chrono::steady_clock::now();
  r.run_jobs();
  EXPECT_EQ(r.state(), "submitting");
  ASSERT_TRUE(r.record());
  EXPECT_EQ(r.record()->tries, 1u);
  EXPECT_TRUE(r.record()->unanswered);
  EXPECT_FALSE(r.record()->in_flight);
  EXPECT_GE(r.record()->due, answered + 2s);
  // Not due yet: nothing goes.
  r.drive();
  r.run_jobs();
  EXPECT_EQ(r.peers->relayed().size(), 1u);

  r.w().drafts().state().relays.at(r.id).due = std::chrono::steady_clock::now();
  r.drive();
  r.run_jobs();
  EXPECT_EQ(r.peers->relayed().size(), 2u);
  EXPECT_EQ(r.state(), "unconfirmed");
  EXPECT_FALSE(r.record());
  const auto lines = mesh_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "a message relayed to lead-1 may have been sent (Refused after no answer): unconfirmed");
}

TEST(Relay, ThePauseAfterAnUnansweredAttemptGrowsToHalfAMinute) {
  const std::pair<std::uint32_t, std::int64_t> cases[] = {{1, 2}, {2, 4}, {3, 8}, {4, 16}, {5, 32}, {6, 32},
                                                          {std::numeric_limits<std::uint32_t>::max(), 32}};
  for (const auto& [tries, seconds] : cases) EXPECT_EQ(relay::pause_after(tries).count(), seconds) << tries;
}

// Without a reachable lead nothing is claimed: the send stays held and the
// account is looked at again later.
TEST(Relay, NothingIsClaimedWithoutAReachableLead) {
  struct Case {
    std::string_view name;
    std::vector<std::pair<std::string, bool>> roster;
    std::optional<std::string> lead;
  };
  const Case cases[] = {
      {"the lead not reachable", {{"lead-1", false}}, "lead-1"},
      {"the lead not in the roster", {{"other", true}}, "lead-1"},
      {"no lead known", {{"lead-1", true}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    ASSERT_NE(r.id, 0);
    r.peers->servers(c.roster);
    r.settled(c.lead);
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(r.deliver());
    r.run_jobs();
    EXPECT_EQ(r.state(), "held");
    EXPECT_FALSE(r.record());
    EXPECT_TRUE(r.peers->relayed().empty());
    EXPECT_GE(r.next_look(), before + 14s);
  }
}

// While the roles settle held sends wait, unclaimed, and the account is
// looked at again a second later; once settled, the send is relayed.
TEST(Relay, HeldSendsWaitWhileTheRolesSettle) {
  struct Case {
    std::string_view name;
    bool awaiting;
  };
  for (const Case& c : {Case{"rejoined the mesh just now", false}, Case{"start-up waits for the peers", true}}) {
    SCOPED_TRACE(c.name);
    Rig r;
    ASSERT_NE(r.id, 0);
    const auto before = std::chrono::steady_clock::now();
    if (c.awaiting) {
      r.roles().awaiting_peers = true;
    } else {
      r.roles().rejoined = true;
      r.roles().settle_from = before;
    }
    ASSERT_TRUE(r.deliver());
    r.run_jobs();
    EXPECT_EQ(r.state(), "held");
    EXPECT_FALSE(r.record());
    EXPECT_TRUE(r.peers->relayed().empty());
    EXPECT_GE(r.next_look(), before + 1s);
    EXPECT_LT(r.next_look(), before + 14s);

    r.settled("lead-1");
    ASSERT_TRUE(r.deliver());
    r.run_jobs();
    EXPECT_EQ(r.state(), "relayed");
  }
}

TEST(Relay, SendsWaitOnlyWhileTheRolesSettle) {
  const Instant now = std::chrono::steady_clock::now();
  struct Case {
    std::string_view name;
    bool in_mesh, rejoined, awaiting;
    std::chrono::seconds since_settle;
    bool wait;
  };
  const Case cases[] = {
      {"rejoined 5 s ago", true, true, false, 5s, true},
      {"rejoined 15 s ago", true, true, false, 15s, false},
      {"settled", true, false, false, 5s, false},
      {"alone", false, true, false, 5s, false},
      {"start-up waits for peers", false, false, true, 100s, true},
  };
  for (const Case& c : cases) {
    roles::Mesh m = roles::Mesh::make(now - c.since_settle, orvel_core::time::now_ms());
    m.in_mesh = c.in_mesh;
    m.rejoined = c.rejoined;
    m.awaiting_peers = c.awaiting;
    m.settle_from = now - c.since_settle;
    EXPECT_EQ(relay::sends_wait(m, now), c.wait) << c.name;
  }
}

// A send whose relay or delivery was cut short may have left: it is not
// sent again, the person decides.
TEST(Relay, AnUncertainSendIsNotRelayedAgain) {
  Rig r;
  ASSERT_NE(r.id, 0);
  r.sql("UPDATE submission SET state='uncertain' WHERE id=" + std::to_string(r.id));
  ASSERT_TRUE(r.deliver());
  r.run_jobs();
  EXPECT_EQ(r.state(), "unconfirmed");
  EXPECT_TRUE(r.peers->relayed().empty());
}

// The send finished elsewhere while its relay ran: the answer only ends the
// record.
TEST(Relay, AnAnswerForASendNoLongerClaimedOnlyEndsTheRecord) {
  Rig r;
  ASSERT_NE(r.id, 0);
  ASSERT_TRUE(r.deliver());
  r.sql("UPDATE submission SET state='canceled' WHERE id=" + std::to_string(r.id));
  r.run_jobs();
  EXPECT_EQ(r.peers->relayed().size(), 1u);
  EXPECT_EQ(r.state(), "canceled");
  EXPECT_FALSE(r.record());
}

// A computer with its own sign-in for the account delivers itself, even
// while another computer leads it.
TEST(Relay, AServerWithASignInNeverRelays) {
  Rig r;
  ASSERT_NE(r.id, 0);
  r.sql("INSERT INTO imap_accounts(a,host,port,tls,username,test_ca,credential,fixture_file,server_caps) "
        "VALUES('" + r.account + "','imap.work.example',993,'tls','me',NULL,'ci',0,'IMAP4rev1')");
  std::vector<std::int64_t> started;
  r.w().drafts().state().deliver = [&](const submission::DeliveryStart& s) -> Result<void, Fault> {
    started.push_back(s.id);
    return {};
  };
  ASSERT_TRUE(r.deliver());
  r.run_jobs();
  EXPECT_EQ(started, std::vector<std::int64_t>{r.id});
  EXPECT_TRUE(r.peers->relayed().empty());
  EXPECT_EQ(r.state(), "held");
}

// A person who drives the send now is answered with it as it stands: claimed
// and on its way to the lead.
TEST(Relay, DrivingARelayedSendAnswersAtOnce) {
  Rig r;
  ASSERT_NE(r.id, 0);
  r.command(7, cmd::Command(cmd::DriveOutgoing{r.id}));
  const auto got = r.answers(7);
  ASSERT_EQ(got.size(), 1u);
  const auto* s = got[0] ? std::get_if<Answer::Submission>(&got[0]->v) : nullptr;
  ASSERT_TRUE(s) << drafts_testing::answered_as(got[0]);
  EXPECT_EQ(s->value.state, "submitting");
  r.run_jobs();
  EXPECT_EQ(r.state(), "relayed");
}

}  // namespace relay_test
}  // namespace orvel_engine::worker
