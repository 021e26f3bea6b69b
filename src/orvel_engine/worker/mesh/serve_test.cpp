// The lead serving its followers and peers: pages at once or held until the
// feed has news, parts from the store or fetched first, handed jobs and
// relayed sends. A demonstration account stands for the led account; the
// requests come as the service queues them, their replies are read here.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "orvel_core/json/json.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/mesh/member.hpp"
#include "orvel_engine/worker/sources_testing.hpp"
#include "orvel_engine/worker/sync/demo_testing.hpp"
#include "orvel_engine/worker/sync/sync.hpp"
#include "orvel_engine/worker/testing.hpp"
#include "orvel_mail/compose.hpp"
#include "orvel_store/repl/replication.hpp"
#include "orvel_store/sending/outbox.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_store/writeback/write_back.hpp"

namespace orvel_engine::worker {
namespace serve_test {

namespace asio = boost::asio;
namespace task = orvel_core::task;
using namespace std::chrono_literals;
using orvel_core::Err;
using orvel_core::Result;
using orvel_store::repl::Page;
using roles::LeadState;
using Bytes = std::vector<std::uint8_t>;

// This server's id in the mesh.
class MePeers : public testing::NoPeers {
 public:
  std::string me() override { return "me"; }
};

api::Options with_peers(std::shared_ptr<mesh::Peers> peers) {
  api::Options o;
  o.peers = std::move(peers);
  return o;
}

// What a request's reply holds: nothing yet, or the answer.
template <class T>
std::optional<Result<T, Fault>> answer(task::OneshotReceiver<Result<T, Fault>>& rx) {
  auto got = rx.try_take();
  if (!got) return std::nullopt;
  return std::move(*got);
}

Fault stale() { return Fault(Fault::Stale{}); }

// A demonstration account this server leads under term 4, its changes
// marked from the start.
struct LeadRig {
  LeadRig() : d(with_peers(peers)) {
    if (!d.rt || !d.rig.worker) return;
    auto all = testing::pull_first_demo_account(w(), *d.rt, 20261125);
    EXPECT_FALSE(all.empty());
    if (all.empty()) return;
    account = all.front();
    // Every table a started engine has, so that marking covers them all.
    using Step = orvel_store::Result<void> (orvel_store::schema::Steps::*)();
    for (Step step : {&orvel_store::schema::Steps::init_google, &orvel_store::schema::Steps::init_outbox,
                      &orvel_store::schema::Steps::init_submissions, &orvel_store::schema::Steps::init_draft_remote,
                      &orvel_store::schema::Steps::init_attachments, &orvel_store::schema::Steps::init_search,
                      &orvel_store::schema::Steps::init_local_journal, &orvel_store::schema::Steps::init_mesh_store}) {
      auto made = (w().store.schema_steps().*step)();
      EXPECT_TRUE(made) << made.error().message();
    }
    // One body stored, as a read of it leaves it.
    EXPECT_TRUE(w().store.connection().execute(
        "UPDATE parts SET original=x'68656c6c6f' WHERE rowid=(SELECT min(rowid) FROM parts WHERE a=?1 AND "
        "original IS NULL AND filename IS NULL AND downloadable=1)",
        account));
    EXPECT_TRUE(w().store.repl().set_led(account, {4, "me"}));
    auto enabled = w().store.repl().enable();
    EXPECT_TRUE(enabled) << enabled.error().message();
    w().accounts().track(account);
    m().me = "me";
    m().ticked = true;
    lead(LeadState::Leading{4});
  }
  Worker& w() { return d.w(); }
  roles::Mesh& m() { return w().mesh().link().roles; }
  MeshMember& mesh() { return w().mesh(); }

  void lead(LeadState state, bool caught_up = true) {
    auto side = roles::Side::make(std::move(state), std::chrono::steady_clock::now(), orvel_core::time::now_ms());
    side.caught_up = caught_up;
    m().sides.insert_or_assign(account, std::move(side));
  }
  // Runs `f` on the runtime, as the owner loop runs its handlers.
  template <class F>
  auto owner(F f) {
    return d.rt->block_on([](F f) -> asio::awaitable<decltype(f())> { co_return f(); }(std::move(f)));
  }
  // Asks for a page as a follower's call arrives.
  task::OneshotReceiver<Result<Page, Fault>> ask_page(std::uint64_t after, std::chrono::nanoseconds wait,
                                                      std::uint64_t limit = 1 << 20) {
    auto [tx, rx] = task::oneshot<Result<Page, Fault>>();
    mesh::Ask ask(mesh::Ask::Page{account, std::nullopt, std::move(tx), after, limit, wait});
    owner([&] { mesh().mesh_turn(std::move(ask)); });
    return std::move(rx);
  }
  task::OneshotReceiver<Result<Bytes, Fault>> ask_body(const std::string& entry, const std::string& part,
                                                       bool fetch) {
    auto [tx, rx] = task::oneshot<Result<Bytes, Fault>>();
    mesh::Ask ask(mesh::Ask::Body{account, entry, part, std::move(tx), static_cast<std::uint8_t>(fetch ? 1 : 0)});
    owner([&] { mesh().mesh_turn(std::move(ask)); });
    return std::move(rx);
  }
  // The head of the account's feed, as a page after 0 reports it.
  std::uint64_t head() {
    auto page = mesh().page_now(account, 0, std::nullopt, 1 << 20);
    EXPECT_TRUE(page);
    return page ? page->head : 0;
  }
  // A change to one conversation, as a sync writes it.
  void change() {
    EXPECT_TRUE(w().store.connection().execute(
        "UPDATE conversations SET title=title||'!' WHERE id=(SELECT min(id) FROM conversations WHERE a=?1)",
        account));
    EXPECT_TRUE(w().store.connection().execute("UPDATE projection_rev SET value=value+1"));
  }
  // One (entry, part) of the account whose content is stored, or missing.
  std::pair<std::string, std::string> part(bool stored) {
    auto rows = w().store.connection().query_rows<std::string, std::string>(
        stored ? "SELECT entry,id FROM parts WHERE a=?1 AND original IS NOT NULL ORDER BY entry,id LIMIT 1"
               : "SELECT entry,id FROM parts WHERE a=?1 AND original IS NULL AND filename IS NULL "
                 "AND downloadable=1 ORDER BY entry,id LIMIT 1",
        account);
    EXPECT_TRUE(rows && !rows->empty());
    if (!rows || rows->empty()) return {};
    return {std::get<0>(rows->front()), std::get<1>(rows->front())};
  }

  std::shared_ptr<MePeers> peers = std::make_shared<MePeers>();
  testing::DrivenWorker d;
  std::string account;
};

// A page is served by a server that leads the account or has just released
// it; any other believes its asker's picture of the lead is out of date.
// After its release a lead serves its last pages as caught up.
TEST(ServePages, ByWhatThisServerBelievesOfTheLead) {
  struct Case {
    const char* name;
    std::optional<LeadState> lead;  // none: no side
    bool served;
  };
  for (const auto& c : std::vector<Case>{
           {"leading", LeadState::Leading{4}, true},
           {"released", LeadState::Released{4, 1}, true},
           {"another server leads", LeadState::Known{"other", 5}, false},
           {"lead unknown", LeadState::Unknown{}, false},
           {"no side", std::nullopt, false},
       }) {
    SCOPED_TRACE(c.name);
    LeadRig r;
    ASSERT_FALSE(r.account.empty());
    if (c.lead) {
      r.lead(*c.lead, false);
    } else {
      r.m().sides.erase(r.account);
    }
    auto rx = r.ask_page(0, 0s);
    auto got = answer(rx);
    ASSERT_TRUE(got);
    if (!c.served) {
      EXPECT_EQ(*got, (Result<Page, Fault>(Err(stale()))));
      continue;
    }
    ASSERT_TRUE(*got) << got->error();
    const Page& page = **got;
    // At 0 a follower gets the seed.
    EXPECT_EQ(page.after, 0u);
    EXPECT_TRUE(page.seed || !page.items.empty());
    EXPECT_EQ(page.caught_up, std::holds_alternative<LeadState::Released>(c.lead->v));
    EXPECT_EQ(r.m().sides.at(r.account).head, page.head);
  }
}

// A follower at the head with a wait hears nothing until a change is stored
// or its wait (at most 25 s) ends; without a wait it gets the empty page at
// once. Ticks with nothing changed answer nothing.
TEST(ServePages, HoldsARequestUntilAChangeOrItsDeadline) {
  LeadRig r;
  ASSERT_FALSE(r.account.empty());
  const std::uint64_t head = r.head();
  ASSERT_GT(head, 0u);

  auto at_once = r.ask_page(head, 0s);
  auto empty = answer(at_once);
  ASSERT_TRUE(empty && *empty);
  EXPECT_TRUE(follow::empty_page(**empty));

  const auto asked = std::chrono::steady_clock::now();
  auto waits = r.ask_page(head, 60s);
  EXPECT_FALSE(answer(waits));
  ASSERT_EQ(r.m().held.size(), 1u);
  EXPECT_LE(r.m().held[0].deadline, std::chrono::steady_clock::now() + 25s);
  EXPECT_GE(r.m().held[0].deadline, asked + 25s);
  r.owner([&] { r.mesh().feed_held(); });
  r.owner([&] { r.mesh().feed_held(); });
  EXPECT_FALSE(answer(waits));

  r.change();
  r.owner([&] { r.mesh().mesh_look(); });
  r.m().in_mesh = true;
  r.owner([&] { r.mesh().mesh_look(); });
  auto news = answer(waits);
  ASSERT_TRUE(news && *news) << (news ? news->error() : Fault());
  EXPECT_FALSE((*news)->items.empty());
  EXPECT_GT((*news)->to, head);
  EXPECT_TRUE(r.m().held.empty());

  // A wait that ends answers with whatever page there is.
  const std::uint64_t now_head = (*news)->head;
  auto times_out = r.ask_page(now_head, 25s);
  ASSERT_EQ(r.m().held.size(), 1u);
  r.m().held[0].deadline = std::chrono::steady_clock::now() - 1ms;
  r.owner([&] { r.mesh().feed_held(); });
  auto late = answer(times_out);
  ASSERT_TRUE(late && *late);
  EXPECT_TRUE(follow::empty_page(**late));
}

// A lead whose own copy has not read the provider to its end holds even a
// page with news; when it gets there the held followers are answered at
// once, marked caught up.
TEST(ServePages, HeldUntilTheLeadsOwnCopyReachedItsEnd) {
  LeadRig r;
  ASSERT_FALSE(r.account.empty());
  r.lead(LeadState::Leading{4}, false);
  auto rx = r.ask_page(0, 25s);
  EXPECT_FALSE(answer(rx));
  r.owner([&] { r.mesh().feed_held(); });
  EXPECT_FALSE(answer(rx));
  r.owner([&] { r.mesh().read_to_its_end(r.account); });
  auto got = answer(rx);
  ASSERT_TRUE(got && *got);
  EXPECT_TRUE((*got)->caught_up);
  EXPECT_TRUE(r.m().sides.at(r.account).caught_up);
  EXPECT_TRUE(r.m().read_to_end.contains(r.account));
}

// Held requests end with the lead: Stale once another server leads, the
// page after a release; a follower that went away is dropped unanswered.
TEST(ServePages, HeldRequestsWhenTheLeadMoves) {
  struct Case {
    const char* name;
    LeadState now;
    bool page;
  };
  for (const auto& c : std::vector<Case>{
           {"another server leads", LeadState::Known{"other", 5}, false},
           {"lead unknown", LeadState::Unknown{}, false},
           {"released", LeadState::Released{4, 9}, true},
       }) {
    SCOPED_TRACE(c.name);
    LeadRig r;
    ASSERT_FALSE(r.account.empty());
    const std::uint64_t head = r.head();
    auto rx = r.ask_page(head, 25s);
    auto gone = r.ask_page(head, 25s);
    { auto dropped = std::move(gone); }
    ASSERT_EQ(r.m().held.size(), 2u);
    r.lead(c.now);
    r.owner([&] { r.mesh().feed_held(); });
    EXPECT_TRUE(r.m().held.empty());
    auto got = answer(rx);
    ASSERT_TRUE(got);
    if (c.page) {
      ASSERT_TRUE(*got);
      EXPECT_TRUE((*got)->caught_up);
    } else {
      EXPECT_EQ(*got, (Result<Page, Fault>(Err(stale()))));
    }
  }
}

// The head of a feed without a side is asked from position 1.
TEST(ServePages, FeedHead) {
  LeadRig r;
  ASSERT_FALSE(r.account.empty());
  const std::uint64_t head = r.head();
  EXPECT_EQ(r.mesh().feed_head(r.account), head);
  r.m().sides.erase(r.account);
  EXPECT_EQ(r.mesh().feed_head(r.account), head);
  r.change();
  EXPECT_GT(r.mesh().feed_head(r.account), head);
}

// A stored part is given by any server, whatever its role; one not stored
// is fetched only by a lead asked to fetch (else Offline), and an unknown
// message is Invalid.
TEST(MeshLook, AloneTheViewIsBuiltAgainOnlyWhenItsRowsChange) {
  LeadRig r;
  ASSERT_FALSE(r.account.empty());
  const auto& told = r.w().mesh().link().told();
  ASSERT_TRUE(told);
  auto look = [&] { r.owner([&] { r.mesh().mesh_look(); }); };
  // Within the second after a look, and after one whose rows are the same,
  // the published view is left as it is.
  auto look_again = [&](bool later) {
    told->set_view({});
    if (later) *r.m().looked -= 1001ms;
    look();
    return told->view().accounts.size();
  };

  look();
  const orvel_api::mesh::MeshView view = told->view();
  EXPECT_EQ(view.this_, "me");
  ASSERT_EQ(view.accounts.size(), 1u);
  const auto& row = view.accounts[0];
  EXPECT_EQ(row.id, r.account);
  EXPECT_EQ(row.lead, "me");
  EXPECT_EQ(row.term, 4u);
  ASSERT_EQ(row.servers.size(), 1u);
  EXPECT_EQ(row.servers[0].server, "me");
  EXPECT_EQ(row.servers[0].seq, r.mesh().feed_head(r.account));
  EXPECT_TRUE(view.servers.empty());

  EXPECT_EQ(look_again(false), 0u);
  EXPECT_EQ(look_again(true), 0u);
  auto& watch = r.w().sync().runs().watches.at(r.account);
  watch.state = orvel_api::accounts::SyncState::SignInNeeded{};
  EXPECT_EQ(look_again(false), 0u);
  EXPECT_EQ(look_again(true), 1u);
  watch.state = orvel_api::accounts::SyncState::Idle{};
  EXPECT_EQ(look_again(true), 1u);
  // Tracked anew: another serial.
  r.w().accounts().track(r.account);
  EXPECT_EQ(look_again(true), 1u);
  EXPECT_EQ(look_again(true), 0u);
}

TEST(MeshLook, InTheMeshASleepIsSeenByTheClocks) {
  LeadRig r;
  ASSERT_FALSE(r.account.empty());
  r.m().in_mesh = true;
  r.m().reachable.insert(r.account);
  r.m().clock_mark = roles::ClockMark{std::chrono::steady_clock::now(), orvel_core::time::now_ms()};
  r.owner([&] { r.mesh().mesh_look(); });
  EXPECT_TRUE(std::holds_alternative<LeadState::Leading>(r.m().sides.at(r.account).lead.v));
  EXPECT_TRUE(r.m().reachable.contains(r.account));
  // The wall clock ran on 20 s while the steady clock stood: a sleep.
  r.m().clock_mark.wall_ms -= 20'000;
  r.owner([&] { r.mesh().mesh_look(); });
  EXPECT_TRUE(std::holds_alternative<LeadState::Unknown>(r.m().sides.at(r.account).lead.v));
  EXPECT_TRUE(r.m().reachable.empty());
}

// The service's notices: which run the roles tick. A tick reads this
// server's id from the peers again, so a stale id shows one did not run.
TEST(MeshNotices, WhichRunTheRolesTick) {
  struct Case {
    const char* what;
    mesh::Ask ask;
    bool ticks;
  };
  Case cases[] = {
      {"changed", mesh::Ask(mesh::Ask::Changed{}), true},
      {"back, with no leave in progress", mesh::Ask(mesh::Ask::Back{}), false},
      {"joining", mesh::Ask(mesh::Ask::Joining{}), false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    LeadRig r;
    ASSERT_FALSE(r.account.empty());
    r.m().me = "before";
    const bool joining = std::holds_alternative<mesh::Ask::Joining>(c.ask.v);
    r.owner([&] { r.mesh().mesh_turn(std::move(c.ask)); });
    EXPECT_EQ(r.m().me, c.ticks ? "me" : "before");
    EXPECT_EQ(r.m().joining.has_value(), joining);
  }
}

TEST(ServeParts, FromTheStoreOrNot) {
  LeadRig r;
  ASSERT_FALSE(r.account.empty());
  const auto [entry, part] = r.part(true);
  ASSERT_FALSE(entry.empty());
  auto stored = r.w().store.connection().query_one<Bytes>("SELECT original FROM parts WHERE a=?1 AND entry=?2 AND id=?3",
                                                           r.account, entry, part);
  ASSERT_TRUE(stored);
  r.lead(LeadState::Known{"other", 5});
  auto rx = r.ask_body(entry, part, false);
  EXPECT_EQ(answer(rx), std::optional(Result<Bytes, Fault>(*stored)));

  const auto [lacking, missing] = r.part(false);
  ASSERT_FALSE(lacking.empty());
  struct Case {
    const char* name;
    std::optional<LeadState> lead;
    std::string entry;
    bool fetch;
    Fault fault;
  };
  for (const auto& c : std::vector<Case>{
           {"follower asked to fetch", LeadState::Known{"other", 5}, lacking, true, Fault(Fault::Offline{})},
           {"lead asked not to fetch", LeadState::Leading{4}, lacking, false, Fault(Fault::Offline{})},
           {"unknown message", LeadState::Leading{4}, "no-such-message", true, Fault(Fault::Invalid{})},
       }) {
    SCOPED_TRACE(c.name);
    r.lead(*c.lead);
    auto refused = r.ask_body(c.entry, missing, c.fetch);
    EXPECT_EQ(answer(refused), std::optional(Result<Bytes, Fault>(Err(c.fault))));
  }
}

// A lead asked for a part it lacks fetches it first and answers with its
// bytes when the fetch ends; a part still missing after its fetch is Stale, a saved file
// gives its bytes, an unreadable one Storage, a failed fetch its fault.
TEST(ServeParts, AfterAFetch) {
  LeadRig r;
  ASSERT_FALSE(r.account.empty());
  const auto [entry, part] = r.part(false);
  ASSERT_FALSE(entry.empty());
  auto rx = r.ask_body(entry, part, true);
  EXPECT_FALSE(answer(rx));
  r.d.run_jobs();
  // The fetch stored the part, and the follower gets its bytes.
  auto fetched_now = r.mesh().part_here(r.account, entry, part);
  ASSERT_TRUE(fetched_now && *fetched_now);
  EXPECT_EQ(answer(rx), std::optional(Result<Bytes, Fault>(**fetched_now)));
  const auto [lacking, lacking_part] = r.part(false);
  ASSERT_FALSE(lacking.empty());

  const auto file = r.d.rig.folder() / "saved.bin";
  std::ofstream(file, std::ios::binary) << "saved bytes";
  const std::string text = "saved bytes";
  const auto [stored_entry, stored_part] = r.part(true);
  auto stored = r.mesh().part_here(r.account, stored_entry, stored_part);
  ASSERT_TRUE(stored && *stored);
  using Reply = mesh::Reply<Bytes>;
  const auto fetched = [&](Result<void, Fault> outcome, std::string e, std::string p) {
    return [&, outcome, e, p](Reply reply) {
      return roles::Came(roles::Came::Fetched{outcome, r.account, e, p, std::make_shared<Reply>(std::move(reply))});
    };
  };
  const auto saved = [](Result<std::filesystem::path, Fault> outcome) {
    return [outcome](Reply reply) {
      return roles::Came(roles::Came::Saved{outcome, std::make_shared<Reply>(std::move(reply))});
    };
  };
  struct Case {
    const char* name;
    std::function<roles::Came(Reply)> came;
    Result<Bytes, Fault> want;
  };
  for (auto& c : std::vector<Case>{
           {"fetched, still missing", fetched({}, lacking, lacking_part), Err(stale())},
           {"fetched, stored", fetched({}, stored_entry, stored_part), **stored},
           {"fetch failed", fetched(Err(Fault(Fault::Offline{})), lacking, lacking_part), Err(Fault(Fault::Offline{}))},
           {"saved", saved(file), Bytes(text.begin(), text.end())},
           {"saved file unreadable", saved(r.d.rig.folder() / "missing.bin"), Err(Fault(Fault::Storage{}))},
           {"save dropped", saved(Err(Fault(Fault::Closed{}))), Err(Fault(Fault::Closed{}))},
       }) {
    SCOPED_TRACE(c.name);
    auto [tx, done] = task::oneshot<Result<Bytes, Fault>>();
    auto came = c.came(std::move(tx));
    r.owner([&] { r.mesh().came(std::move(came)); });
    EXPECT_EQ(answer(done), std::optional(c.want));
  }
}

// Handed jobs are taken only by the lead, from another server, under the
// lead's current term; taking them records who handed them.
TEST(ServeHanded, JobsOnlyUnderTheLeadsTerm) {
  LeadRig r;
  ASSERT_FALSE(r.account.empty());
  auto target = r.w().store.connection().query_rows<std::string, std::string>(
      "SELECT id,conversation FROM entries WHERE a=?1 ORDER BY id LIMIT 1", r.account);
  ASSERT_TRUE(target && !target->empty());
  const auto& [entry, thread] = target->front();
  orvel_store::repl::HandedJob job;
  job.j = 1;
  job.group = 1;
  job.entry = entry;
  job.thread = thread;
  job.verb = "flag";
  job.patches = {{"starred", false, true}};
  job.created_ms = orvel_core::time::now_ms();
  struct Case {
    const char* name;
    LeadState lead;
    std::string from;
    std::uint64_t term;
    bool taken;
  };
  for (const auto& c : std::vector<Case>{
           {"another server leads", LeadState::Known{"other", 4}, "peer-b", 4, false},
           {"an older term", LeadState::Leading{4}, "peer-b", 3, false},
           {"from this server", LeadState::Leading{4}, "me", 4, false},
           {"the lead's term", LeadState::Leading{4}, "peer-b", 4, true},
       }) {
    SCOPED_TRACE(c.name);
    r.lead(c.lead);
    auto handed = job;
    handed.term = c.term;
    auto [tx, rx] = task::oneshot<Result<std::vector<std::int64_t>, Fault>>();
    mesh::Ask ask(mesh::Ask::AcceptJobs{c.from, r.account, {handed}, std::move(tx)});
    r.owner([&] { r.mesh().mesh_turn(std::move(ask)); });
    auto got = answer(rx);
    ASSERT_TRUE(got);
    auto held = r.w().store.connection().query_one<std::int64_t>("SELECT count(*) FROM write_origin WHERE a=?1",
                                                                 r.account);
    ASSERT_TRUE(held);
    if (!c.taken) {
      EXPECT_EQ(*got, (Result<std::vector<std::int64_t>, Fault>(Err(stale()))));
      EXPECT_EQ(*held, 0);
      continue;
    }
    ASSERT_TRUE(*got) << got->error();
    EXPECT_EQ(**got, std::vector<std::int64_t>{1});
    EXPECT_EQ(*held, 1);
    EXPECT_TRUE(r.m().handed_from.contains({r.account, "peer-b"}));
  }
}

// A relayed send needs the account signed in here, and a Google sign-in
// that may send.
TEST(ServeHanded, RelayedSendsNeedASignInHere) {
  LeadRig r;
  ASSERT_FALSE(r.account.empty());
  const auto relay = [&] {
    auto send = std::make_unique<orvel_store::repl::RelayedSend>();
    send->mid = "<m1@example.com>";
    send->account = r.account;
    send->from = "me@example.com";
    send->envelope = {"you@example.com"};
    send->draft.id = orvel_mail::new_id();
    auto [tx, rx] = task::oneshot<Result<orvel_store::repl::RelayAck, Fault>>();
    mesh::Ask ask(mesh::Ask::AcceptSend{"peer-b", std::move(send), std::move(tx)});
    r.owner([&] { r.mesh().mesh_turn(std::move(ask)); });
    return answer(rx);
  };
  using Ack = Result<orvel_store::repl::RelayAck, Fault>;
  EXPECT_EQ(relay(), std::optional(Ack(Err(stale()))));
  testing::add_google_record(r.w(), r.account);
  ASSERT_TRUE(r.w().store.connection().execute("UPDATE accounts SET kind='google' WHERE id=?1", r.account));
  auto rights = r.w().store.write_back().write_rights(r.account);
  ASSERT_TRUE(rights && rights->upgrade);
  EXPECT_EQ(relay(), std::optional(Ack(Err(Fault(Fault::Invalid{})))));
}

// A relayed send keeps its draft's id unless this server already uses it
// for another message or a draft of its own: then the relayed draft takes a
// new id, and what this server holds under the old one stays as it was.
TEST(ServeHanded, ARelayedDraftIdUsedHereIsReplaced) {
  LeadRig r;
  ASSERT_FALSE(r.account.empty());
  testing::add_google_record(r.w(), r.account);
  ASSERT_TRUE(r.w().store.schema_steps().init_google_clients());
  ASSERT_TRUE(r.w().store.connection().execute("UPDATE accounts SET kind='google' WHERE id=?1", r.account));
  ASSERT_TRUE(r.w().store.connection().execute("INSERT INTO modify_grant(a,enabled) VALUES(?1,1)", r.account));
  ASSERT_TRUE(r.w().store.connection().execute("INSERT INTO send_as VALUES(?1,'me@example.com','Me',1,1)", r.account));

  using Ack = Result<orvel_store::repl::RelayAck, Fault>;
  const auto relay = [&](const std::string& mid, const std::string& draft_id) -> std::optional<Ack> {
    auto send = std::make_unique<orvel_store::repl::RelayedSend>();
    send->mid = mid;
    send->account = r.account;
    send->raw = orvel_api::bytes::Bytes{'h', 'i'};
    send->from = "me@example.com";
    send->name = "Me";
    send->envelope = {"you@example.com"};
    send->draft.id = draft_id;
    send->draft.account = r.account;
    send->draft.fields.to = {"you@example.com"};
    send->draft.fields.subject = "relayed " + mid;
    auto [tx, rx] = task::oneshot<Ack>();
    mesh::Ask ask(mesh::Ask::AcceptSend{"peer-b", std::move(send), std::move(tx)});
    r.owner([&] { r.mesh().mesh_turn(std::move(ask)); });
    return answer(rx);
  };
  // The draft id the lead's submission of `mid` carries.
  const auto stored_id = [&](const std::string& mid) -> std::string {
    auto text = r.w().store.connection().query_one<std::string>("SELECT draft FROM submission WHERE mid=?1", mid);
    EXPECT_TRUE(text);
    if (!text) return {};
    auto d = orvel_core::json::from_text<orvel_mail::Draft>(*text);
    EXPECT_TRUE(d);
    return d ? d->id : std::string();
  };

  auto own = orvel_mail::make_draft(r.account, {"me@example.com"}, orvel_mail::Mode::New, std::nullopt);
  ASSERT_TRUE(own);
  own->fields.subject = "written here";
  ASSERT_TRUE(r.w().store.outbox().save_new_draft(*own));

  const std::string fresh = orvel_mail::new_id();
  struct Case {
    const char* name;
    std::string mid;
    std::string draft_id;
    bool kept;
  };
  const std::vector<Case> cases{
      {"an id unused here", "<m1@example.com>", fresh, true},
      {"the same message again", "<m1@example.com>", fresh, true},
      {"the id of another message here", "<m2@example.com>", fresh, false},
      {"the id of a draft written here", "<m3@example.com>", own->id, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ack = relay(c.mid, c.draft_id);
    ASSERT_TRUE(ack);
    ASSERT_TRUE(*ack) << orvel_core::json::debug_text(ack->error());
    EXPECT_EQ((*ack)->mid, c.mid);
    const std::string id = stored_id(c.mid);
    if (c.kept) {
      EXPECT_EQ(id, c.draft_id);
    } else {
      EXPECT_NE(id, c.draft_id);
      EXPECT_EQ(id.size(), 36u);
    }
  }
  // The draft written here is untouched.
  auto mine = r.w().store.outbox().draft(own->id);
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->fields.subject, "written here");
  auto count = r.w().store.connection().query_one<std::int64_t>("SELECT count(*) FROM submission");
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 3);
}

}  // namespace serve_test
}  // namespace orvel_engine::worker
