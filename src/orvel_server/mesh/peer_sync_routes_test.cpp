// The change, body, jobs and send routes through the peer router, the way a
// peer connection hands its requests over, with an engine whose requests the
// test answers.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "orvel_core/json/json.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_core/task/select.hpp"
#include "orvel_server/mesh/peer_door.hpp"
#include "orvel_server/mesh/peer_sync.hpp"
#include "orvel_server/mesh/peer_testing.hpp"
#include "orvel_server/mesh/peers/table.hpp"
#include "orvel_server/mesh/sync_testing.hpp"

namespace orvel_server::mesh::routes {
namespace peer_sync_routes_test {

namespace asio = boost::asio;
namespace task = orvel_core::task;
namespace repl = orvel_store::repl;
using namespace std::chrono_literals;
using orvel_api::fault::Fault;
using orvel_engine::mesh::Ask;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kBound = "100.64.0.1:49741";
const std::string kNotLead = R"({"error":"not_lead","lead":"s_elsewhere","term":7})";

// Whether `ready` holds within 10 s, looking every 10 ms.
template <class F>
bool eventually(F ready) {
  const auto until = task::Clock::now() + 10s;
  while (!ready()) {
    if (task::Clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

template <class A>
A* as(std::optional<Ask>& ask) {
  return ask ? std::get_if<A>(&ask->v) : nullptr;
}

// This computer, leading "acc", knowing "acc2" (led elsewhere) and "other",
// with the laptop a member of its mesh; requests run on a runtime of their
// own. The core's own tasks never run: no peer is kept in touch with.
struct Lead {
  std::unique_ptr<task::Runtime> rt = std::move(task::Runtime::build({.worker_threads = 2})).value();
  asio::io_context idle;
  mesh::testing::Engine engine;
  mesh::testing::Serving here{idle.get_executor()};
  mesh::testing::Computer laptop{idle.get_executor(), "laptop"};
  PeerRouter router;

  Lead() {
    here.core().set_bound({{asio::ip::make_address("100.64.0.1"), 49741}});
    mesh::testing::admit(here.computer, laptop);
    engine.serve(*here.served);
    engine.leads("acc", here.computer.id());
    engine.knows("acc2", "s_elsewhere", 7);
    engine.knows("other", std::nullopt, 0);
    router = listener(here.served);
  }

  http::Request request(std::string method, std::string target, std::string body = {},
                        std::function<void()> reading = {}) {
    http::Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.headers.add("Host", kBound);
    if (!body.empty()) r.headers.set("Content-Length", std::to_string(body.size()));
    r.body = http::Body(std::make_shared<mesh::testing::Held>(std::move(body), std::move(reading)));
    r.place = here.places->admit(2, [] {}, asio::ip::make_address("100.64.0.2"));
    return r;
  }

  // Starts the request as the laptop's, or with no key at all.
  task::JoinHandle<http::Answer> start(http::Request r, bool keyed = true) {
    Proved proved{keyed ? std::optional(laptop.key()) : std::nullopt, asio::ip::make_address("100.64.0.2")};
    auto answering = router(std::move(r), std::move(proved));
    return rt->spawn(std::move(answering));
  }

  // Its answer; a status of 0 when there was none within 30 s.
  static http::Answer answer(task::JoinHandle<http::Answer>& handle) {
    auto got = task::block_on_branch_until(task::join(handle), task::Clock::now() + 30s);
    if (!got || !*got) return http::Answer{0, {}, "", nullptr, {}};
    return std::move(**got);
  }

  http::Answer ask(http::Request r, bool keyed = true) {
    auto handle = start(std::move(r), keyed);
    return answer(handle);
  }

  // Whether the engine was asked nothing more.
  bool quiet() { return !engine.next(0ms); }
};

repl::Page page() {
  repl::Page p;
  p.term = 3;
  p.after = 5;
  p.to = 7;
  p.head = 9;
  p.items.push_back(repl::Item{repl::Item::Rebind{"acc:1", "acc:1b"}});
  p.items.push_back(repl::Item{repl::Item::Conversation{"acc:t2", std::nullopt}});
  return p;
}

struct Refusal {
  const char* name;
  std::string method, target, body;
  unsigned status;
  std::string answer;
  bool keyed = true;
};

void refused(Lead& lead, const std::vector<Refusal>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = lead.ask(lead.request(c.method, c.target, c.body), c.keyed);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.answer);
    EXPECT_TRUE(lead.quiet());
  }
}

TEST(PeerSyncRoutes, ChangeAndBodyRequestsAreCheckedBeforeTheEngineIsAsked) {
  Lead lead;
  const std::string changes = "/mesh/v1/changes?account=acc&after=1";
  const std::string body = "/mesh/v1/body?account=acc&entry=acc:9";
  refused(lead, {
      {"no proven key", "GET", changes + "&wait=1", "", 401, R"({"error":"key"})", false},
      {"without a wait", "GET", changes, "", 400, ""},
      {"a negative after", "GET", "/mesh/v1/changes?account=acc&after=-1&wait=1", "", 400, ""},
      {"an empty after", "GET", "/mesh/v1/changes?account=acc&after=&wait=1", "", 400, ""},
      {"an after of 2^64", "GET", "/mesh/v1/changes?account=acc&after=18446744073709551616&wait=1", "", 400, ""},
      {"a query that does not decode", "GET", changes + "&wait=1&x=%zz", "", 400, ""},
      {"a seed with a space", "GET", changes + "&wait=1&seed=a%20b", "", 400, ""},
      {"a seed of 257 bytes", "GET", changes + "&wait=1&seed=" + std::string(257, 's'), "", 400, ""},
      {"an account of no form", "GET", "/mesh/v1/changes?account=a.b&after=1&wait=1", "", 404, ""},
      {"a well-formed account unknown here", "GET", "/mesh/v1/changes?account=zzz&after=1&wait=1", "", 404, ""},
      {"an account led elsewhere", "GET", "/mesh/v1/changes?account=acc2&after=1&wait=1", "", 409, kNotLead},
      {"asked with POST", "POST", changes + "&wait=1", "", 404, ""},
      {"a body without its part", "GET", body, "", 400, ""},
      {"a body of another account's entry", "GET", "/mesh/v1/body?account=acc&entry=other:9&part=1", "", 404,
       ""},
      {"a body of an unknown account", "GET", "/mesh/v1/body?account=zzz&entry=zzz:9&part=1", "", 404, ""},
      {"a part with a control character", "GET", body + "&part=1%0A", "", 404, ""},
      {"a part of 1025 bytes", "GET", body + "&part=" + std::string(1025, '1'), "", 404, ""},
  });
  // Nothing of it was noted as asked for.
  EXPECT_FALSE(lead.here.core().peers().asked(lead.laptop.id(), "acc"));
}

TEST(PeerSyncRoutes, AChangeRequestIsAnsweredWithTheEnginesPagePacked) {
  Lead lead;
  auto& table = lead.here.core().peers();
  // A wait of an hour is one of 25 s, with a plus sign read away.
  auto handle = lead.start(lead.request("GET", "/mesh/v1/changes?wait=3600&after=%2B5&account=acc&x=1"));
  auto asked = lead.engine.next();
  auto* wanted = as<Ask::Page>(asked);
  ASSERT_TRUE(wanted);
  EXPECT_EQ(wanted->account, "acc");
  EXPECT_EQ(wanted->after, 5u);
  EXPECT_EQ(wanted->seed, std::nullopt);
  EXPECT_EQ(wanted->wait, 25s);
  EXPECT_EQ(wanted->limit, 4'194'304u);
  // Noted before the engine answers.
  EXPECT_EQ(table.asked(lead.laptop.id(), "acc"), 5u);
  wanted->reply.send(page());
  auto answer = Lead::answer(handle);
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.headers.get("content-type").value_or(""), "application/octet-stream");
  auto back = repl::Page::unpack(answer.body, std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, page());
  EXPECT_EQ(WAITING.held(lead.laptop.key()), 0u);

  // A seed's request goes to the engine with its seed and notes nothing;
  // the engine's faults are answered as faults.
  struct Case {
    const char* name;
    std::string target;
    Fault fault;
    unsigned status;
    std::string body;
  };
  const std::string seed(256, '!');
  const std::vector<Case> cases = {
      {"a stale position", "/mesh/v1/changes?account=acc&after=9&wait=0&seed=" + seed, Fault::Stale{}, 409,
       R"({"error":"behind"})"},
      {"a busy engine", "/mesh/v1/changes?account=acc&after=9&wait=2&seed=" + seed, Fault::Busy{}, 503, ""},
      {"an invalid request", "/mesh/v1/changes?account=acc&after=9&wait=2&seed=" + seed, Fault::Invalid{}, 400,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = lead.start(lead.request("GET", c.target));
    auto got = lead.engine.next();
    auto* seeded = as<Ask::Page>(got);
    ASSERT_TRUE(seeded);
    EXPECT_EQ(seeded->seed, seed);
    EXPECT_EQ(seeded->after, 9u);
    seeded->reply.send(orvel_core::Err(c.fault));
    auto refusal = Lead::answer(held);
    EXPECT_EQ(refusal.status, c.status);
    EXPECT_EQ(refusal.body, c.body);
    EXPECT_EQ(table.asked(lead.laptop.id(), "acc"), 5u);
  }
}

TEST(PeerSyncRoutes, ABodyRequestIsServedLeadOrNot) {
  Lead lead;
  struct Case {
    const char* name;
    std::string target;
    std::string account, entry, part;
    std::uint8_t opened;
  };
  const std::vector<Case> cases = {
      {"not opened", "/mesh/v1/body?account=acc&entry=acc:9&part=1.2", "acc", "acc:9", "1.2", 0},
      {"opened", "/mesh/v1/body?account=acc&entry=acc:9&part=1.2&opened=1", "acc", "acc:9", "1.2", 1},
      {"opened as a word", "/mesh/v1/body?account=acc&entry=acc:9&part=1&opened=true", "acc", "acc:9", "1", 0},
      {"of an account this server follows", "/mesh/v1/body?account=acc2&entry=acc2:1&part=2", "acc2", "acc2:1",
       "2", 0},
  };
  const std::string bytes("part\0bytes\xff", 11);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto handle = lead.start(lead.request("GET", c.target));
    auto asked = lead.engine.next();
    auto* wanted = as<Ask::Body>(asked);
    ASSERT_TRUE(wanted);
    EXPECT_EQ(wanted->account, c.account);
    EXPECT_EQ(wanted->entry, c.entry);
    EXPECT_EQ(wanted->part, c.part);
    EXPECT_EQ(wanted->opened, c.opened);
    wanted->reply.send(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    auto answer = Lead::answer(handle);
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.headers.get("content-type").value_or(""), "application/octet-stream");
    EXPECT_EQ(answer.body, bytes);
  }
  auto handle = lead.start(lead.request("GET", "/mesh/v1/body?account=acc&entry=acc:9&part=1"));
  auto asked = lead.engine.next();
  ASSERT_TRUE(as<Ask::Body>(asked));
  as<Ask::Body>(asked)->reply.send(orvel_core::Err(Fault(Fault::Stale{})));
  auto stale = Lead::answer(handle);
  EXPECT_EQ(stale.status, 409u);
  EXPECT_EQ(stale.body, R"({"error":"behind"})");
}

TEST(PeerSyncRoutes, AHeldRequestEndsWhenItsCallerLeavesTheList) {
  for (const char* target :
       {"/mesh/v1/changes?account=acc&after=3&wait=25", "/mesh/v1/body?account=acc&entry=acc:1&part=1"}) {
    SCOPED_TRACE(target);
    Lead again;
    auto handle = again.start(again.request("GET", target));
    auto asked = again.engine.next();
    ASSERT_TRUE(asked);
    EXPECT_EQ(WAITING.held(again.laptop.key()), 1u);
    ASSERT_EQ(again.here.core().remove_server(again.laptop.id(), std::nullopt).outcome, RemoveOutcome::Done);
    auto answer = Lead::answer(handle);
    EXPECT_EQ(answer.status, 401u);
    EXPECT_EQ(answer.body, R"({"error":"unknown"})");
    EXPECT_EQ(WAITING.held(again.laptop.key()), 0u);
    // Nobody waits for the engine's answer any more.
    const auto dropped = [&] {
      if (auto* p = as<Ask::Page>(asked)) return p->reply.is_closed();
      if (auto* b = as<Ask::Body>(asked)) return b->reply.is_closed();
      return false;
    };
    EXPECT_TRUE(eventually(dropped));
  }
}

repl::HandedJob job(std::int64_t j, std::string account = "acc") {
  repl::HandedJob out;
  out.j = j;
  out.group = 1;
  out.entry = account + ":m" + std::to_string(j);
  out.thread = account + ":t";
  out.verb = "flag";
  out.patches = {{"starred", false, true}};
  out.created_ms = 1'700'000'000'000;
  out.term = 1;
  return out;
}

std::string jobs_body(const std::string& account, std::vector<repl::HandedJob> jobs) {
  return orvel_core::json::to_text(Jobs{account, std::move(jobs)});
}

TEST(PeerSyncRoutes, HandedJobsAreTakenWholeOrNotAtAll) {
  Lead lead;
  std::vector<repl::HandedJob> many;
  for (int j = 1; j <= 257; ++j) many.push_back(job(j));
  auto boxed = job(1);
  boxed.patches = {{"box:other:Label", false, true}};
  const std::string empty = jobs_body("acc", {});
  refused(lead, {
      {"257 jobs", "POST", "/mesh/v1/jobs", jobs_body("acc", many), 400, ""},
      {"an extra member", "POST", "/mesh/v1/jobs", R"({"account":"acc","jobs":[],"more":1})", 400, ""},
      {"the account twice", "POST", "/mesh/v1/jobs", R"({"account":"acc","account":"acc","jobs":[]})", 400, ""},
      {"not JSON", "POST", "/mesh/v1/jobs", "jobs", 400, ""},
      {"an unknown account, its jobs unfit too", "POST", "/mesh/v1/jobs", jobs_body("zzz", {job(0, "acc")}), 404,
       ""},
      {"one job of many that does not fit", "POST", "/mesh/v1/jobs", jobs_body("acc", {job(1), boxed, job(3)}), 400,
       ""},
      {"an account led elsewhere", "POST", "/mesh/v1/jobs", jobs_body("acc2", {job(1, "acc2")}), 409, kNotLead},
      {"a body over 1 MiB", "POST", "/mesh/v1/jobs", std::string(1'048'577, ' '), 413, ""},
      {"no proven key", "POST", "/mesh/v1/jobs", empty, 401, R"({"error":"key"})", false},
      {"asked with GET", "GET", "/mesh/v1/jobs", "", 404, ""},
  });

  // 256 jobs, and none: the engine has them, and says which it took.
  many.pop_back();
  struct Case {
    const char* name;
    std::vector<repl::HandedJob> jobs;
    orvel_core::Result<std::vector<std::int64_t>, Fault> taken;
    unsigned status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"256 jobs", many, std::vector<std::int64_t>{1, 2, 256}, 200, R"({"accepted":[1,2,256]})"},
      {"no jobs", {}, std::vector<std::int64_t>{}, 200, R"({"accepted":[]})"},
      {"a stale engine", {job(1)}, orvel_core::Err(Fault(Fault::Stale{})), 409, R"({"error":"behind"})"},
      {"an engine that refuses them", {job(1)}, orvel_core::Err(Fault(Fault::Invalid{})), 400, ""},
      {"a full engine", {job(1)}, orvel_core::Err(Fault(Fault::Full{})), 503, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto handle = lead.start(lead.request("POST", "/mesh/v1/jobs", jobs_body("acc", c.jobs)));
    auto asked = lead.engine.next();
    auto* handed = as<Ask::AcceptJobs>(asked);
    ASSERT_TRUE(handed);
    EXPECT_EQ(handed->from, lead.laptop.id());
    EXPECT_EQ(handed->account, "acc");
    EXPECT_EQ(handed->jobs, c.jobs);
    handed->reply.send(c.taken);
    auto answer = Lead::answer(handle);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    if (c.status == 200) {
      EXPECT_EQ(answer.headers.get("content-type").value_or(""), "application/json");
    }
  }
  EXPECT_EQ(WAITING.held(lead.laptop.key()), 0u);
}

repl::RelayedSend send(std::string account = "acc") {
  repl::RelayedSend s;
  s.mid = "m1@host.example";
  s.account = account;
  s.raw = orvel_api::bytes::Bytes{'h', 'i'};
  s.envelope = {"to@example.com"};
  s.from = "me@example.com";
  s.draft.account = account;
  orvel_mail::DraftAttachment file;
  file.id = "f1";
  file.blob = "blob-1";
  file.source = std::pair<std::string, std::string>{"acc:m1", "2"};
  s.draft.attachments = {file};
  return s;
}

TEST(PeerSyncRoutes, ARelayedSendIsCheckedAndHandedToTheEngine) {
  Lead lead;
  auto unfit = send("zzz");
  unfit.mid = "<bad>";
  auto broken = send();
  broken.envelope.clear();
  const auto text = [](const repl::RelayedSend& s) { return orvel_core::json::to_text(s); };
  refused(lead, {
      {"an unknown account, breaking rules too", "POST", "/mesh/v1/send", text(unfit), 404, ""},
      {"not a send", "POST", "/mesh/v1/send", R"({"mid":"m1@host"})", 400, ""},
      {"a send that breaks a rule", "POST", "/mesh/v1/send", text(broken), 400, ""},
      {"no proven key", "POST", "/mesh/v1/send", text(send()), 401, R"({"error":"key"})", false},
  });
  {
    // Two sends in progress: a third is refused before its body is read,
    // which would be too large.
    auto one = SENDS.try_acquire();
    auto two = SENDS.try_acquire();
    ASSERT_TRUE(one && two);
    refused(lead, {{"a third send", "POST", "/mesh/v1/send", std::string(kSendBody + 1, ' '), 503, ""}});
  }
  EXPECT_EQ(SENDS.available_permits(), 2u);

  // The engine gets the send without its blobs, for any account it knows,
  // and its acknowledgement is the answer.
  for (const char* account : {"acc", "acc2"}) {
    SCOPED_TRACE(account);
    auto handle = lead.start(lead.request("POST", "/mesh/v1/send", text(send(account))));
    auto asked = lead.engine.next();
    auto* relayed = as<Ask::AcceptSend>(asked);
    ASSERT_TRUE(relayed);
    EXPECT_EQ(relayed->from, lead.laptop.id());
    auto expected = send(account);
    expected.draft.attachments[0].blob.clear();
    expected.draft.attachments[0].source.reset();
    EXPECT_EQ(*relayed->send, expected);
    relayed->reply.send(repl::RelayAck{"m1@host.example", "queued"});
    auto answer = Lead::answer(handle);
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.headers.get("content-type").value_or(""), "application/json");
    EXPECT_EQ(answer.body, R"({"mid":"m1@host.example","state":"queued"})");
  }
  auto handle = lead.start(lead.request("POST", "/mesh/v1/send", text(send())));
  auto asked = lead.engine.next();
  ASSERT_TRUE(as<Ask::AcceptSend>(asked));
  as<Ask::AcceptSend>(asked)->reply.send(orvel_core::Err(Fault(Fault::Invalid{})));
  EXPECT_EQ(Lead::answer(handle).status, 400u);
  EXPECT_EQ(SENDS.available_permits(), 2u);
}

TEST(PeerSyncRoutes, ACallerThatLeavesTheListWhileItsBodyIsReadIsUnknown) {
  for (const char* path : {"/mesh/v1/jobs", "/mesh/v1/send"}) {
    SCOPED_TRACE(path);
    Lead lead;
    const std::string body = std::string(path) == "/mesh/v1/jobs" ? jobs_body("acc", {job(1)})
                                                                   : orvel_core::json::to_text(send());
    auto& core = lead.here.core();
    const std::string laptop = lead.laptop.id();
    const auto leaving = [&core, laptop] { (void)core.remove_server(laptop, std::nullopt); };
    auto answer = lead.ask(lead.request("POST", path, body, leaving));
    EXPECT_EQ(answer.status, 401u);
    EXPECT_EQ(answer.body, R"({"error":"unknown"})");
    EXPECT_FALSE(core.is_member(laptop));
    EXPECT_TRUE(lead.quiet());
  }
}

}  // namespace peer_sync_routes_test
}  // namespace orvel_server::mesh::routes
