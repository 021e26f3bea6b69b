#include "orvel_engine/worker/upkeep/arrivals.hpp"

#include <gtest/gtest.h>

#include "orvel_engine/read/mail_facts.hpp"
#include "orvel_engine/worker/bodies/body_reader.hpp"
#include "orvel_engine/worker/mail/job_rig.hpp"
#include "orvel_engine/worker/upkeep/maintenance.hpp"
#include "orvel_engine/worker/views/viewer.hpp"
#include "orvel_store/upkeep/owner_upkeep.hpp"

namespace orvel_engine::worker {
namespace arrivals_test {

namespace asio = boost::asio;
namespace cmd = orvel_api::command;
using drafts_testing::answered_as;
using orvel_api::answer::Answer;
using std::chrono::steady_clock;

constexpr std::uint32_t kSeed = 20261228;

struct Rig {
  Rig() : r(kSeed) {
    r.w().settings.prefetch = true;
    auto box = r.w().store.connection().query_one<std::string>(
        "SELECT id FROM collections WHERE a=?1 AND role='inbox'", r.account);
    EXPECT_TRUE(box);
    if (box) inbox = *box;
    auto newest = r.w().store.owner_upkeep().newest_arrival();
    EXPECT_TRUE(newest);
    if (newest) r.w().upkeep().arrivals().cursor = *newest;
  }
  // A new inbox message noted as an arrival; with `missing` its text part is
  // still to be fetched. Answers its arrival sequence number.
  std::int64_t arrive(const std::string& name, bool missing = false) {
    const std::string id = r.account + ":" + name;
    std::string sql = "INSERT OR IGNORE INTO conversations VALUES('" + r.account + "','c-" + name + "','Hi " + name +
                      "',1,'People',0);"
                      "INSERT INTO entries(a,id,conversation,author,endpoint,date_ms,preview,unread,starred) VALUES('" +
                      r.account + "','" + id + "','c-" + name + "','Ann','ann@x.example',1,'p',1,0);"
                      "INSERT INTO memberships VALUES('" + r.account + "','" + id + "','" + inbox + "');"
                      "INSERT INTO arrival(a,entry,conversation,at_ms) VALUES('" + r.account + "','" + id + "','c-" +
                      name + "',1);";
    if (missing)
      sql += "INSERT INTO parts(a,entry,id,mime,size,downloadable) VALUES('" + r.account + "','" + id +
             "','1','text/plain',10,1);";
    r.run(sql);
    return r.count("SELECT max(seq) FROM arrival");
  }
  Worker& w() { return r.w(); }
  void prepare() {
    r.rt->block_on([](Worker& w) -> asio::awaitable<void> {
      EXPECT_TRUE(w.upkeep().prepare_arrivals());
      co_return;
    }(w()));
  }
  // Replies seen so far, by request id.
  std::map<std::uint64_t, Outcome> replies() {
    while (auto e = r.rig.events->try_recv())
      if (auto* reply = std::get_if<orvel_api::answer::Event::Reply>(&e->v))
        seen.insert_or_assign(reply->id, reply->result);
    return seen;
  }
  // Every gate as old as the cap.
  void age_gates() {
    for (auto& [seq, gate] : w().upkeep().arrivals().gates) gate.opened = steady_clock::now() - arrival::kGateCap;
  }

  job_rig::JobRig r;
  std::string inbox;
  std::map<std::uint64_t, Outcome> seen;
};

TEST(ArrivalGates, OpenedOnlyWhenFetchingAheadOnline) {
  struct Case {
    const char* name;
    bool fetch_ahead;
    bool offline;
    std::size_t gates;
  } cases[] = {{"fetching ahead", true, false, 1}, {"not fetching ahead", false, false, 0}, {"offline", true, true, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig g;
    g.w().settings.prefetch = c.fetch_ahead;
    if (c.offline) g.w().connectivity.assume(orvel_api::accounts::NetworkPath::Offline);
    const std::int64_t before = g.w().upkeep().arrivals().cursor;
    const std::int64_t seq = g.arrive("m", true);
    g.prepare();
    EXPECT_EQ(g.w().upkeep().arrivals().gates.size(), c.gates);
    EXPECT_EQ(g.w().upkeep().arrivals().cursor, c.fetch_ahead ? seq : before);
    EXPECT_EQ(g.w().read->flags->arrivals_held.load(), c.gates > 0);
    EXPECT_EQ(g.w().upkeep().arrival_deadline().has_value(), c.gates > 0);
    g.w().jobs.abort_all();
  }
}

TEST(ArrivalGates, ABurstIsReadInPagesAndCompleteBodiesAreReleasedAtOnce) {
  Rig g;
  std::int64_t last = 0;
  for (int i = 0; i < 450; ++i) last = g.arrive("b" + std::to_string(1000 + i));
  g.prepare();
  EXPECT_EQ(g.w().upkeep().arrivals().cursor, last);
  // Nothing to fetch: every gate is ready and gone.
  EXPECT_TRUE(g.w().upkeep().arrivals().gates.empty());
  EXPECT_TRUE(g.w().upkeep().arrivals().bodies.empty());
  EXPECT_FALSE(g.w().read->flags->arrivals_held.load());
}

TEST(ArrivalGates, AtMostFourArrivalBodiesAreAskedForAtATime) {
  Rig g;
  for (int i = 0; i < 6; ++i) g.arrive("f" + std::to_string(i), true);
  g.prepare();
  std::size_t asked = 0;
  for (const auto& [at, watch] : g.w().bodies().fetches().watches)
    if (watch.arrival) ++asked;
  EXPECT_EQ(asked, 4u);
  EXPECT_EQ(g.w().upkeep().arrivals().bodies.size(), 2u);
  EXPECT_EQ(g.w().upkeep().arrivals().gates.size(), 6u);
  g.w().jobs.abort_all();
}

TEST(ArrivalGates, AHeldNoticeGoesAtTheCapWithTheArrivalsFirstRead) {
  Rig g;
  const std::int64_t done = g.arrive("done");
  const std::int64_t slow = g.arrive("slow", true);
  g.prepare();
  ASSERT_EQ(g.w().upkeep().arrivals().gates.size(), 1u);
  EXPECT_TRUE(g.w().upkeep().arrivals().gates.contains(slow));
  const std::int64_t after = done - 1;
  auto page = read::new_mail(g.w().store, after, 50);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->items.size(), 2u);
  const std::int64_t first_last = page->last;
  // A page without a gated arrival goes at once.
  orvel_api::list::ArrivalPage only_done = *page;
  only_done.items.resize(1);
  EXPECT_FALSE(g.w().notification_feed(7, after, 50, only_done));
  EXPECT_FALSE(g.w().notification_feed(7, after, 50, orvel_api::list::ArrivalPage{}));
  EXPECT_TRUE(g.w().notification_feed(8, after, 50, *page));
  // Newer mail is left for the next request.
  g.arrive("newer");
  g.w().upkeep().release_arrivals();
  EXPECT_FALSE(g.replies().contains(8));
  g.age_gates();
  g.w().upkeep().release_arrivals();
  auto replies = g.replies();
  ASSERT_TRUE(replies.contains(8));
  const Outcome& answer = replies.at(8);
  ASSERT_TRUE(answer) << answered_as(answer);
  const auto& held = std::get<Answer::Arrivals>(answer->v).value;
  ASSERT_EQ(held.items.size(), 2u);
  EXPECT_EQ(held.items[0].seq, done);
  EXPECT_EQ(held.items[1].seq, slow);
  EXPECT_EQ(held.last, first_last);
  EXPECT_TRUE(g.w().upkeep().arrivals().gates.empty());
  EXPECT_FALSE(g.w().read->flags->arrivals_held.load());
  EXPECT_FALSE(g.w().upkeep().arrival_deadline());
  g.w().jobs.abort_all();
}

TEST(ArrivalGates, OneStoredImageFreesEveryGateThatAwaitedIt) {
  Rig g;
  const std::int64_t a = g.arrive("a", true);
  const std::int64_t b = g.arrive("b", true);
  const std::int64_t c = g.arrive("c", true);
  g.prepare();
  auto& gates = g.w().upkeep().arrivals().gates;
  ASSERT_EQ(gates.size(), 3u);
  gates[a].images.emplace(std::set<std::string, std::less<>>{"https://img.example/logo.png"});
  gates[b].images.emplace(std::set<std::string, std::less<>>{"https://img.example/logo.png"});
  g.w().viewer().image_stored("https://img.example/logo.png");
  // The gate whose body is not complete keeps waiting.
  EXPECT_EQ(gates.size(), 1u);
  EXPECT_TRUE(gates.contains(c));
  gates[c].images.emplace(std::set<std::string, std::less<>>{"https://img.example/other.png"});
  g.w().upkeep().stop_waiting_for_images();
  EXPECT_TRUE(gates.empty());
  g.w().jobs.abort_all();
}

TEST(ArrivalGates, TheDeadlineIsTheEarliestGatePlusTheCap) {
  Rig g;
  EXPECT_FALSE(g.w().upkeep().arrival_deadline());
  const std::int64_t a = g.arrive("a", true);
  const std::int64_t b = g.arrive("b", true);
  g.prepare();
  const auto t = steady_clock::now();
  g.w().upkeep().arrivals().gates[a].opened = t;
  g.w().upkeep().arrivals().gates[b].opened = t - std::chrono::milliseconds(100);
  EXPECT_EQ(g.w().upkeep().arrival_deadline(), t - std::chrono::milliseconds(100) + arrival::kGateCap);
  // Not due yet: nothing goes.
  g.w().upkeep().release_arrivals();
  EXPECT_EQ(g.w().upkeep().arrivals().gates.size(), 2u);
  g.w().jobs.abort_all();
}

}  // namespace arrivals_test
}  // namespace orvel_engine::worker
