#include "orvel_server/hub/hub.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "orvel_server/hub/hub_testing.hpp"
#include "orvel_server/hub/thread.hpp"
#include "orvel_testing/temp_dir.hpp"

namespace orvel_server::hub {
namespace {

using namespace testing;
using orvel_api::answer::Answer;
using orvel_api::answer::Event;
namespace cmd = orvel_api::command;

// The `type` of a frame text.
std::string type_of(const std::string& frame) {
  const auto at = frame.find("\"type\":\"");
  if (at == std::string::npos) return "?";
  const auto start = at + 8;
  return frame.substr(start, frame.find('"', start) - start);
}

std::vector<std::string> types(const std::vector<std::string>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(type_of(f));
  return out;
}

using Types = std::vector<std::string>;

AnswerResult ok(Answer a) { return a; }
AnswerResult err(Fault f) { return orvel_core::Err(std::move(f)); }

orvel_api::mesh::MeshView view(std::uint64_t revision) {
  orvel_api::mesh::MeshView v;
  v.revision = revision;
  orvel_api::mesh::ServerView s;
  s.id = "s1";
  s.addresses = {{orvel_api::mesh::Via::Loopback, "http://127.0.0.1:49731", orvel_api::mesh::Trust::Local},
                 {orvel_api::mesh::Via::Lan, "https://192.168.1.2:49733", orvel_api::mesh::Trust::Key},
                 {orvel_api::mesh::Via::Tunnel, "https://t.example.org", orvel_api::mesh::Trust::Web}};
  v.servers.push_back(s);
  return v;
}

TEST(Hub, HelloComesFirstAndConnectionIdsCountFromOne) {
  Rig rig;
  auto a = rig.hub->attach(local());
  auto b = rig.hub->attach(device("d1"));
  EXPECT_EQ(a.id(), 1u);
  EXPECT_EQ(b.id(), 2u);
  EXPECT_EQ(next(a),
            R"({"type":"hello","protocol":1,"version":"0.1.0","local":true,"account_count":0,"server":null,"mesh_revision":null})");
  EXPECT_EQ(next(b),
            R"({"type":"hello","protocol":1,"version":"0.1.0","local":false,"account_count":0,"server":null,"mesh_revision":null})");

  rig.hub->set_version("2.3.4");
  rig.hub->set_server("s1");
  rig.hub->publish_mesh(view(7));  // nobody asked for the mesh: no frame
  auto c = rig.hub->attach(local());
  EXPECT_EQ(c.id(), 3u);
  EXPECT_EQ(next(c),
            R"({"type":"hello","protocol":1,"version":"2.3.4","local":true,"account_count":0,"server":"s1","mesh_revision":7})");
  EXPECT_TRUE(rig.frames(a).empty());
  // The view is in every later mesh answer.
  auto mesh = rig.command(local(), R"({"Mesh":null})");
  ASSERT_TRUE(mesh);
  EXPECT_EQ(std::get<Answer::Mesh>(mesh->v).value, view(7));
}

TEST(Hub, AClientSeesTheEnginesStateAsItAttaches) {
  Rig rig;
  auto early = rig.hub->attach(local());
  EXPECT_EQ(types(rig.frames(early)), Types{"hello"});
  rig.events({Event(Event::Ready{})});
  EXPECT_EQ(types(rig.frames(early)), Types{"ready"});
  auto while_ready = rig.hub->attach(local());
  EXPECT_EQ(types(rig.frames(while_ready)), (Types{"hello", "ready"}));

  rig.control(Control{Control::Repair{orvel_api::profile::RepairProgress::Repairing{}}});
  auto repairing = rig.hub->attach(local());
  EXPECT_EQ(types(rig.frames(repairing)), (Types{"hello", "ready", "repair"}));
  rig.control(Control{Control::Repair{orvel_api::profile::RepairProgress::Refused{"io"}}});
  auto after = rig.hub->attach(local());
  EXPECT_EQ(types(rig.frames(after)), (Types{"hello", "ready"}));

  rig.events({Event(Event::Failed{Fault::Busy{}}), Event(Event::Stopped{})});
  EXPECT_EQ(types(rig.frames(early)), (Types{"repair", "repair", "startup_failed", "stopped"}));
  rig.rt->block_on(rig.hub->stopped());
  EXPECT_EQ(rig.hub->failure(), Fault(Fault::Busy{}));

  auto late = rig.hub->attach(device("d1"));
  auto frames = rig.frames(late);
  EXPECT_EQ(types(frames), (Types{"hello", "startup_failed", "stopped"}));
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[1], R"({"type":"startup_failed","fault":"Busy"})");
  EXPECT_EQ(late.submit(message(5, R"({"Directory":null})"), 10), Connection::Submitted::Submitted);
  EXPECT_EQ(next(late), R"({"type":"reply","id":5,"result":{"err":"Closed"}})");
  EXPECT_EQ(rig.command(local(), R"({"Directory":null})"), err(Fault::Closed{}));

  // Stopping a stopped hub is answered at once, without the engine.
  EXPECT_TRUE(rig.rt->block_on(rig.hub->stop(std::chrono::seconds(1))));
  std::lock_guard lk(rig.script->m);
  EXPECT_EQ(rig.script->stop_calls, 0u);
}

TEST(Hub, RepliesAndProgressCarryTheClientsOwnRequestId) {
  Rig rig;
  auto c = rig.hub->attach(local());
  auto other = rig.hub->attach(local());
  ASSERT_EQ(c.submit(message(42, R"({"Directory":null})"), 20), Connection::Submitted::Submitted);
  ASSERT_TRUE(rig.submitted(1));
  const std::uint64_t engine_id = rig.submissions()[0].id;

  rig.control(Control{Control::Check{{engine_id, std::nullopt, "starting"}}});
  rig.control(Control{Control::Transfer{{engine_id, 10, 100, {}}}});
  rig.control(Control{Control::SignIn{{engine_id, {}}}});
  rig.events({Event(Event::SignIn{"https://accounts.example/auth", engine_id, true})});
  orvel_api::accounts::DirectoryPage page;
  page.accounts.resize(2);
  rig.answer(engine_id, ok(Answer::Directory{page}));
  auto frames = rig.frames(c);
  EXPECT_EQ(types(frames), (Types{"hello", "check", "transfer", "sign_in", "authorization", "reply"}));
  ASSERT_EQ(frames.size(), 6u);
  EXPECT_EQ(frames[1], R"({"type":"check","progress":{"request":42,"action_id":null,"state":"starting"}})");
  EXPECT_NE(frames[2].find(R"("progress":{"request":42,)"), std::string::npos) << frames[2];
  EXPECT_EQ(frames[3], R"({"type":"sign_in","progress":{"request":42,"stage":"Finishing"}})");
  EXPECT_EQ(frames[4],
            R"({"type":"authorization","authorization":{"request":42,"url":"https://accounts.example/auth","mode":"Paste"}})");
  EXPECT_EQ(frames[5].rfind(R"({"type":"reply","id":42,"result":{"ok":{"Directory":)", 0), 0u) << frames[5];
  EXPECT_EQ(rig.hub->account_count(), 2u);
  EXPECT_EQ(types(rig.frames(other)), Types{"hello"});

  // Progress of a finished request, or of a one-off request, reaches nobody.
  rig.control(Control{Control::Check{{engine_id, std::nullopt, "late"}}});
  rig.rt->spawn(rig.hub->command(local(), message(0, R"({"Directory":null})"), 0));
  ASSERT_TRUE(rig.submitted(2));
  rig.control(Control{Control::Check{{rig.submissions()[1].id, std::nullopt, "ask"}}});
  EXPECT_TRUE(rig.frames(c).empty());
  auto later = rig.hub->attach(local());
  EXPECT_NE(next(later).find(R"("account_count":2)"), std::string::npos);
}

TEST(Hub, AnAnswerNamingTheSignInGetsTheClientsId) {
  Rig rig;
  auto c = rig.hub->attach(local());
  ASSERT_EQ(c.submit(message(7, R"({"Directory":null})"), 0), Connection::Submitted::Submitted);
  ASSERT_EQ(c.submit(message(8, R"({"Directory":null})"), 0), Connection::Submitted::Submitted);
  ASSERT_TRUE(rig.submitted(2));
  const auto s = rig.submissions();
  rig.answer(s[1].id, ok(Answer::SignedInAs{s[0].id, "a@example.org", "b@example.org"}));
  rig.answer(s[0].id, ok(Answer::SignedInAs{s[0].id, "a@example.org", "b@example.org"}));
  auto frames = rig.frames(c);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[1], R"({"type":"reply","id":8,"result":{"ok":{"SignedInAs":{"request":7,"address":"a@example.org","asked":"b@example.org"}}}})");
  EXPECT_EQ(frames[2], R"({"type":"reply","id":7,"result":{"ok":{"SignedInAs":{"request":7,"address":"a@example.org","asked":"b@example.org"}}}})");
}

TEST(Hub, RefusalsAnsweredAtIntake) {
  Rig rig;
  auto remote = rig.hub->attach(device("d1"));
  auto mine = rig.hub->attach(local());
  struct Case {
    std::string_view name;
    std::string_view json;
    std::optional<std::string> at;
    std::optional<std::string> key;
    std::string_view remote;
    std::string_view local;
  };
  const Case cases[] = {
      {"local-only", R"({"MorvaneStatus":null})", {}, {}, R"("err":"Invalid")", ""},
      {"malformed at", R"({"Directory":null})", "two words", {}, R"("err":"Invalid")", R"("err":"Invalid")"},
      {"malformed key", R"({"Directory":null})", {}, "", R"("err":"Invalid")", R"("err":"Invalid")"},
      {"mesh before a view", R"({"Mesh":null})", {}, {}, R"("err":"Invalid")", R"("err":"Invalid")"},
      {"foreground", R"({"SetForeground":false})", {}, {}, R"("ok":"Configured")", R"("ok":"Configured")"},
  };
  rig.frames(remote);  // the greetings
  rig.frames(mine);
  std::uint64_t id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto* conn : {&remote, &mine}) {
      auto m = message(++id, c.json);
      m.at = c.at;
      m.key = c.key;
      ASSERT_EQ(conn->submit(std::move(m), 1), Connection::Submitted::Submitted);
      const std::string_view want = conn == &remote ? c.remote : c.local;
      auto frames = rig.frames(*conn);
      if (want.empty()) {
        EXPECT_TRUE(frames.empty());  // it went to the engine
        continue;
      }
      ASSERT_FALSE(frames.empty());
      EXPECT_NE(frames.back().find("\"id\":" + std::to_string(id) + ","), std::string::npos) << frames.back();
      EXPECT_NE(frames.back().find(want), std::string::npos) << frames.back();
    }
  }
  // The local-only command of the local application went to the engine.
  ASSERT_TRUE(rig.submitted(1));
  EXPECT_TRUE(std::holds_alternative<cmd::MorvaneStatus>(rig.submissions()[0].command.v));
  EXPECT_EQ(rig.submissions().size(), 1u);
}

TEST(Hub, TheMeshFrameGoesToThoseWhoAskedInTheirLocalitysForm) {
  Rig rig;
  auto remote = rig.hub->attach(device("d1"));
  auto mine = rig.hub->attach(local());
  auto quiet = rig.hub->attach(local());
  ASSERT_EQ(remote.submit(message(1, R"({"Mesh":null})"), 0), Connection::Submitted::Submitted);
  ASSERT_EQ(mine.submit(message(1, R"({"Mesh":null})"), 0), Connection::Submitted::Submitted);
  rig.hub->publish_mesh(view(3));
  auto far = rig.frames(remote);
  auto near = rig.frames(mine);
  EXPECT_EQ(types(far), (Types{"hello", "reply", "mesh"}));
  EXPECT_EQ(types(near), (Types{"hello", "reply", "mesh"}));
  EXPECT_EQ(types(rig.frames(quiet)), Types{"hello"});
  ASSERT_EQ(far.size(), 3u);
  ASSERT_EQ(near.size(), 3u);
  EXPECT_EQ(far[2].find("127.0.0.1"), std::string::npos);
  EXPECT_LT(far[2].find("192.168.1.2"), far[2].find("t.example.org"));
  EXPECT_NE(near[2].find("127.0.0.1"), std::string::npos);
  auto remote_view = rig.command(device("d2"), R"({"Mesh":null})");
  ASSERT_TRUE(remote_view);
  const auto& addresses = std::get<Answer::Mesh>(remote_view->v).value.servers.at(0).addresses;
  ASSERT_EQ(addresses.size(), 2u);
  EXPECT_EQ(addresses[0].via, orvel_api::mesh::Via::Lan);
  EXPECT_EQ(addresses[1].via, orvel_api::mesh::Via::Tunnel);
}

TEST(Hub, TheRoomRefusesRemoteAskersOnly) {
  Rig rig;
  EXPECT_EQ(rig.command(device("d1"), R"({"Directory":null})", kRoomEach + 1), err(Fault::Full{}));
  auto remote = rig.hub->attach(device("d1"));
  EXPECT_EQ(remote.submit(message(1, R"({"Directory":null})"), kRoomEach + 1), Connection::Submitted::Refused);
  auto mine = rig.hub->attach(local());
  EXPECT_EQ(mine.submit(message(1, R"({"Directory":null})"), kRoomTotal * 4), Connection::Submitted::Submitted);
  rig.rt->spawn(rig.hub->command(local(), message(0, R"({"Directory":null})"), kRoomTotal * 4));
  EXPECT_TRUE(rig.submitted(2));
}

TEST(Hub, AClientHasAtMostSixteenRequestsAndTheEngineSixteenInFlight) {
  Rig rig;
  auto c = rig.hub->attach(local());
  for (std::uint64_t i = 1; i <= 17; ++i)
    ASSERT_EQ(c.submit(message(i, R"({"Directory":null})"), 1), Connection::Submitted::Submitted);
  ASSERT_TRUE(rig.submitted(16));
  auto frames = rig.frames(c);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1], R"({"type":"reply","id":17,"result":{"err":"Full"}})");

  auto second = rig.hub->attach(local());
  ASSERT_EQ(second.submit(message(1, R"({"Directory":null})"), 1), Connection::Submitted::Submitted);
  rig.settle();
  EXPECT_EQ(rig.submissions().size(), 16u);  // waits for a free place
  rig.answer(rig.submissions()[0].id, ok(Answer::Configured{}));
  EXPECT_TRUE(rig.submitted(17));
}

TEST(Hub, RemoteWorkStopsAtTwelveInFlightWhileLocalWorkGoesOn) {
  Rig rig;
  auto remote = rig.hub->attach(device("d1"));
  for (std::uint64_t i = 1; i <= 14; ++i)
    ASSERT_EQ(remote.submit(message(i, R"({"Directory":null})"), 1), Connection::Submitted::Submitted);
  ASSERT_TRUE(rig.submitted(12));
  rig.settle();
  EXPECT_EQ(rig.submissions().size(), 12u);
  auto mine = rig.hub->attach(local());
  ASSERT_EQ(mine.submit(message(1, R"({"Directory":null})"), 1), Connection::Submitted::Submitted);
  ASSERT_TRUE(rig.submitted(13));
  EXPECT_EQ(rig.submissions()[12].asker, orvel_engine::api::Asker::Local);
  const auto subs = rig.submissions();
  for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(subs[i].asker, orvel_engine::api::Asker::Remote);
  rig.answer(rig.submissions()[0].id, ok(Answer::Configured{}));
  ASSERT_TRUE(rig.submitted(14));
  EXPECT_EQ(rig.submissions()[13].asker, orvel_engine::api::Asker::Remote);
}

// Sixteen requests of another client hold every place, so that what a test
// queues waits until one is answered.
std::vector<Submission> fill(Rig& rig, Connection& filler) {
  for (std::uint64_t i = 1; i <= 16; ++i)
    EXPECT_EQ(filler.submit(message(i, R"({"Directory":null})"), 1), Connection::Submitted::Submitted);
  EXPECT_TRUE(rig.submitted(16));
  return rig.submissions();
}

TEST(Hub, AReaderJumpsAheadOfAnOlderWrite) {
  Rig rig;
  auto filler = rig.hub->attach(local());
  auto held = fill(rig, filler);
  auto c = rig.hub->attach(local());
  ASSERT_EQ(c.submit(message(1, R"({"Sync":"a1"})"), 1), Connection::Submitted::Submitted);
  ASSERT_EQ(c.submit(message(2, R"({"Directory":null})"), 1), Connection::Submitted::Submitted);
  ASSERT_EQ(c.submit(message(3, R"({"Reader":{"key":{"account":"a1","id":"c1"},"page":3}})"), 1),
            Connection::Submitted::Submitted);
  rig.settle();
  rig.events({Event(Event::Reply{held[0].id, ok(Answer::Configured{})}),
              Event(Event::Reply{held[1].id, ok(Answer::Configured{})}),
              Event(Event::Reply{held[2].id, ok(Answer::Configured{})})});
  ASSERT_TRUE(rig.submitted(19));
  const auto s = rig.submissions();
  EXPECT_TRUE(std::holds_alternative<cmd::Reader>(s[16].command.v));
  EXPECT_TRUE(std::holds_alternative<cmd::Directory>(s[17].command.v));
  EXPECT_TRUE(std::holds_alternative<cmd::Sync>(s[18].command.v));
}

TEST(Hub, ASourceWithEightInFlightYieldsToAnotherThatWaits) {
  Rig rig;
  auto filler = rig.hub->attach(local());
  auto held = fill(rig, filler);
  auto busy = rig.hub->attach(local());
  for (std::uint64_t i = 1; i <= 12; ++i)
    ASSERT_EQ(busy.submit(message(i, R"({"Directory":null})"), 0), Connection::Submitted::Submitted);
  rig.settle();
  std::vector<Event> answers;
  for (std::size_t i = 0; i < 8; ++i) answers.push_back(Event(Event::Reply{held[i].id, ok(Answer::Configured{})}));
  rig.events(std::move(answers));
  ASSERT_TRUE(rig.submitted(24));  // eight places, all for the one source that waits
  auto other = rig.hub->attach(local());
  ASSERT_EQ(other.submit(message(1, R"({"Sync":"b"})"), 0), Connection::Submitted::Submitted);
  rig.settle();
  rig.answer(held[8].id, ok(Answer::Configured{}));
  ASSERT_TRUE(rig.submitted(25));
  EXPECT_TRUE(std::holds_alternative<cmd::Sync>(rig.submissions()[24].command.v));
}

TEST(Hub, ForegroundIsSentOncePerChangeOfTheWhole) {
  Rig rig;
  auto a = rig.hub->attach(local());
  auto b = rig.hub->attach(local());
  auto foregrounds = [&] {
    std::vector<bool> out;
    for (const auto& s : rig.submissions())
      if (auto* f = std::get_if<cmd::SetForeground>(&s.command.v)) out.push_back(f->value);
    return out;
  };
  ASSERT_EQ(a.submit(message(1, R"({"SetForeground":true})"), 0), Connection::Submitted::Submitted);
  ASSERT_EQ(b.submit(message(1, R"({"SetForeground":true})"), 0), Connection::Submitted::Submitted);
  rig.settle();
  EXPECT_EQ(foregrounds(), std::vector<bool>{true});
  ASSERT_EQ(a.submit(message(2, R"({"SetForeground":false})"), 0), Connection::Submitted::Submitted);
  rig.settle();
  EXPECT_EQ(foregrounds(), std::vector<bool>{true});
  { auto gone = std::move(b); }  // leaving counts as saying false
  rig.settle();
  EXPECT_EQ(foregrounds(), (std::vector<bool>{true, false}));
  EXPECT_EQ(types(rig.frames(a)), (Types{"hello", "reply", "reply"}));
}

TEST(Hub, ACommandNamingAnEarlierRequestGetsTheEnginesId) {
  Rig rig;
  auto c = rig.hub->attach(local());
  ASSERT_EQ(c.submit(message(30, R"({"Directory":null})"), 0), Connection::Submitted::Submitted);
  ASSERT_TRUE(rig.submitted(1));
  const std::uint64_t engine_id = rig.submissions()[0].id;
  ASSERT_EQ(c.submit(message(31, R"({"CancelAttachment":{"request":30}})"), 0), Connection::Submitted::Submitted);
  ASSERT_EQ(c.submit(message(32, R"({"CancelAttachment":{"request":99}})"), 0), Connection::Submitted::Submitted);
  ASSERT_TRUE(rig.submitted(2));
  EXPECT_EQ(std::get<cmd::CancelAttachment>(rig.submissions()[1].command.v).request, engine_id);
  EXPECT_EQ(rig.command(local(), R"({"CancelAttachment":{"request":30}})"), err(Fault::Invalid{}));
  auto frames = rig.frames(c);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1], R"({"type":"reply","id":32,"result":{"err":"Invalid"}})");
  EXPECT_EQ(rig.submissions().size(), 2u);
}

TEST(Hub, ARequestKeyCarriesWhoAsked) {
  Rig rig;
  auto c = rig.hub->attach(device("d9"));
  auto m = message(1, R"({"Directory":null})");
  m.key = "k-1";
  ASSERT_EQ(c.submit(std::move(m), 0), Connection::Submitted::Submitted);
  ASSERT_TRUE(rig.submitted(1));
  auto s = rig.submissions()[0];
  ASSERT_TRUE(s.key);
  EXPECT_EQ(s.key->who, "device:d9");
  EXPECT_EQ(s.key->key, "k-1");
  EXPECT_EQ(s.asker, orvel_engine::api::Asker::Remote);
}

TEST(Hub, AnAskerThatNoLongerStandsIsClosedBeforeTheEngineSeesIt) {
  Rig rig;
  auto filler = rig.hub->attach(local());
  auto held = fill(rig, filler);
  auto stands = std::make_shared<std::atomic<bool>>(true);
  auto c = rig.hub->attach(device("d1", stands));
  ASSERT_EQ(c.submit(message(5, R"({"Directory":null})"), 0), Connection::Submitted::Submitted);
  rig.settle();
  stands->store(false);  // revoked while it waits
  rig.answer(held[0].id, ok(Answer::Configured{}));
  auto frames = rig.frames(c);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1], R"({"type":"reply","id":5,"result":{"err":"Closed"}})");
  EXPECT_EQ(rig.submissions().size(), 16u);
}

TEST(Hub, FullFromTheEngineAnswersThatRequestAndLeavesTheOthersWaiting) {
  Rig rig;
  auto filler = rig.hub->attach(local());
  auto held = fill(rig, filler);
  auto c = rig.hub->attach(local());
  ASSERT_EQ(c.submit(message(1, R"({"Directory":null})"), 0), Connection::Submitted::Submitted);
  ASSERT_EQ(c.submit(message(2, R"({"Directory":null})"), 0), Connection::Submitted::Submitted);
  rig.settle();
  {
    std::lock_guard lk(rig.script->m);
    rig.script->refuse_full = 1;
  }
  rig.events({Event(Event::Reply{held[0].id, ok(Answer::Configured{})}),
              Event(Event::Reply{held[1].id, ok(Answer::Configured{})})});
  auto frames = rig.frames(c);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1], R"({"type":"reply","id":1,"result":{"err":"Full"}})");
  EXPECT_EQ(rig.submissions().size(), 16u);
  rig.answer(held[2].id, ok(Answer::Configured{}));
  EXPECT_TRUE(rig.submitted(17));  // the refused one was not taken
}

TEST(Hub, NoticesOfOneDrainAreMergedAfterTheAccountNotices) {
  Rig rig;
  auto c = rig.hub->attach(local());
  using orvel_api::answer::Notice;
  Notice::Changed first{4, {"a1"}, {{"a1", "t1"}}, true, false, false, false};
  Notice::Changed second{9, {"a2", "a1"}, {{"a1", "t1"}, {"a2", "t2"}}, false, true, false, false};
  Notice::Account account{"a1", {}, {}};
  rig.events({Event(Event::Notice{Notice(first)}), Event(Event::Notice{Notice(account)}),
              Event(Event::Notice{Notice(second)}), Event(Event::Missed{5})});
  auto frames = rig.frames(c);
  EXPECT_EQ(types(frames), (Types{"hello", "notice", "refresh_required", "notice"}));
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_NE(frames[1].find(R"("Account")"), std::string::npos) << frames[1];
  EXPECT_EQ(frames[2], R"({"type":"refresh_required","missed":5})");
  EXPECT_EQ(frames[3],
            R"({"type":"notice","notice":{"Changed":{"revision":9,"accounts":["a1","a2"],"threads":[{"account":"a1","id":"t1"},{"account":"a2","id":"t2"}],"directory":true,"list":true,"reader":false,"whole_account":false}}})");
}

TEST(Hub, MergedThreadsBeyondTheBoundBecomeTheWholeAccount) {
  using orvel_api::answer::Notice;
  Notice::Changed pending{1, {"a"}, {}, false, false, false, false};
  Notice::Changed incoming{2, {"a"}, {}, false, false, false, false};
  for (int i = 0; i < 300; ++i) pending.threads.push_back({"a", "t" + std::to_string(i)});
  for (int i = 250; i < 512; ++i) incoming.threads.push_back({"a", "t" + std::to_string(i)});
  auto exact = pending;
  merge_changed(exact, incoming);
  EXPECT_EQ(exact.threads.size(), 512u);
  EXPECT_FALSE(exact.whole_account);
  incoming.threads.push_back({"a", "t512"});
  merge_changed(pending, incoming);
  EXPECT_TRUE(pending.threads.empty());
  EXPECT_TRUE(pending.whole_account);
  EXPECT_EQ(pending.revision, 2u);
  // Once whole, later threads are not gathered.
  merge_changed(pending, Notice::Changed{1, {"b"}, {{"b", "x"}}, false, false, true, false});
  EXPECT_TRUE(pending.threads.empty());
  EXPECT_EQ(pending.accounts, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(pending.reader);
}

TEST(Hub, AnEngineChannelsLagReachesEveryClient) {
  Rig rig;
  auto a = rig.hub->attach(local());
  auto b = rig.hub->attach(device("d1"));
  rig.control(Control{Control::Missed{5}});
  for (auto* c : {&a, &b}) {
    auto frames = rig.frames(*c);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1], R"({"type":"refresh_required","missed":5})");
  }
}

TEST(Hub, FilesInARemoteAnswerAreOfferedForDownload) {
  Rig rig;
  auto remote = rig.hub->attach(device("d1"));
  auto mine = rig.hub->attach(local());
  orvel_testing::TempDir dir;
  const auto path = dir / "m.eml";
  std::ofstream(path) << "Subject: x\r\n\r\n";
  for (auto* c : {&remote, &mine}) ASSERT_EQ(c->submit(message(1, R"({"Directory":null})"), 0), Connection::Submitted::Submitted);
  ASSERT_TRUE(rig.submitted(2));
  for (const auto& s : rig.submissions())
    rig.answer(s.id, ok(Answer::Files{{orvel_api::path::Path(path)}}));
  auto far = rig.frames(remote);
  auto near = rig.frames(mine);
  ASSERT_EQ(far.size(), 2u);
  ASSERT_EQ(near.size(), 2u);
  const std::string prefix = R"({"type":"reply","id":1,"result":{"ok":{"Files":["/api/files/)";
  ASSERT_EQ(far[1].rfind(prefix, 0), 0u) << far[1];
  EXPECT_EQ(near[1], R"({"type":"reply","id":1,"result":{"ok":{"Files":[")" + path.native() + R"("]}}})");
  auto got = rig.hub->files()->take(far[1].substr(prefix.size(), 32));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "m.eml");
  EXPECT_EQ(got->mime, "message/rfc822");

  // A file the table refuses turns the whole answer into Invalid.
  ASSERT_EQ(remote.submit(message(2, R"({"Directory":null})"), 0), Connection::Submitted::Submitted);
  ASSERT_TRUE(rig.submitted(3));
  rig.answer(rig.submissions()[2].id, ok(Answer::Files{{orvel_api::path::Path(dir / "gone.eml")}}));
  auto refused = rig.frames(remote);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0], R"({"type":"reply","id":2,"result":{"err":"Invalid"}})");
}

TEST(Hub, AnAttachmentForARemoteAskerPointsAtTheFileRoute) {
  Rig rig;
  orvel_testing::TempDir dir;
  std::ofstream(dir / "cached.pdf") << "%PDF-cached";
  std::ofstream(dir / "saved.pdf") << "%PDF-saved";
  const orvel_api::reader::AttachmentFile file{"report.pdf", "application/pdf", std::nullopt, 11,
                                               orvel_api::path::Path(dir / "cached.pdf"),
                                               orvel_api::path::Path(dir / "saved.pdf")};
  auto remote = rig.rt->spawn(rig.hub->command(device("d1"), message(0, R"({"Directory":null})"), 0));
  auto mine = rig.rt->spawn(rig.hub->command(local(), message(0, R"({"Directory":null})"), 0));
  ASSERT_TRUE(rig.submitted(2));
  for (const auto& s : rig.submissions()) rig.answer(s.id, ok(Answer::Attachment{file}));
  auto far = remote.blocking_join();
  auto near = mine.blocking_join();
  ASSERT_TRUE(far && *far && near && *near);
  EXPECT_EQ(std::get<Answer::Attachment>((*near)->v).value, file);
  const auto& got = std::get<Answer::Attachment>((*far)->v).value;
  ASSERT_TRUE(got.saved_to);
  for (auto [link, bytes] : {std::pair{got.path.native(), "%PDF-cached"}, std::pair{got.saved_to->native(), "%PDF-saved"}}) {
    ASSERT_EQ(link.rfind("/api/files/", 0), 0u) << link;
    auto taken = rig.hub->files()->take(link.substr(11));
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->name, "report.pdf");
    EXPECT_EQ(taken->mime, "application/pdf");
    EXPECT_EQ(taken->bytes, bytes);
  }
  EXPECT_EQ(got.name, file.name);
  EXPECT_EQ(got.bytes, file.bytes);
}

TEST(Hub, AViewSeenFromAnotherComputerHasNoLoopbackAddresses) {
  Servers servers;
  EXPECT_FALSE(servers.seen_by(true));
  EXPECT_FALSE(servers.seen_by(false));
  auto v = view(5);
  orvel_api::mesh::ServerView only_loopback;
  only_loopback.id = "s2";
  only_loopback.addresses = {{orvel_api::mesh::Via::Loopback, "http://127.0.0.1:1", orvel_api::mesh::Trust::Local}};
  v.servers.push_back(only_loopback);
  orvel_api::mesh::ServerView named_loopback;  // the url is not looked at
  named_loopback.id = "s3";
  named_loopback.addresses = {{orvel_api::mesh::Via::Lan, "https://127.0.0.1:2", orvel_api::mesh::Trust::Key}};
  v.servers.push_back(named_loopback);
  servers.mesh = v;
  EXPECT_EQ(servers.seen_by(true), v);
  auto far = servers.seen_by(false);
  ASSERT_TRUE(far);
  auto want = v;
  want.servers[0].addresses.erase(want.servers[0].addresses.begin());
  want.servers[1].addresses.clear();
  EXPECT_EQ(*far, want);
  EXPECT_EQ(orvel_api::mesh::MeshView::without_loopback(want), want);
}

TEST(Hub, StopAnswersWhatWaitsThenSaysStopped) {
  Rig rig;
  auto filler = rig.hub->attach(local());
  auto held = fill(rig, filler);
  auto c = rig.hub->attach(local());
  ASSERT_EQ(c.submit(message(1, R"({"Directory":null})"), 0), Connection::Submitted::Submitted);
  auto ask = rig.rt->spawn(rig.hub->command(device("d1"), message(0, R"({"Directory":null})"), 0));
  rig.settle();
  {
    std::lock_guard lk(rig.script->m);
    rig.script->stops = false;
  }
  EXPECT_FALSE(rig.rt->block_on(rig.hub->stop(std::chrono::milliseconds(1))));
  EXPECT_FALSE(ask.is_finished());  // still running
  {
    std::lock_guard lk(rig.script->m);
    rig.script->stops = true;
  }
  EXPECT_TRUE(rig.rt->block_on(rig.hub->stop(std::chrono::milliseconds(1))));
  auto asked = ask.blocking_join();
  ASSERT_TRUE(asked);
  EXPECT_EQ(*asked, err(Fault::Closed{}));
  auto frames = rig.frames(c);
  EXPECT_EQ(frames, (std::vector<std::string>{frames.at(0), R"({"type":"reply","id":1,"result":{"err":"Closed"}})",
                                              R"({"type":"stopped"})"}));
  auto first = rig.frames(filler);
  ASSERT_EQ(first.size(), 18u);
  for (std::size_t i = 1; i <= 16; ++i)
    EXPECT_EQ(first[i], R"({"type":"reply","id":)" + std::to_string(i) + R"(,"result":{"err":"Closed"}})");
  EXPECT_EQ(first[17], R"({"type":"stopped"})");
  rig.rt->block_on(rig.hub->stopped());
}

TEST(Hub, ASlowClientLosesBroadcastsWhileOthersGoOn) {
  Rig rig;
  auto slow = rig.hub->attach(local());
  auto quick = rig.hub->attach(local());
  ASSERT_EQ(type_of(next(quick)), "hello");
  const std::size_t chunk = 1000;
  const std::size_t sent = 5 * chunk;
  for (std::size_t i = 0; i < sent; i += chunk) {
    for (std::size_t k = i; k < i + chunk; ++k) {
      orvel_api::reader::DraftChange d;
      d.id = "b" + std::to_string(k);
      rig.control(Control{Control::Draft{d}});
    }
    // The quick client reads as it goes and misses nothing.
    for (std::size_t k = i; k < i + chunk; ++k) {
      auto f = next(quick);
      ASSERT_NE(f.find("\"b" + std::to_string(k) + "\""), std::string::npos) << f;
    }
  }
  EXPECT_TRUE(rig.frames(quick).empty());

  // The slow one reads its full queue, then is told what it missed (the
  // marker broadcast above among them), then gets frames again.
  auto first = next(slow);
  EXPECT_EQ(type_of(first), "hello");
  for (std::size_t k = 0; k + 1 < kClientQueue; ++k) {
    auto f = next(slow);
    ASSERT_NE(f.find("\"b" + std::to_string(k) + "\""), std::string::npos) << f;
  }
  const std::uint64_t missed = sent - (kClientQueue - 1) + 1;
  std::uint64_t told = 0;
  while (told < missed) {
    auto f = next(slow);
    ASSERT_EQ(type_of(f), "refresh_required") << f;
    told += std::stoull(f.substr(f.find("\"missed\":") + 9));
  }
  EXPECT_EQ(told, missed);
  EXPECT_TRUE(rig.frames(slow).empty());
}

}  // namespace
}  // namespace orvel_server::hub
