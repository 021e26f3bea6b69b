#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <tuple>

#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/mesh/member.hpp"
#include "orvel_engine/worker/mesh/standing_testing.hpp"
#include "orvel_engine/worker/sources_testing.hpp"
#include "orvel_engine/worker/sync/demo_testing.hpp"
#include "orvel_engine/worker/testing.hpp"
#include "orvel_store/intake/attachment_cache.hpp"
#include "orvel_store/repl/replication.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_core/json/json.hpp"

namespace orvel_engine::worker {
namespace following_test {

namespace asio = boost::asio;
namespace task = orvel_core::task;
using orvel_api::answer::Answer;
using orvel_core::Err;
using orvel_core::Result;
using orvel_store::repl::Page;
using roles::LeadState;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A lead whose feed answers with what the test sets, and that remembers
// what it was asked.
class FeedPeers : public testing::NoPeers {
 public:
  using Call = std::tuple<std::string, std::string, std::uint64_t, std::optional<std::string>>;
  mesh::Remote<Page> changes(std::string server, std::string account, std::uint64_t after,
                             std::optional<std::string> seed, std::chrono::nanoseconds wait) override {
    std::optional<Result<Page, mesh::PeerError>> answer;
    {
      std::lock_guard lock(m_);
      calls_.emplace_back(server, account, after, seed);
      waits_.push_back(wait);
      answer = next;
    }
    if (!answer) co_await task::sleep(std::chrono::hours(1));
    co_return std::move(*answer);
  }
  mesh::Remote<std::vector<std::uint8_t>> body(std::string server, std::string account, std::string entry,
                                               std::string part, std::uint8_t opened) override {
    std::optional<Result<std::vector<std::uint8_t>, mesh::PeerError>> answer;
    {
      std::lock_guard lock(m_);
      bodies_.emplace_back(server, account, entry, part, opened);
      answer = part_bytes;
    }
    if (!answer) co_await task::sleep(std::chrono::hours(1));
    co_return std::move(*answer);
  }
  std::vector<Call> calls() {
    std::lock_guard lock(m_);
    return calls_;
  }
  using BodyCall = std::tuple<std::string, std::string, std::string, std::string, std::uint8_t>;
  std::vector<BodyCall> bodies() {
    std::lock_guard lock(m_);
    return bodies_;
  }
  std::optional<Result<std::vector<std::uint8_t>, mesh::PeerError>> part_bytes;
  std::optional<Result<Page, mesh::PeerError>> next;
  std::vector<std::chrono::nanoseconds> waits_;

 private:
  std::mutex m_;
  std::vector<Call> calls_;
  std::vector<BodyCall> bodies_;
};

api::Options with_peers(std::shared_ptr<mesh::Peers> peers) {
  api::Options o;
  o.peers = std::move(peers);
  return o;
}

// A demonstration account that server "lead-1" leads under term 3.
struct Rig {
  Rig() : d(with_peers(peers)) {
    if (!d.rt || !d.rig.worker) return;
    auto all = testing::pull_first_demo_account(w(), *d.rt, 20261125);
    EXPECT_FALSE(all.empty());
    if (all.empty()) return;
    account = all.front();
    EXPECT_TRUE(w().store.schema_steps().init_attachments());
    EXPECT_TRUE(w().store.schema_steps().init_outbox());
    w().accounts().track(account);
    roles().ticked = true;
    roles().me = "me-1";
    lead(LeadState::Known{"lead-1", 3});
  }
  Worker& w() { return d.w(); }
  roles::Mesh& roles() { return w().mesh().link().roles; }
  roles::Side& side() { return roles().sides.at(account); }
  void lead(LeadState state) {
    roles().sides.insert_or_assign(account, roles::Side::make(std::move(state), std::chrono::steady_clock::now(),
                                                              orvel_core::time::now_ms()));
  }
  template <class F>
  auto owner(F f) {
    return d.rt->block_on([](F f) -> asio::awaitable<decltype(f())> { co_return f(); }(std::move(f)));
  }
  // A page request in flight, as the follow step records it.
  std::uint64_t asking() {
    const std::uint64_t ticket = ++roles().tickets;
    side().asking = roles::Asking{std::chrono::steady_clock::now(), ticket, std::nullopt};
    return ticket;
  }
  // The lead's answer to the request in flight.
  void came(Result<Page, mesh::PeerError> result, std::uint64_t after = 0, std::string from = "lead-1") {
    const std::uint64_t ticket = side().asking ? side().asking->ticket : 0;
    owner([&] { w().mesh().page_came(roles::Came::Page{account, std::move(from), std::move(result), ticket, after}); });
  }
  void copy_at(std::uint64_t seq, std::uint64_t head) {
    EXPECT_TRUE(w().store.connection().execute("INSERT OR REPLACE INTO repl_state VALUES(?1,'lead-1',3,?2,1700,?3)",
                                               account, static_cast<std::int64_t>(seq),
                                               static_cast<std::int64_t>(head)));
  }

  std::shared_ptr<FeedPeers> peers = std::make_shared<FeedPeers>();
  testing::DrivenWorker d;
  std::string account;
};

Page page_after(std::uint64_t after, std::uint64_t term = 3) {
  Page p;
  p.term = term;
  p.after = after;
  p.to = after;
  p.head = after;
  p.caught_up = true;
  return p;
}

Outcome synced() {
  orvel_api::answer::Delta delta;
  delta.complete = true;
  return Outcome(Answer(Answer::Synced{delta}));
}

// The follow step asks each followed account's lead from where the copy
// stands on that lead, at most once at a time, and not before its time.
TEST(FollowTheLead, AsksFromThePositionOnThatLead) {
  struct Case {
    const char* name;
    std::optional<orvel_store::repl::Position> position;
    std::uint64_t after;
    std::optional<std::string> resume;
  };
  const std::vector<Case> cases{
      {"no copy yet", std::nullopt, 0, std::nullopt},
      {"a copy of this lead", orvel_store::repl::Position{"lead-1", 3, 7, 0, std::nullopt}, 7, std::nullopt},
      {"a seed under way", orvel_store::repl::Position{"lead-1", 3, 0, 0, "{\"version\":1}"}, 0, "{\"version\":1}"},
      {"a copy of another lead", orvel_store::repl::Position{"lead-0", 2, 9, 0, std::nullopt}, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    ASSERT_FALSE(r.account.empty());
    r.side().position = c.position;
    // The lead answers at once; the answer itself is another test's.
    r.peers->next = Result<Page, mesh::PeerError>(Err(mesh::PeerError(mesh::PeerError::Refused{})));
    r.owner([&] { r.w().mesh().drive_follow(); });
    ASSERT_TRUE(r.side().asking);
    const auto ticket = r.side().asking->ticket;
    // One request at a time.
    r.owner([&] { r.w().mesh().drive_follow(); });
    EXPECT_EQ(r.side().asking->ticket, ticket);
    r.d.run_jobs();
    ASSERT_EQ(r.peers->calls().size(), 1u);
    EXPECT_EQ(r.peers->calls()[0], FeedPeers::Call("lead-1", r.account, c.after, c.resume));
    EXPECT_EQ(r.peers->waits_[0], seconds(25));
  }
  {
    SCOPED_TRACE("not yet due, or no lead known");
    Rig r;
    r.side().next_ask = std::chrono::steady_clock::now() + seconds(60);
    r.owner([&] { r.w().mesh().drive_follow(); });
    EXPECT_FALSE(r.side().asking);
    r.lead(LeadState::Leading{4});
    r.owner([&] { r.w().mesh().drive_follow(); });
    EXPECT_FALSE(r.side().asking);
  }
}

// Failures count, back off 2, 4, 8, 16 s and then 16 s, answer the waiting
// sync requests with the fault, and are logged once, at the third in a row.
TEST(FollowTheLead, FailuresBackOffAnswerTheWaitingAndLogOnce) {
  struct Case {
    const char* name;
    std::optional<mesh::PeerError> error;  // else a page that does not fit
    std::uint64_t page_after;
    std::uint64_t page_term;
    Fault fault;
  };
  const std::vector<Case> cases{
      {"unreachable", mesh::PeerError(mesh::PeerError::Unreachable{}), 0, 3, Fault(Fault::Offline{})},
      {"refused", mesh::PeerError(mesh::PeerError::Refused{}), 0, 3, Fault(Fault::ServerRefused{})},
      {"not the lead", mesh::PeerError(mesh::PeerError::NotLead{"lead-2", 4}), 0, 3, Fault(Fault::Stale{})},
      {"behind", mesh::PeerError(mesh::PeerError::Behind{}), 0, 3, Fault(Fault::Stale{})},
      {"invalid", mesh::PeerError(mesh::PeerError::Invalid{}), 0, 3, Fault(Fault::Invalid{})},
      {"a page after another position", std::nullopt, 5, 3, Fault(Fault::Stale{})},
      {"a page of an older term", std::nullopt, 0, 2, Fault(Fault::Stale{})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    ASSERT_FALSE(r.account.empty());
    r.side().asked = {41, 42};
    r.asking();
    const auto before = std::chrono::steady_clock::now();
    if (c.error)
      r.came(Err(*c.error));
    else
      r.came(page_after(c.page_after, c.page_term));
    EXPECT_FALSE(r.side().asking);
    EXPECT_EQ(r.side().fails, 1u);
    EXPECT_GE(r.side().next_ask, before + seconds(2));
    EXPECT_LT(r.side().next_ask, before + seconds(3));
    EXPECT_EQ(r.d.only(41), Outcome(Err(c.fault)));
    EXPECT_EQ(r.d.only(42), Outcome(Err(c.fault)));
    EXPECT_TRUE(r.side().asked.empty());
  }
  Rig r;
  ASSERT_FALSE(r.account.empty());
  const auto logged = [&] { return standing_testing::logged("mesh", r.account + ": lead-1's feed isn't had"); };
  const std::vector<seconds> waits{seconds(2), seconds(4), seconds(8), seconds(16), seconds(16), seconds(16)};
  for (std::size_t i = 0; i < waits.size(); ++i) {
    r.asking();
    const auto before = std::chrono::steady_clock::now();
    r.came(Err(mesh::PeerError(mesh::PeerError::Unreachable{})));
    EXPECT_GE(r.side().next_ask, before + waits[i]) << i;
    EXPECT_LT(r.side().next_ask, before + waits[i] + seconds(1)) << i;
    EXPECT_EQ(logged(), i >= 2 ? 1u : 0u) << i;
  }
}

// A lead that has not read its own account to the provider's head is asked
// again after 50 ms doubling to 800 ms, and nothing of its page is taken.
TEST(FollowTheLead, ALeadNotCaughtUpIsAskedAgainSoon) {
  Rig r;
  ASSERT_FALSE(r.account.empty());
  for (const int ms : {50, 100, 200, 400, 800, 800}) {
    r.asking();
    Page p = page_after(0);
    p.caught_up = false;
    p.to = 4;
    p.head = 4;
    const auto before = std::chrono::steady_clock::now();
    r.came(p);
    EXPECT_GE(r.side().next_ask, before + milliseconds(ms)) << ms;
    EXPECT_LT(r.side().next_ask, before + milliseconds(ms) + milliseconds(500)) << ms;
    EXPECT_EQ(r.side().fails, 0u);
    EXPECT_FALSE(r.side().position);
  }
  auto stored = r.w().store.repl().position(r.account);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(*stored);
}

// Late answers change nothing: one whose ticket is not the request in
// flight, and one from a server that no longer leads.
TEST(FollowTheLead, LateAnswersChangeNothing) {
  Rig r;
  ASSERT_FALSE(r.account.empty());
  const auto ticket = r.asking();
  r.owner([&] {
    r.w().mesh().page_came(
        roles::Came::Page{r.account, "lead-1", Err(mesh::PeerError(mesh::PeerError::Refused{})), ticket - 1, 0});
  });
  ASSERT_TRUE(r.side().asking);
  EXPECT_EQ(r.side().fails, 0u);
  r.lead(LeadState::Known{"lead-2", 4});
  r.asking();
  r.came(Err(mesh::PeerError(mesh::PeerError::Refused{})), 0, "lead-1");
  EXPECT_FALSE(r.side().asking);
  EXPECT_EQ(r.side().fails, 0u);
  EXPECT_EQ(r.side().lead, LeadState(LeadState::Known{"lead-2", 4}));
}

// The first page of a new copy must be of the same mailbox as the account
// of that id here; one of another kind, or without its catalog, is dropped
// and the lead remembered.
TEST(FollowTheLead, AFirstPageOfAnotherMailboxIsDropped) {
  for (const bool with_catalog : {true, false}) {
    SCOPED_TRACE(with_catalog ? "another kind of account" : "no catalog");
    Rig r;
    ASSERT_FALSE(r.account.empty());
    Page p = page_after(0);
    p.to = 3;
    p.head = 3;
    if (with_catalog) {
      orvel_store::repl::Catalog theirs;
      theirs.kind = "imap";
      p.items.push_back(orvel_store::repl::Item(orvel_store::repl::Item::Catalog{theirs}));
    } else {
      p.items.push_back(orvel_store::repl::Item(orvel_store::repl::Item::Rebind{"a", "b"}));
    }
    r.asking();
    r.came(p);
    EXPECT_TRUE(r.side().other_mailbox.contains("lead-1"));
    EXPECT_EQ(r.side().lead, LeadState(LeadState::Unknown{}));
    EXPECT_EQ(r.side().fails, 0u);
    auto stored = r.w().store.repl().position(r.account);
    ASSERT_TRUE(stored);
    EXPECT_FALSE(*stored);
  }
}

// A page with nothing new for the copy's own lead and term is not applied,
// but the position is read again and the waiting requests are answered once
// the copy has read the feed to its head.
TEST(FollowTheLead, NothingNewKeepsTheCopyCurrent) {
  Rig r;
  ASSERT_FALSE(r.account.empty());
  r.copy_at(9, 9);
  r.side().position = orvel_store::repl::Position{"lead-1", 3, 9, 1700, std::nullopt};
  r.side().asked = {41};
  r.side().fails = 2;
  r.side().current = false;
  r.asking();
  Page p = page_after(9);
  r.came(p, 9);
  EXPECT_EQ(r.side().fails, 0u);
  EXPECT_TRUE(r.side().current);
  EXPECT_TRUE(r.side().copied);
  EXPECT_EQ(r.side().heard_head, std::optional(std::pair<std::string, std::uint64_t>("lead-1", 9)));
  ASSERT_TRUE(r.side().position);
  EXPECT_EQ(r.side().position->seq, 9u);
  EXPECT_EQ(r.d.only(41), synced());
}

// A sync request for a followed account: with no side it fails Offline;
// a copy that keeps up answers at once; otherwise it waits for the copy.
TEST(FollowTheLead, SyncRequestsOfAFollowedAccount) {
  Rig r;
  ASSERT_FALSE(r.account.empty());
  EXPECT_TRUE(r.owner([&] { return r.w().mesh().follow(r.account, std::nullopt); }));
  r.side().current = true;
  r.asking();
  EXPECT_TRUE(r.owner([&] { return r.w().mesh().follow(r.account, 41); }));
  EXPECT_EQ(r.d.only(41), synced());
  r.side().fails = 1;
  EXPECT_TRUE(r.owner([&] { return r.w().mesh().follow(r.account, 42); }));
  EXPECT_TRUE(r.d.answers(42).empty());
  EXPECT_EQ(r.side().asked, (std::vector<std::uint64_t>{42}));
  r.roles().sides.clear();
  auto none = r.owner([&] { return r.w().mesh().follow(r.account, 43); });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), Fault(Fault::Offline{}));
}

// An attachment of a followed account that this computer cannot fetch is
// asked of the lead, kept in the attachment cache and then saved as usual;
// a part too large is refused; a cached part, or one of an account led
// here, never reaches the lead.
TEST(FileThroughLead, AsksTheLeadOnlyWhenItMust) {
  struct Case {
    const char* name;
    std::size_t size;
    bool refused;
  };
  for (const auto& c : std::vector<Case>{{"a small part", 1234, false},
                                         {"exactly the largest part", 67'108'864, false},
                                         {"one byte more", 67'108'865, true}}) {
    SCOPED_TRACE(c.name);
    Rig r;
    ASSERT_FALSE(r.account.empty());
    // One part of the account becomes a file attached to its message.
    auto rows = r.w().store.connection().query_rows<std::string, std::string, std::string>(
        "SELECT e.conversation,e.id,p.id FROM parts p JOIN entries e ON (e.a,e.id)=(p.a,p.entry) "
        "WHERE e.a=?1 AND p.downloadable ORDER BY e.id,p.id LIMIT 1",
        r.account);
    ASSERT_TRUE(rows && !rows->empty());
    EXPECT_TRUE(r.w().store.connection().execute(
        "UPDATE parts SET filename='notes.pdf',mime='application/pdf' WHERE a=?1 AND entry=?2 AND id=?3", r.account,
        std::get<1>(rows->front()), std::get<2>(rows->front())));
    const auto& [conversation, message, part] = rows->front();
    const orvel_api::list::Key key(r.account, conversation);
    std::vector<std::uint8_t> bytes(c.size, 'x');
    r.peers->part_bytes = bytes;
    const std::uint64_t id = 51;
    auto asked = r.owner([&] { return r.w().mesh().file_through_lead(id, key, message, part, std::nullopt); });
    ASSERT_TRUE(asked) << orvel_core::json::debug_text(asked.error());
    EXPECT_TRUE(*asked);
    r.d.run_jobs();
    ASSERT_EQ(r.peers->bodies().size(), 1u);
    EXPECT_EQ(r.peers->bodies()[0], FeedPeers::BodyCall("lead-1", r.account, message, part, 1));
    const auto answer = r.d.only(id);
    if (c.refused) {
      ASSERT_FALSE(answer);
      EXPECT_NE(orvel_core::json::debug_text(answer.error()).find("attachmentTooLarge"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(answer) << orvel_core::json::debug_text(answer.error());
    const auto* file = std::get_if<Answer::Attachment>(&answer->v);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->value.bytes, c.size);
    // Now cached: the next save does not go to the lead.
    auto again = r.owner([&] { return r.w().mesh().file_through_lead(id + 1, key, message, part, std::nullopt); });
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    // Nor does one of an account this computer leads.
    r.lead(LeadState::Leading{4});
    EXPECT_TRUE(r.w().store.connection().execute("DELETE FROM attachment_cache"));
    auto led = r.owner([&] { return r.w().mesh().file_through_lead(id + 2, key, message, part, std::nullopt); });
    ASSERT_TRUE(led);
    EXPECT_FALSE(*led);
    EXPECT_EQ(r.peers->bodies().size(), 1u);
  }
}

// A part of the demonstration account made an attachment of its message:
// its conversation, message and part ids.
std::tuple<std::string, std::string, std::string> attached_part(Rig& r) {
  auto rows = r.w().store.connection().query_rows<std::string, std::string, std::string>(
      "SELECT e.conversation,e.id,p.id FROM parts p JOIN entries e ON (e.a,e.id)=(p.a,p.entry) "
      "WHERE e.a=?1 AND p.downloadable ORDER BY e.id,p.id LIMIT 1",
      r.account);
  EXPECT_TRUE(rows && !rows->empty());
  if (!rows || rows->empty()) return {};
  EXPECT_TRUE(r.w().store.connection().execute(
      "UPDATE parts SET filename='notes.pdf',mime='application/pdf' WHERE a=?1 AND entry=?2 AND id=?3", r.account,
      std::get<1>(rows->front()), std::get<2>(rows->front())));
  return rows->front();
}

// A save through the lead that cannot end answers its request with why: the
// lead's failure as a fault, a part whose facts went meanwhile as stale, a
// cache folder that cannot be made as storage. Nothing is cached then.
TEST(FileThroughLead, AFailedSaveAnswersWhy) {
  struct Case {
    const char* name;
    Result<std::vector<std::uint8_t>, mesh::PeerError> lead;
    // What happens here while the lead reads the part.
    std::function<void(Rig&, const std::string& message, const std::string& part)> meanwhile;
    Fault fault;
  };
  const std::vector<std::uint8_t> bytes(100, 'x');
  const auto peer = [](mesh::PeerError::Variant v) { return Err(mesh::PeerError{std::move(v)}); };
  const auto nothing = [](Rig&, const std::string&, const std::string&) {};
  const std::vector<Case> cases{
      {"the lead is unreachable", peer(mesh::PeerError::Unreachable{}), nothing, Fault(Fault::Offline{})},
      {"the lead refuses", peer(mesh::PeerError::Refused{}), nothing, Fault(Fault::ServerRefused{})},
      {"the lead names another", peer(mesh::PeerError::NotLead{"lead-2", 4}), nothing, Fault(Fault::Stale{})},
      {"the lead is behind", peer(mesh::PeerError::Behind{}), nothing, Fault(Fault::Stale{})},
      {"the lead calls it invalid", peer(mesh::PeerError::Invalid{}), nothing, Fault(Fault::Invalid{})},
      {"the part went meanwhile", bytes,
       [](Rig& r, const std::string& message, const std::string& part) {
         EXPECT_TRUE(r.w().store.connection().execute("DELETE FROM parts WHERE a=?1 AND entry=?2 AND id=?3",
                                                      r.account, message, part));
       },
       Fault(Fault::Stale{})},
      {"no cache folder can be made", bytes,
       [](Rig& r, const std::string&, const std::string&) {
         const auto folder = orvel_store::attachments_folder(r.w().profile);
         std::error_code ec;
         std::filesystem::remove_all(folder, ec);
         std::ofstream(folder) << "in the way";
       },
       Fault(Fault::Storage{})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    ASSERT_FALSE(r.account.empty());
    const auto [conversation, message, part] = attached_part(r);
    const orvel_api::list::Key key(r.account, conversation);
    r.peers->part_bytes = c.lead;
    const std::uint64_t id = 61;
    auto asked = r.owner([&] { return r.w().mesh().file_through_lead(id, key, message, part, std::nullopt); });
    ASSERT_TRUE(asked) << orvel_core::json::debug_text(asked.error());
    ASSERT_TRUE(*asked);
    c.meanwhile(r, message, part);
    r.d.run_jobs();
    EXPECT_EQ(r.peers->bodies().size(), 1u);
    const auto answer = r.d.only(id);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.fault);
    auto cached = r.w().store.connection().query_one<std::int64_t>("SELECT count(*) FROM attachment_cache");
    ASSERT_TRUE(cached);
    EXPECT_EQ(*cached, 0);
  }
}

// A part whose facts cannot be read is not asked of the lead: stale.
TEST(FileThroughLead, APartWithoutFactsIsStale) {
  Rig r;
  ASSERT_FALSE(r.account.empty());
  const auto [conversation, message, part] = attached_part(r);
  EXPECT_TRUE(r.w().store.connection().execute("DELETE FROM parts WHERE a=?1 AND entry=?2 AND id=?3", r.account,
                                               message, part));
  const orvel_api::list::Key key(r.account, conversation);
  auto asked = r.owner([&] { return r.w().mesh().file_through_lead(71, key, message, part, std::nullopt); });
  ASSERT_FALSE(asked);
  EXPECT_EQ(asked.error(), Fault(Fault::Stale{}));
  EXPECT_TRUE(r.peers->bodies().empty());
}

}  // namespace following_test
}  // namespace orvel_engine::worker
