#include "orvel_server/mesh/peer_door.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <stdexcept>

#include "orvel_core/json/json.hpp"
#include "orvel_mesh/identity_testing.hpp"
#include "orvel_server/http/served_testing.hpp"
#include "orvel_server/mesh/peer_routes.hpp"
#include "orvel_server/mesh/peer_testing.hpp"
#include "orvel_server/mesh/peers/claims.hpp"
#include "orvel_server/mesh/peers/peers_testing.hpp"

namespace orvel_server::mesh::routes {
namespace peer_door_test {

namespace asio = boost::asio;
using testing::Computer;
using testing::Serving;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kBound = "100.64.0.1:49741";

// A body held in memory, handed out in one part.
class Held : public http::Body::Source {
 public:
  explicit Held(std::string bytes) : bytes_(std::move(bytes)) {}
  asio::awaitable<http::Body::Chunk> next(std::chrono::steady_clock::duration) override {
    if (done_ || bytes_.empty()) {
      done_ = true;
      co_return http::Body::Chunk{};
    }
    done_ = true;
    co_return http::Body::Chunk{http::Body::Chunk::Kind::Data, std::move(bytes_)};
  }

 private:
  std::string bytes_;
  bool done_ = false;
};

// This computer with its listener bound at 100.64.0.1:49741, as far as the
// core knows, and the peer router over it.
struct Door {
  asio::io_context io;
  Serving here{io.get_executor()};
  PeerRouter router = listener(here.served);

  Door() { here.core().set_bound({{asio::ip::make_address("100.64.0.1"), 49741}}); }

  // A request as a peer connection hands it over: Host the bound address
  // unless given, a place in the mesh's pool.
  http::Request request(std::string method, std::string target, Headers headers = {}, std::string body = {}) {
    http::Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    bool host = false;
    for (const auto& [name, value] : headers) {
      r.headers.add(name, value);
      host = host || name == "Host";
    }
    if (!host) r.headers.add("Host", kBound);
    if (!body.empty()) r.headers.set("Content-Length", std::to_string(body.size()));
    r.body = http::Body(std::make_shared<Held>(std::move(body)));
    r.place = here.places->admit(2, [] {}, asio::ip::make_address("100.64.0.2"));
    return r;
  }

  http::Answer ask(http::Request r, std::optional<orvel_mesh::identity::PublicKey> key = std::nullopt) {
    Proved proved{key, asio::ip::make_address("100.64.0.2")};
    return http::testing::run(router(std::move(r), proved));
  }
};

// A second computer of the same mesh.
struct Other {
  explicit Other(Door& door) : computer(door.io.get_executor(), "laptop") {
    testing::admit(door.here.computer, computer);
  }
  Computer computer;
};

// Which router a request goes to, with routers that say who answered.
TEST(PeerDoor, RequestsGoWhereTheirPathLeadsOrAre404) {
  const http::Handler app = [](http::Request r) -> asio::awaitable<http::Answer> {
    co_return http::Answer{299, {}, "app " + std::string(r.path()), nullptr, {}};
  };
  auto named = [](std::string name) -> MeshHandler {
    return [name](std::shared_ptr<const http::Served>, http::Request r, Proved, std::string id)
               -> asio::awaitable<http::Answer> {
      co_return http::Answer{298, {}, name + " " + id + (r.arrival ? " arrived" : ""), nullptr, {}};
    };
  };
  const std::vector<MeshRoute> mesh = {
      {"POST", "/mesh/v1/list", named("list")},
      {"GET", "/mesh/v1/pair/{id}", named("end")},
      {"POST", "/mesh/v1/pair/{id}/open", named("open")},
      {"POST", "/mesh/v1/fail", [](std::shared_ptr<const http::Served>, http::Request, Proved,
                                   std::string) -> asio::awaitable<http::Answer> {
         throw std::runtime_error("unexpected");
         co_return http::Answer{};
       }},
  };
  struct Case {
    const char* name;
    bool alone;
    std::string method, target;
    Headers headers;
    unsigned status;
    std::string body;
  };
  const std::string bearer = "Bearer some-token";
  const std::vector<Case> cases = {
      {"a mesh route while alone", true, "POST", "/mesh/v1/list", {}, 298, "list  arrived"},
      {"the application while alone", true, "GET", "/api/health", {{"Authorization", bearer}}, 404, ""},
      {"a device-key route while alone", true, "POST", "/auth/key/session", {}, 404, ""},
      {"a mesh route with a query", false, "POST", "/mesh/v1/list?x=1", {}, 298, "list  arrived"},
      {"a route asked with another method", false, "GET", "/mesh/v1/list", {}, 404, ""},
      {"a path of no route", false, "POST", "/mesh/v1/changes", {}, 404, ""},
      {"a pairing's id", false, "GET", "/mesh/v1/pair/abc", {}, 298, "end abc arrived"},
      {"a pairing's id before more", false, "POST", "/mesh/v1/pair/abc/open", {}, 298, "open abc arrived"},
      {"a pairing of no id", false, "GET", "/mesh/v1/pair/", {}, 404, ""},
      {"an id of two segments", false, "GET", "/mesh/v1/pair/a/b", {}, 404, ""},
      {"a handler that fails", false, "POST", "/mesh/v1/fail", {}, 500, ""},
      {"the device-key challenge", false, "POST", "/auth/key/challenge", {}, 299, "app /auth/key/challenge"},
      {"the device-key session", false, "POST", "/auth/key/session", {}, 299, "app /auth/key/session"},
      {"the device-key challenge asked with GET", false, "GET", "/auth/key/challenge", {}, 404, ""},
      {"a path outside every door", false, "GET", "/login", {}, 404, ""},
      {"a bearer", false, "GET", "/api/x", {{"Authorization", bearer}}, 299, "app /api/x"},
      {"a bearer in any letter case", false, "GET", "/api/x", {{"Authorization", "bEaReR t"}}, 299, "app /api/x"},
      {"the scheme word alone", false, "GET", "/api/x", {{"Authorization", "Bearer "}}, 299, "app /api/x"},
      {"another scheme", false, "GET", "/api/x", {{"Authorization", "Basic dTpw"}}, 401,
       "{\"error\":\"unauthorized\"}"},
      {"a cookie beside the bearer", false, "GET", "/api/x", {{"Authorization", bearer}, {"Cookie", "a=b"}}, 401,
       "{\"error\":\"unauthorized\"}"},
      {"two bearers", false, "GET", "/api/x", {{"Authorization", bearer}, {"Authorization", bearer}}, 401,
       "{\"error\":\"unauthorized\"}"},
      {"no credential", false, "GET", "/api/x", {}, 401, "{\"error\":\"unauthorized\"}"},
      {"a Host of another port", false, "POST", "/mesh/v1/list", {{"Host", "100.64.0.1:49742"}}, 421, ""},
      {"a Host of no port, so 443", false, "POST", "/mesh/v1/list", {{"Host", "100.64.0.1"}}, 421, ""},
      {"two Hosts", false, "POST", "/mesh/v1/list", {{"Host", kBound}, {"Host", kBound}}, 421, ""},
      {"a Host before a path of no door", false, "GET", "/login", {{"Host", "127.0.0.1:49731"}}, 421, ""},
      {"a target naming another authority", false, "POST", "http://100.64.0.1:49750/mesh/v1/list", {}, 421, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Door door;
    std::optional<Other> other;
    if (!c.alone) other.emplace(door);
    // Named: temporaries handed straight to a coroutine are not copied
    // safely by this compiler.
    std::shared_ptr<const http::Served> served = door.here.served;
    auto request = door.request(c.method, c.target, c.headers);
    Proved proved;
    auto answer = http::testing::run(dispatch(served, app, mesh, std::move(request), std::move(proved)));
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(answer.headers.get("cache-control").value_or(""), "no-store");
  }

  // The door's own routers: the service's application routes for a device.
  Door door;
  Other other(door);
  auto health = door.ask(door.request("GET", "/api/health", {{"Authorization", bearer}}));
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"healthy\":true}");
}

TEST(PeerDoor, TheMemberCheckTiesTheProvenKeyToAServerOfTheList) {
  Door door;
  Other laptop(door);
  Computer gone(door.io.get_executor(), "old");
  testing::admit(door.here.computer, gone);
  ASSERT_EQ(door.here.core().remove_server(gone.id(), std::nullopt).outcome, RemoveOutcome::Done);
  const orvel_mesh::identity::testing::Signer stranger;

  struct Case {
    const char* name;
    std::optional<orvel_mesh::identity::PublicKey> key;
    Headers headers;
    unsigned status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"no certificate", std::nullopt, {}, 401, "{\"error\":\"key\"}"},
      {"a key of no member", stranger.public_key(), {}, 401, "{\"error\":\"unknown\"}"},
      {"a key of no member naming an unknown server", stranger.public_key(), {{"x-orvel-server", "s_0123"}}, 401,
       "{\"error\":\"unknown\"}"},
      {"a key of no member naming a removed server", stranger.public_key(),
       {{"x-orvel-server", gone.id()}}, 403, "{\"error\":\"removed\"}"},
      {"the removed server's own key", gone.key(), {{"x-orvel-server", gone.id()}}, 403,
       "{\"error\":\"removed\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = door.ask(door.request("POST", "/mesh/v1/list", c.headers, "x"), c.key);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
  }

  // A member's connection is signed in as that server.
  auto r = door.request("POST", "/mesh/v1/list", {}, *laptop.computer.core->list_bytes());
  auto place = r.place;
  EXPECT_FALSE(place->known());
  auto answer = door.ask(std::move(r), laptop.computer.key());
  EXPECT_EQ(answer.status, 200);
  EXPECT_TRUE(place->known());
}

TEST(PeerDoor, AMemberSendsItsListAndGetsThisOne) {
  Door door;
  Other laptop(door);
  auto& core = door.here.core();
  const auto key = laptop.computer.key();
  const std::string mine = *core.list_bytes();

  // The same list comes back as it is.
  auto same = door.ask(door.request("POST", "/mesh/v1/list", {}, mine), key);
  EXPECT_EQ(same.status, 200);
  EXPECT_EQ(same.headers.get("content-type").value_or(""), "application/octet-stream");
  EXPECT_EQ(same.body, mine);

  // A list that is none changes nothing.
  auto bad = door.ask(door.request("POST", "/mesh/v1/list", {}, "not a list"), key);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"error\":\"list\"}");
  EXPECT_EQ(*core.list_bytes(), mine);

  // The laptop's newer list, here with its new name, is merged and the
  // merged list answered.
  ASSERT_TRUE(laptop.computer.core->rename("Work laptop"));
  const std::string newer = *laptop.computer.core->list_bytes();
  auto merged = door.ask(door.request("POST", "/mesh/v1/list", {}, newer), key);
  EXPECT_EQ(merged.status, 200);
  EXPECT_NE(merged.body, mine);
  EXPECT_EQ(merged.body, *core.list_bytes());

  // A body over the limit is refused before it is read whole.
  auto large = door.ask(door.request("POST", "/mesh/v1/list", {}, std::string(kListBody + 1, 'x')), key);
  EXPECT_EQ(large.status, 413);
  EXPECT_EQ(large.body, "");
}

TEST(PeerDoor, AMergeThatRemovesTheCallerIsAnswered403) {
  Door door;
  Other laptop(door);
  Other tablet(door);
  // The tablet, which knows the laptop, removes it.
  ASSERT_EQ(tablet.computer.core->remove_server(laptop.computer.id(), std::nullopt).outcome, RemoveOutcome::Done);
  auto answer =
      door.ask(door.request("POST", "/mesh/v1/list", {}, *tablet.computer.core->list_bytes()), laptop.computer.key());
  // The laptop's own key sends the tablet's list: once merged, the laptop is
  // no longer a member.
  EXPECT_EQ(answer.status, 403);
  EXPECT_EQ(answer.body, "{\"error\":\"removed\"}");
}

TEST(PeerDoor, AMemberTellsItsClaimsAndHearsThisServers) {
  Door door;
  Other laptop(door);
  auto& core = door.here.core();
  const auto key = laptop.computer.key();
  const std::string id = laptop.computer.id();
  const std::string me = *core.id();
  using peers::testing::claim;
  auto peer = core.peers().get(id);
  ASSERT_TRUE(peer);
  const peers::Claim mine = claim("a1", me, peers::testing::Role::Lead, 3);
  (void)core.peers().announce(mine);
  const std::string digest = *core.digest();
  const auto notice = [](std::vector<peers::Claim> claims, std::string list) {
    return orvel_core::json::to_text(peers::Told{std::move(claims), std::move(list)});
  };
  const auto compared = [&] { return *core.with([](const Own& own) { return own.compared_ms; }); };
  const auto never = compared();

  // Another digest: the claims are taken, this server's come back, and
  // the lists are not counted as compared.
  auto told = door.ask(door.request("POST", "/mesh/v1/claim", {}, notice({claim("a2", id)}, "other")), key);
  EXPECT_EQ(told.status, 200);
  EXPECT_EQ(told.headers.get("content-type").value_or(""), "application/json");
  EXPECT_EQ(peers::read_told(told.body), (peers::Told{{mine}, digest}));
  EXPECT_EQ(peer->heard().claims, std::vector<peers::Claim>{claim("a2", id)});
  EXPECT_TRUE(peer->heard().at);
  EXPECT_EQ(compared(), never);

  // The same digest, and claims equal to this server's own: compared now,
  // and still answered with this server's claims.
  const auto before = now_ms();
  auto same = door.ask(door.request("POST", "/mesh/v1/claim", {}, notice({}, digest)), key);
  EXPECT_EQ(same.status, 200);
  EXPECT_EQ(peers::read_told(same.body), (peers::Told{{mine}, digest}));
  EXPECT_TRUE(peer->heard().claims.empty());
  ASSERT_TRUE(compared());
  EXPECT_GE(*compared(), before);

  // Refusals change nothing stored.
  peer->told({claim("a2", id)});
  struct Case {
    const char* name;
    std::string body;
    std::optional<orvel_mesh::identity::PublicKey> key;
    unsigned status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"claims of another server", notice({claim("a3", me)}, digest), key, 403, "{\"error\":\"claim\"}"},
      {"not a notice", R"({"claims":[]})", key, 400, ""},
      {"a body over 128 KiB", std::string(131073, ' '), key, 413, ""},
      {"no proven key", notice({}, digest), std::nullopt, 401, "{\"error\":\"key\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = door.ask(door.request("POST", "/mesh/v1/claim", {}, c.body), c.key);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.answer);
    EXPECT_EQ(peer->heard().claims, std::vector<peers::Claim>{claim("a2", id)});
  }
  // The route takes POST only.
  EXPECT_EQ(door.ask(door.request("GET", "/mesh/v1/claim"), key).status, 404);
}

}  // namespace peer_door_test
}  // namespace orvel_server::mesh::routes
