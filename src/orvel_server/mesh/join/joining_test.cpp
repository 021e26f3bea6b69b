#include "orvel_server/mesh/join/joining.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>

#include "orvel_core/json/json.hpp"
#include "orvel_mesh/identity_testing.hpp"
#include "orvel_server/http/served_testing.hpp"
#include "orvel_server/mesh/core.hpp"
#include "orvel_server/mesh/join/admit.hpp"
#include "orvel_server/mesh/join/invites.hpp"
#include "orvel_server/mesh/peer_routes.hpp"
#include "orvel_testing/temp_dir.hpp"

namespace orvel_server::mesh::join {
namespace {

namespace fs = std::filesystem;
namespace list = orvel_mesh::list;
using orvel_mesh::identity::PublicKey;
using orvel_mesh::identity::testing::Signer;

constexpr const char* kMachine = "0123456789abcdef0123456789abcdef";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::shared_ptr<Core> open_core(const fs::path& dir, std::string name, const char* machine = kMachine) {
  return Core::make({}, dir, "2.0.0",
                    reach::Computer{.name = std::move(name), .machine = machine, .kind = list::Kind::Portable},
                    false, false);
}

// One computer with its own profile; `restart` opens the profile again as a
// new service run would.
struct Computer {
  orvel_testing::TempDir dir;
  std::string name;
  std::shared_ptr<Core> core;
  explicit Computer(std::string n) : name(std::move(n)), core(open_core(dir.path(), name)) {}
  void restart() { core = open_core(dir.path(), name); }
  std::string id() const { return *core->id(); }
  PublicKey key() const {
    return *core->with([](const Own& own) { return own.identity->public_key(); });
  }
  std::string mesh() const {
    return *core->with([](const Own& own) { return own.list.mesh; });
  }
  bool lists(const Computer& other) const { return core->is_member(other.id()); }
};

// The invitation `a` would hand out with `code`.
Invite invitation(const Computer& a, std::string code) {
  return *a.core->with([&](const Own& own) {
    return Invite{own.list.mesh, *own.self(), {"wss://100.64.0.1:49741"}, std::move(code),
                  static_cast<std::uint64_t>(now_ms() / 1000 + 300)};
  });
}

JoinAsked asking(const Computer& b, std::string code, std::string name = "laptop") {
  return JoinAsked{std::move(code), b.id(), std::move(name), list::Kind::Portable};
}

std::string issued(Computer& a) { return *a.core->invites().issue(std::nullopt); }

std::string answer_word(const orvel_core::Result<std::string, Refusal>& r) { return r ? "admitted" : r.error().word; }
std::string answer_word(const std::optional<Refusal>& r) { return r ? r->word : "passes"; }

// While it lives, nothing can be written to the computer's profile: a file
// stands where the folder was.
struct Unwritable {
  fs::path dir, aside;
  explicit Unwritable(const Computer& c) : dir(c.dir.path()), aside(dir.string() + ".aside") {
    fs::rename(dir, aside);
    std::ofstream(dir) << "not a folder";
  }
  ~Unwritable() {
    fs::remove(dir);
    fs::rename(aside, dir);
  }
};

// `b` joins `a`'s mesh the way the two computers' routes would.
void joins(Computer& a, Computer& b) {
  const std::string code = issued(a);
  auto bytes = admit(*a.core, asking(b, code), b.key());
  ASSERT_TRUE(bytes) << bytes.error().word;
  auto listed = list::List::from_bytes(*bytes);
  ASSERT_TRUE(listed);
  ASSERT_EQ(answer_word(take(*b.core, invitation(a, code), std::move(*listed))), "passes");
}

TEST(Admitting, APreviewedCodeJoinsOnceAndTheJoiningComputerTakesTheList) {
  Computer a("desk"), b("laptop"), c("tablet");
  const Account work{"work", "imap", "me@example.net", "imap:me@example.net", "Work"};
  a.core->invites().set_accounts({work});
  const std::string code = issued(a);
  // Previews change nothing, however many.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(answer_word(a.core->invites().check(code, std::nullopt)), "passes");
    EXPECT_EQ(invited_accounts(a.core->invites()), std::vector<Account>{work});
  }

  auto bytes = admit(*a.core, asking(b, code, std::string(100, 'n')), b.key());
  ASSERT_TRUE(bytes) << bytes.error().word;
  EXPECT_TRUE(a.lists(b));
  EXPECT_EQ(*a.core->with([&](const Own& own) { return own.list.server(b.id())->name; }), std::string(64, 'n'));
  EXPECT_TRUE(a.core->with([](const Own& own) { return own.compared_ms.has_value(); }).value_or(false));
  EXPECT_EQ(bytes, a.core->list_bytes());

  // The code is used up: by the same computer again, by another, and for a
  // preview after the join.
  EXPECT_EQ(answer_word(admit(*a.core, asking(b, code), b.key())), "used");
  EXPECT_EQ(answer_word(admit(*a.core, asking(c, code), c.key())), "used");
  EXPECT_EQ(answer_word(a.core->invites().check(code, std::nullopt)), "used");
  EXPECT_FALSE(a.lists(c));

  const auto version_before = *b.core->with([](const Own& own) { return own.list.version; });
  auto listed = list::List::from_bytes(*bytes);
  ASSERT_TRUE(listed);
  ASSERT_EQ(answer_word(take(*b.core, invitation(a, code), std::move(*listed))), "passes");
  EXPECT_EQ(b.mesh(), a.mesh());
  EXPECT_TRUE(b.lists(a));
  EXPECT_EQ(b.core->list_bytes(), a.core->list_bytes());
  EXPECT_GT(*b.core->with([](const Own& own) { return own.list.version; }), version_before);
  EXPECT_EQ(b.core->lone(), false);
  // What was taken is what the next run opens.
  b.restart();
  EXPECT_EQ(b.mesh(), a.mesh());
  EXPECT_TRUE(b.lists(a));
}

TEST(Admitting, RefusalsOfTheAskingComputer) {
  Computer a("desk"), b("laptop");
  Signer stranger, phone;
  ASSERT_TRUE(a.core->add_device("phone", phone.public_key()));
  ASSERT_TRUE(a.core->remove_device(list::device_id(phone.public_key())));
  joins(a, b);
  const std::string stranger_id = orvel_mesh::identity::server_id(stranger.public_key());

  struct Case {
    const char* name;
    std::string id;
    PublicKey key;
    std::string word;
    bool code_left;  // whether the code can still be used afterwards
  };
  const Case cases[] = {
      {"this computer's own key", a.id(), a.key(), "identity", true},
      {"an id listed under another key", b.id(), stranger.public_key(), "identity", true},
      {"a key listed under another id", stranger_id, b.key(), "identity", true},
      {"the key of a removed device", orvel_mesh::identity::server_id(phone.public_key()), phone.public_key(),
       "identity", true},
      // The list itself refuses an id that is not its key's, after the code
      // was used up.
      {"an id that is not the key's", stranger_id, Signer().public_key(), "identity", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string code = issued(a);
    auto got = admit(*a.core, JoinAsked{code, c.id, "x", list::Kind::Desktop}, c.key);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), (Refusal{c.word, 400}));
    EXPECT_EQ(answer_word(a.core->invites().check(code, c.key)), c.code_left ? "passes" : "used");
  }
  EXPECT_EQ(answer_word(admit(*a.core, JoinAsked{"AAAAAAAAAAAAAAAAAAAAAA", stranger_id, "x", list::Kind::Desktop},
                          stranger.public_key())),
            "wrong");
}

TEST(Admitting, ARemovedComputerCannotJoinBack) {
  Computer a("desk"), b("laptop");
  joins(a, b);
  ASSERT_EQ(a.core->remove_server(b.id(), std::nullopt).outcome, RemoveOutcome::Done);
  // Refused for its old identity before any code is looked at.
  for (const std::string& code : {std::string("AAAAAAAAAAAAAAAAAAAAAA"), issued(a)}) {
    auto got = admit(*a.core, asking(b, code), b.key());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), (Refusal{"removed", 403}));
  }
  EXPECT_FALSE(a.lists(b));
}

TEST(Admitting, AJoinInterruptedBeforeTheListWasTakenIsFinishedWithANewCode) {
  Computer a("desk"), b("laptop");
  const std::string first = issued(a);
  auto answered = admit(*a.core, asking(b, first), b.key());
  ASSERT_TRUE(answered);
  // The joining computer stops before it takes the list: after a restart it
  // is still alone in its own mesh, and the code it used is spent.
  b.restart();
  EXPECT_FALSE(b.lists(a));
  EXPECT_NE(b.mesh(), a.mesh());
  EXPECT_EQ(answer_word(admit(*a.core, asking(b, first), b.key())), "used");

  // With a new code it is answered the same list, which gains no second
  // entry and is not written again.
  const std::string stored = slurp(a.dir / "mesh.json");
  const std::string second = issued(a);
  auto again = admit(*a.core, asking(b, second), b.key());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *answered);
  EXPECT_EQ(slurp(a.dir / "mesh.json"), stored);
  EXPECT_EQ(answer_word(a.core->invites().check(second, b.key())), "used");
  auto listed = list::List::from_bytes(*again);
  ASSERT_TRUE(listed);
  ASSERT_EQ(answer_word(take(*b.core, invitation(a, second), std::move(*listed))), "passes");
  b.restart();
  EXPECT_TRUE(b.lists(a));
}

TEST(Admitting, AnAdmissionThatCannotBeSavedStillAnswersTheList) {
  Computer a("desk"), b("laptop");
  const std::string code = issued(a);
  orvel_core::Result<std::string, Refusal> got = orvel_core::Err(Refusal{});
  {
    Unwritable broken(a);
    got = admit(*a.core, asking(b, code), b.key());
  }
  ASSERT_TRUE(got) << got.error().word;
  auto listed = list::List::from_bytes(*got);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->server(b.id()));
  EXPECT_TRUE(a.core->with([](const Own& own) { return own.unsaved; }).value_or(false));
}

TEST(Admitting, ThePeerRoutes) {
  http::testing::ServedRig rig;
  auto a = open_core(rig.dir.path(), "desk");
  rig.served->core = a;
  a->set_served(rig.served);
  Computer b("laptop");
  const Account work{"work", "imap", "me@example.net", "imap:me@example.net", std::nullopt};
  a->invites().set_accounts({work});
  const std::string open = *a->invites().issue(std::nullopt);
  const std::string bound = *a->invites().issue(b.key());
  using Route = boost::asio::awaitable<http::Answer> (*)(routes::Served, http::Request, routes::Proved);
  auto call = [&](Route route, std::string body, std::optional<PublicKey> key) {
    std::shared_ptr<const http::Served> served = rig.served;
    http::Request request = rig.request("POST", "/mesh/v1/join", {{"Content-Type", "application/json"}}, body);
    routes::Proved proved{key, boost::asio::ip::make_address("100.64.0.2")};
    return http::testing::run(route(std::move(served), std::move(request), std::move(proved)));
  };
  const auto join_body = [&](const std::string& code, std::string_view kind = "portable") {
    return R"({"code":")" + code + R"(","id":")" + b.id() + R"(","name":"laptop","kind":")" + std::string(kind) +
           R"("})";
  };

  struct Case {
    const char* name;
    Route route;
    std::string body;
    std::optional<PublicKey> key;
    unsigned status;
    std::string answer;
  };
  const std::string accounts = R"({"accounts":[{"id":"work","kind":"imap","address":"me@example.net",)"
                               R"("mailbox":"imap:me@example.net","name":null}]})";
  const Route preview = &routes::peer_preview, join = &routes::peer_join;
  const auto shown = [](const std::string& code) { return R"({"code":")" + code + R"("})"; };
  const Case cases[] = {
      {"a preview needs no certificate", preview, shown(open), std::nullopt, 200, accounts},
      {"a bound code is wrong without its key", preview, shown(bound), std::nullopt, 410, R"({"error":"wrong"})"},
      {"a bound code previews with its key", preview, shown(bound), b.key(), 200, accounts},
      {"a preview of something else", preview, R"({"code":")" + open + R"(","id":"x"})", std::nullopt, 400, ""},
      {"a join without a certificate", join, "not even JSON", std::nullopt, 401, R"({"error":"key"})"},
      {"a join of an unknown kind", join, join_body(open, "tablet"), b.key(), 400, ""},
      {"a join with a key of its own", join, join_body(open).insert(1, R"("key":"x",)"), b.key(), 400, ""},
      {"a join", join, join_body(open), b.key(), 200, "the list"},
      {"the same code again", join, join_body(open), b.key(), 410, R"({"error":"used"})"},
      {"a preview of a used code", preview, shown(open), std::nullopt, 410, R"({"error":"used"})"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = call(c.route, c.body, c.key);
    EXPECT_EQ(answer.status, c.status);
    if (c.answer == "the list") {
      EXPECT_EQ(answer.body, a->list_bytes());
      EXPECT_EQ(answer.headers.get("content-type"), "application/octet-stream");
    } else {
      EXPECT_EQ(answer.body, c.answer);
    }
  }
  EXPECT_TRUE(a->is_member(b.id()));
}

TEST(Joining, TheAppRoutesRefuseBeforeTheOtherComputerIsAsked) {
  http::testing::ServedRig rig;
  auto b = open_core(rig.dir.path(), "laptop");
  rig.served->core = b;
  b->set_served(rig.served);
  Computer a("desk");
  const auto link = [&](Invite invite) { return R"({"invite":")" + Invite::encode(invite) + R"("})"; };
  Invite stale = invitation(a, "AAAAAAAAAAAAAAAAAAAAAA");
  stale.expires_s = static_cast<std::uint64_t>(now_ms() / 1000 - 1);
  Invite own = *b->with([](const Own& o) {
    return Invite{o.list.mesh, *o.self(), {"wss://100.64.0.2:49741"}, "AAAAAAAAAAAAAAAAAAAAAA", 4'000'000'000};
  });
  Invite loopback = invitation(a, "AAAAAAAAAAAAAAAAAAAAAA");
  loopback.addresses = {"wss://127.0.0.1:49741"};

  using Route = boost::asio::awaitable<http::Answer> (*)(std::shared_ptr<const http::Served>, http::Request);
  struct Case {
    const char* name;
    std::string body;
    unsigned status;
    std::string answer;
  };
  const Case cases[] = {
      {"a body that is no request", R"({"link":"x"})", 400, ""},
      {"a link that does not read", R"({"invite":"orvel://join/x"})", 400, R"({"error":"wrong"})"},
      {"a link past its time", link(stale), 410, R"({"error":"expired"})"},
      {"a link of this computer's own mesh", link(own), 409, R"({"error":"already"})"},
      {"a link with nowhere to call", link(loopback), 502, R"({"error":"unreachable"})"},
  };
  const std::string stored = slurp(rig.dir / "mesh.json");
  for (Route route : {Route(&join_preview), Route(&join_post)}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      std::shared_ptr<const http::Served> served = rig.served;
      http::Request request = rig.local("POST", "/api/mesh/join", {{"Content-Type", "application/json"}}, c.body);
      auto answer = http::testing::run(route(std::move(served), std::move(request)));
      EXPECT_EQ(answer.status, c.status);
      EXPECT_EQ(answer.body, c.answer);
    }
    // Only the local application may ask.
    std::shared_ptr<const http::Served> served = rig.served;
    http::Request request = rig.request("POST", "/api/mesh/join", {{"Content-Type", "application/json"}},
                                        link(loopback));
    EXPECT_NE(http::testing::run(route(std::move(served), std::move(request))).status, 502u);
  }
  EXPECT_EQ(slurp(rig.dir / "mesh.json"), stored);
}

TEST(Joining, AListThatIsNotTheInvitingMeshsIsNotTaken) {
  Computer a("desk"), b("laptop"), c("tablet"), stranger("elsewhere");
  const std::string code = issued(a);
  auto bytes = admit(*a.core, asking(b, code), b.key());
  ASSERT_TRUE(bytes);
  const auto admitted = *list::List::from_bytes(*bytes);
  const auto before_admission = *list::List::from_bytes(*stranger.core->list_bytes());
  auto other_key = invitation(a, code);
  other_key.server.key = c.key();
  auto other_mesh = invitation(a, code);
  other_mesh.mesh = stranger.mesh();

  struct Case {
    const char* name;
    Invite invite;
    list::List list;
  };
  const Case cases[] = {
      {"another mesh's list", invitation(a, code), before_admission},
      {"a list without this computer", invitation(stranger, code), before_admission},
      {"the inviting server under another key", other_key, admitted},
      {"another mesh id than the invitation's", other_mesh, admitted},
  };
  const std::string stored = slurp(b.dir / "mesh.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(take(*b.core, c.invite, c.list), (Refusal{"answer", 502}));
    EXPECT_EQ(slurp(b.dir / "mesh.json"), stored);
  }

  // Only a computer alone in its mesh takes another's list.
  joins(c, stranger);
  const std::string code_for_stranger = issued(a);
  auto answered = admit(*a.core, asking(stranger, code_for_stranger), stranger.key());
  ASSERT_TRUE(answered);
  EXPECT_EQ(take(*stranger.core, invitation(a, code_for_stranger), *list::List::from_bytes(*answered)),
            (Refusal{"answer", 502}));
  EXPECT_TRUE(stranger.lists(c));
}

TEST(Joining, ATakenListThatCannotBeSavedIsPutBack) {
  Computer a("desk"), b("laptop");
  const std::string code = issued(a);
  auto bytes = admit(*a.core, asking(b, code), b.key());
  ASSERT_TRUE(bytes);
  const std::string own_mesh = b.mesh();
  std::optional<Refusal> refused;
  {
    Unwritable broken(b);
    refused = take(*b.core, invitation(a, code), *list::List::from_bytes(*bytes));
  }
  EXPECT_EQ(refused, (Refusal{"not_saved", 500}));
  EXPECT_EQ(b.mesh(), own_mesh);
  EXPECT_FALSE(b.lists(a));
}

TEST(Joining, DevicesPairedHereComeAlong) {
  Computer a("desk"), b("laptop");
  Signer phone;
  ASSERT_TRUE(b.core->add_device("phone", phone.public_key()));
  joins(a, b);
  const std::string phone_id = list::device_id(phone.public_key());
  auto device = b.core->device(phone_id);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->added_by, b.id());
  // The other computer learns of it from the list.
  ASSERT_TRUE(a.core->merge(*b.core->list_bytes()));
  EXPECT_TRUE(a.core->device(phone_id));
}

TEST(Joining, WhoMayJoin) {
  Computer a("desk"), b("laptop"), c("tablet"), d("phone");
  joins(a, b);
  const Invite from_a = invitation(a, "code");
  EXPECT_EQ(answer_word(may_join(*c.core, from_a)), "passes");
  EXPECT_EQ(answer_word(may_join(*a.core, from_a)), "already");
  EXPECT_EQ(answer_word(may_join(*b.core, from_a)), "already");
  EXPECT_EQ(answer_word(may_join(*b.core, invitation(c, "code"))), "in_another");
  // A removed computer may join again.
  b.core->told_removed();
  EXPECT_EQ(answer_word(may_join(*b.core, invitation(c, "code"))), "passes");

  // A mesh off because the profile is a copy may not; one whose key belongs
  // to another machine may (it starts over when it joins).
  orvel_testing::TempDir copied_dir;
  auto copied = Core::make({}, copied_dir.path(), "2.0.0", reach::Computer{.name = "x", .machine = kMachine}, true,
                           false);
  EXPECT_EQ(answer_word(may_join(*copied, from_a)), "copied");
  auto moved = open_core(d.dir.path(), "phone", "fedcba9876543210fedcba9876543210");
  ASSERT_EQ(moved->off(), OffReason::OtherComputer);
  EXPECT_EQ(answer_word(may_join(*moved, from_a)), "passes");
}

TEST(Joining, ReadingTheLink) {
  Computer a("desk");
  Invite invite = invitation(a, "AAAAAAAAAAAAAAAAAAAAAA");
  const std::string link = Invite::encode(invite);
  ASSERT_FALSE(link.empty());
  const std::int64_t at = static_cast<std::int64_t>(invite.expires_s) * 1000;

  EXPECT_TRUE(decode(" \n" + link + "\n ", at));
  EXPECT_TRUE(decode(link, at + 999));
  EXPECT_EQ(decode(link, at + 1000).error(), (Refusal{"expired", 410}));
  EXPECT_TRUE(decode(link, -5));  // a clock before the epoch expires nothing
  EXPECT_EQ(decode(link + std::string(4097 - link.size(), ' '), at).error(), (Refusal{"wrong", 400}));
  EXPECT_EQ(decode("orvel://join/e30", at).error(), (Refusal{"wrong", 400}));
}

TEST(Joining, WhichAddressesOfALinkAreCalled) {
  Computer a("desk");
  Invite invite = invitation(a, "code");
  invite.addresses = {"wss://8.8.8.8:49741",    "wss://127.0.0.1:49741", "wss://[fd00::1]:49741",
                      "wss://10.0.0.5:1023",    "wss://mesh.example.net", "https://10.0.0.5:49741",
                      "wss://100.64.0.1",       "wss://0.0.0.0:49741",   "wss://192.168.1.9:49742"};
  EXPECT_TRUE(callable(invite).empty());  // the one good address is the ninth
  invite.addresses = {"wss://172.16.0.1:49741", "wss://8.8.8.8:49741", "wss://100.64.0.1:49741"};
  EXPECT_EQ(callable(invite), (std::vector<std::string>{"172.16.0.1:49741", "100.64.0.1:49741"}));

  // With nothing to call, the answer comes without a connection.
  invite.addresses = {"wss://127.0.0.1:49741"};
  boost::asio::io_context io;
  std::shared_ptr<const tls::Own> no_certificate;
  std::string path = "/mesh/v1/join/preview", body = "{}";
  auto f = boost::asio::co_spawn(io, ask(std::move(no_certificate), invite, std::move(path), std::move(body)),
                                 boost::asio::use_future);
  io.run();
  auto heard = f.get();
  ASSERT_FALSE(heard);
  EXPECT_EQ(heard.error(), (Refusal{"unreachable", 502}));
}

TEST(Joining, WhatTheInvitingComputersRefusalsStandFor) {
  struct Case {
    std::uint16_t status;
    const char* body;
    Refusal refusal;
  };
  const Case cases[] = {
      {403, R"({"error":"removed"})", {"removed", 403}}, {403, R"({"error":"origin"})", {"answer", 502}},
      {410, R"({"error":"used"})", {"used", 410}},       {410, R"({"error":"expired"})", {"expired", 410}},
      {410, R"({"error":"other"})", {"wrong", 410}},     {410, "not json", {"wrong", 410}},
      {409, R"({"error":"already"})", {"answer", 502}},  {500, "", {"answer", 502}},
  };
  for (const auto& c : cases) EXPECT_EQ(Heard::refusal(c.status, c.body), c.refusal) << c.status << " " << c.body;
}

TEST(Joining, ThePreviewShowsTheInvitingComputerFromTheLink) {
  Computer a("desk");
  Invite invite = invitation(a, "code");
  invite.server.facts.version = "\x01" + std::string(100, 'v');
  invite.addresses = {"wss://8.8.8.8:49741", "wss://192.168.1.9:49742", "wss://100.64.0.1:49741"};
  const auto view = server_view(invite);
  EXPECT_EQ(view.id, a.id());
  EXPECT_EQ(view.name, "desk");  // no stated name: the entry's
  EXPECT_EQ(view.version, std::string(80, 'v'));
  EXPECT_EQ(view.state, orvel_api::mesh::ServerState::Connected);
  EXPECT_EQ(view.key, a.key().text());
  ASSERT_EQ(view.addresses.size(), 2u);
  EXPECT_EQ(view.addresses[0].via, orvel_api::mesh::Via::Lan);
  EXPECT_EQ(view.addresses[1].via, orvel_api::mesh::Via::Tailnet);
}

}  // namespace
}  // namespace orvel_server::mesh::join
