#include "orvel_server/mesh/routes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "orvel_api/mesh_reach.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_mesh/identity_testing.hpp"
#include "orvel_server/auth/auth.hpp"
#include "orvel_server/http/router.hpp"
#include "orvel_server/mesh/core.hpp"
#include "orvel_server/mesh/mesh_testing.hpp"
#include "orvel_testing/temp_dir.hpp"

namespace mesh_routes_test {

namespace api = orvel_api::mesh;
namespace http = orvel_server::http;
namespace list = orvel_mesh::list;
namespace mesh = orvel_server::mesh;
namespace routes = orvel_server::mesh::routes;
using mesh::Change;
using mesh::Own;
using mesh::testing::MeshRig;
using orvel_server::auth::SessionKind;
using Signer = orvel_mesh::identity::testing::Signer;

const std::string kNotSaved = R"({"error":"Done, but not saved: Tovra's folder can't be written to."})";

using Handler = std::function<routes::Answered(routes::Served, http::Request)>;

http::Answer call(const MeshRig& rig, const Handler& handler, http::Request request) {
  return http::testing::run(handler(rig.served(), std::move(request)));
}

Handler with(routes::Answered (*handler)(routes::Served, http::Request, std::string), std::string id) {
  return [handler, id](routes::Served served, http::Request request) {
    return handler(std::move(served), std::move(request), id);
  };
}

std::string admit(mesh::Core& core, const orvel_mesh::identity::PublicKey& key) {
  const std::string id = orvel_mesh::identity::server_id(key);
  auto added = core.change([&](Own& own) -> orvel_core::Result<Change<bool>, orvel_mesh::Error> {
    list::Server s{.id = id, .name = "laptop", .kind = list::Kind::Portable, .key = key, .added_by = own.id(),
                   .added_ms = mesh::now_ms(), .facts = {}};
    if (auto r = own.list.add_server(*own.identity, s); !r) return orvel_core::Err(r.error());
    return Change<bool>{true, {}};
  });
  EXPECT_TRUE(added && *added);
  return id;
}

// Makes every later write of mesh.json fail: a folder stands where it goes.
void break_state_file(const MeshRig& rig) {
  const auto file = rig.door.dir.path() / "mesh.json";
  std::filesystem::remove(file);
  std::filesystem::create_directories(file / "x");
}

api::MeshView view_of(const http::Answer& a) {
  auto v = orvel_core::json::from_text<api::MeshView>(a.body);
  EXPECT_TRUE(v) << a.body;
  return v ? *v : api::MeshView{};
}

TEST(MeshRoutes, TheViewForEachCaller) {
  MeshRig rig;
  rig.serve();
  rig.core->set_bound({{boost::asio::ip::make_address("100.70.1.2"), 49741}});
  auto local = call(rig, routes::mesh, rig.door.local("GET", "/api/mesh"));
  ASSERT_EQ(local.status, 200u);
  EXPECT_EQ(local.headers.get("content-type"), "application/json");
  const auto mine = view_of(local);
  EXPECT_TRUE(api::same(mine, *rig.core->view()));
  ASSERT_EQ(mine.servers.at(0).addresses.size(), 2u);
  EXPECT_EQ(mine.servers.at(0).addresses.at(0).via, api::Via::Loopback);

  const auto browser = rig.door.session(SessionKind::LoopbackCookie);
  auto remote = call(rig, routes::mesh, rig.door.request("GET", "/api/mesh", {{"Cookie", rig.door.cookie(browser)}}));
  ASSERT_EQ(remote.status, 200u);
  EXPECT_TRUE(api::same(view_of(remote), api::MeshView::without_loopback(mine)));
  EXPECT_EQ(view_of(remote).servers.at(0).addresses.size(), 1u);

  EXPECT_EQ(call(rig, routes::mesh, rig.door.request("GET", "/api/mesh")).status, 401u);
}

TEST(MeshRoutes, OnlyTheLocalApplicationChangesTheMesh) {
  MeshRig rig;
  rig.serve();
  const auto browser = rig.door.session(SessionKind::LoopbackCookie);
  const std::string origin = "http://127.0.0.1:" + std::to_string(http::testing::kPort);
  struct Case {
    const char* method;
    const char* path;
    Handler handler;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/mesh/reach", routes::reach_get},
      {"PUT", "/api/mesh/reach", routes::reach_put},
      {"PUT", "/api/mesh/name", routes::name_put},
      {"DELETE", "/api/mesh/servers/s_0123456789abcdef", with(routes::server_delete, "s_0123456789abcdef")},
      {"PUT", "/api/mesh/accounts/a1/prefer", with(routes::prefer, "a1")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto refused = call(rig, c.handler,
                        rig.door.request(c.method, c.path, {{"Cookie", rig.door.cookie(browser)}, {"Origin", origin}},
                                         R"({"name":"x"})"));
    EXPECT_EQ(refused.status, 403u);
    EXPECT_EQ(refused.body, "");
    EXPECT_EQ(call(rig, c.handler, rig.door.request(c.method, c.path)).status, 401u);
  }
  EXPECT_EQ(rig.core->name(), "desk");
}

TEST(MeshRoutes, WhileTheMeshIsOff) {
  MeshRig rig;
  orvel_testing::TempDir copy;
  auto off = mesh::Core::make(rig.rt->executor(), copy.path(), "2.0.0", mesh::testing::computer("desk"), true, false);
  rig.door.served->core = off;
  off->set_served(rig.served());
  rig.told->set_view(api::MeshView{.accounts = {api::AccountView{.id = "a1"}}});
  struct Case {
    const char* method;
    const char* path;
    Handler handler;
    std::string body;
    unsigned status;
    std::string answer;
  };
  const std::string copied = R"({"error":"copied"})";
  const std::vector<Case> cases = {
      {"GET", "/api/mesh", routes::mesh, "", 409, copied},
      {"GET", "/api/mesh/reach", routes::reach_get, "", 409, copied},
      {"PUT", "/api/mesh/reach", routes::reach_put, R"({"tailnet":true,"lan":true})", 409, copied},
      {"PUT", "/api/mesh/name", routes::name_put, R"({"name":"Study"})", 409, copied},
      // This one never names the reason.
      {"PUT", "/api/mesh/accounts/a1/prefer", with(routes::prefer, "a1"), "{}", 409, R"({"error":"off"})"},
      {"DELETE", "/api/mesh/servers/s_0123456789abcdef", with(routes::server_delete, "s_0123456789abcdef"), "",
       404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto a = call(rig, c.handler, rig.door.local(c.method, c.path, {}, c.body));
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.answer);
  }
  EXPECT_EQ(routes::off_word(std::nullopt), "off");
  EXPECT_EQ(routes::off_word(mesh::OffReason::Unsupported), "unsupported");
}

TEST(MeshRoutes, ReachBodies) {
  const std::string padded = R"({"tailnet":false,"lan":true})";
  struct Case {
    const char* name;
    std::string body;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"both", R"({"tailnet":false,"lan":true})", 200},
      {"one more member", R"({"tailnet":false,"lan":true,"other":1})", 200},
      {"no lan", R"({"tailnet":false})", 400},
      {"a text", R"({"tailnet":"no","lan":true})", 400},
      {"twice", R"({"tailnet":false,"tailnet":false,"lan":true})", 400},
      {"an array", "[false,true]", 400},
      {"no body", "", 400},
      {"not json", "tailnet", 400},
      {"exactly the limit", padded + std::string(8192 - padded.size(), ' '), 200},
      {"over the limit", padded + std::string(8193 - padded.size(), ' '), 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MeshRig rig;
    auto a = call(rig, routes::reach_put, rig.door.local("PUT", "/api/mesh/reach", {}, c.body));
    EXPECT_EQ(a.status, c.status);
    const bool changed = c.status == 200;
    EXPECT_EQ(rig.core->reach(), (api::Reach{.tailnet = !changed, .lan = changed}));
    if (changed) {
      EXPECT_EQ(a.body, R"({"tailnet":false,"lan":true,"listening":[]})");
    } else {
      EXPECT_EQ(a.body, "");
    }
  }
}

TEST(MeshRoutes, ReachIsReadWithWhereTheListenerIsAndStaysWhenNotSaved) {
  MeshRig rig;
  rig.core->set_bound({{boost::asio::ip::make_address("100.70.1.2"), 49741},
                       {boost::asio::ip::make_address("fd7a::1"), 49741}});
  auto got = call(rig, routes::reach_get, rig.door.local("GET", "/api/mesh/reach"));
  EXPECT_EQ(got.status, 200u);
  EXPECT_EQ(got.body, R"({"tailnet":true,"lan":false,"listening":["100.70.1.2:49741","[fd7a::1]:49741"]})");

  break_state_file(rig);
  auto put = call(rig, routes::reach_put, rig.door.local("PUT", "/api/mesh/reach", {}, R"({"tailnet":false,"lan":true})"));
  EXPECT_EQ(put.status, 500u);
  EXPECT_EQ(put.body, kNotSaved);
  got = call(rig, routes::reach_get, rig.door.local("GET", "/api/mesh/reach"));
  EXPECT_EQ(got.body, R"({"tailnet":false,"lan":true,"listening":["100.70.1.2:49741","[fd7a::1]:49741"]})");
}

TEST(MeshRoutes, Naming) {
  struct Case {
    const char* name;
    std::string body;
    unsigned status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"a name", R"({"name":"Study"})", 200, R"({"name":"Study"})"},
      {"cleaned", "{\"name\":\"  Stu\\u200bdy\\u0007 \"}", 200, R"({"name":"Study"})"},
      {"cut", R"({"name":")" + std::string(70, 'n') + R"("})", 200, R"({"name":")" + std::string(64, 'n') + R"("})"},
      {"blank", R"({"name":" \u00a0 "})", 400, ""},
      {"empty", R"({"name":""})", 400, ""},
      {"no name", "{}", 400, ""},
      {"not a text", R"({"name":7})", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MeshRig rig;
    auto a = call(rig, routes::name_put, rig.door.local("PUT", "/api/mesh/name", {}, c.body));
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.answer);
    if (c.status != 200) {
      EXPECT_EQ(rig.core->name(), "desk");
    }
  }
  MeshRig rig;
  break_state_file(rig);
  auto a = call(rig, routes::name_put, rig.door.local("PUT", "/api/mesh/name", {}, R"({"name":"Study"})"));
  EXPECT_EQ(a.status, 500u);
  EXPECT_EQ(a.body, kNotSaved);
  EXPECT_EQ(rig.core->name(), "Study");
}

TEST(MeshRoutes, RemovingAServer) {
  MeshRig rig;
  Signer laptop, tower, phone;
  const std::string me = *rig.core->id();
  const std::string b = admit(*rig.core, laptop.public_key());
  const std::string c = admit(*rig.core, tower.public_key());
  const std::string d = admit(*rig.core, phone.public_key());
  auto remove = [&](const std::string& id, std::string body) {
    return call(rig, with(routes::server_delete, id), rig.door.local("DELETE", "/api/mesh/servers/" + id, {}, body));
  };
  auto keep_of = [&](const std::string& id) {
    return *rig.core->with([&](const Own& own) {
      for (const auto& r : own.list.removals)
        if (r.body.id == id) return r.body.keep;
      return std::vector<std::string>{"no removal"};
    });
  };
  auto sorted = [](std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
  };

  EXPECT_EQ(remove(me, "").status, 404u);
  EXPECT_EQ(remove("s_0123456789abcdef", "").status, 404u);
  EXPECT_EQ(remove(b, "[]").status, 400u);
  EXPECT_EQ(remove(b, R"({"keep":null})").status, 400u);
  EXPECT_TRUE(rig.core->is_member(b));

  // No body: the other servers stay.
  auto cascading = remove(b, "");
  EXPECT_EQ(cascading.status, 204u);
  EXPECT_EQ(cascading.body, "");
  EXPECT_FALSE(rig.core->is_member(b));
  EXPECT_EQ(keep_of(b), sorted({me, c, d}));
  EXPECT_EQ(remove(b, "").status, 404u);  // removed already

  // An empty keep list keeps nobody but this computer.
  EXPECT_EQ(remove(c, "{}").status, 204u);
  EXPECT_EQ(keep_of(c), (std::vector<std::string>{me}));
  EXPECT_TRUE(rig.core->is_member(d));

  break_state_file(rig);
  auto unsaved = remove(d, R"({"keep":[]})");
  EXPECT_EQ(unsaved.status, 500u);
  EXPECT_EQ(unsaved.body, kNotSaved);
  EXPECT_FALSE(rig.core->is_member(d));
}

TEST(MeshRoutes, Preferring) {
  MeshRig rig;
  rig.serve();
  Signer laptop;
  const std::string b = admit(*rig.core, laptop.public_key());
  rig.told->set_view(api::MeshView{.accounts = {api::AccountView{.id = "a1"}}});
  std::vector<orvel_engine::mesh::Claim> claims(1);
  claims[0].account = "a2";
  rig.told->set_claims(claims);
  auto preferred = [&](const std::string& account) {
    return *rig.core->with([&](const Own& own) -> std::optional<std::string> {
      auto server = own.list.preferred(account);
      if (!server) return std::nullopt;
      return std::string(*server);
    });
  };
  struct Case {
    const char* name;
    std::string account;
    std::string body;
    unsigned status;
    std::optional<std::string> then;  // the preferred server of the account afterwards
  };
  const std::vector<Case> cases = {
      {"not json, unknown account", "other", "server", 400, std::nullopt},
      {"unknown account", "other", "{}", 404, std::nullopt},
      {"a server", "a1", R"({"server":")" + b + R"("})", 204, b},
      {"a server not listed", "a1", R"({"server":"s_0123456789abcdef"})", 404, b},
      {"no server", "a1", R"({"server":null})", 204, std::nullopt},
      {"claimed only", "a2", R"({"server":")" + b + R"("})", 204, b},
      {"absent server", "a2", "{}", 204, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A preference replaces the account's earlier one only when it is later.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto a = call(rig, with(routes::prefer, c.account),
                  rig.door.local("PUT", "/api/mesh/accounts/" + c.account + "/prefer", {}, c.body));
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, "");
    EXPECT_EQ(preferred(c.account), c.then);
  }
  break_state_file(rig);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto unsaved = call(rig, with(routes::prefer, "a1"),
                      rig.door.local("PUT", "/api/mesh/accounts/a1/prefer", {}, R"({"server":")" + b + R"("})"));
  EXPECT_EQ(unsaved.status, 500u);
  EXPECT_EQ(unsaved.body, kNotSaved);
  EXPECT_EQ(preferred("a1"), b);
}

TEST(MeshRoutes, WhatThePeerLinkAsksAboutAccounts) {
  MeshRig rig;
  EXPECT_TRUE(routes::known(*rig.core).empty());
  auto none = routes::leads(*rig.core, "a");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 503u);
  EXPECT_EQ(none->body, "");

  rig.serve();
  rig.told->set_view(api::MeshView{.accounts = {api::AccountView{.id = "b", .lead = "s_00000000000000aa", .term = 4},
                                                api::AccountView{.id = "a"}}});
  std::vector<orvel_engine::mesh::Claim> claims(3);
  claims[0].account = "a";
  claims[0].role = api::Role::Lead;
  claims[1].account = "c";
  claims[1].role = api::Role::Follow;
  claims[2].account = "b";
  claims[2].role = api::Role::Follow;
  rig.told->set_claims(claims);
  EXPECT_EQ(routes::known(*rig.core), (std::vector<std::string>{"a", "b", "c"}));

  struct Case {
    const char* account;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {"a", std::nullopt},
      {"b", R"({"error":"not_lead","lead":"s_00000000000000aa","term":4})"},
      {"c", R"({"error":"not_lead","lead":null,"term":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    auto answer = routes::leads(*rig.core, c.account);
    EXPECT_EQ(answer ? std::optional(answer->body) : std::nullopt, c.refusal);
    if (answer) {
      EXPECT_EQ(answer->status, 409u);
    }
  }
}

TEST(MeshRoutes, TheTableInTheServiceRouter) {
  MeshRig rig;
  rig.serve();
  auto table = http::routes();
  for (auto& route : routes::api()) table.push_back(std::move(route));
  auto router = http::router(rig.served(), std::move(table));
  struct Case {
    const char* method;
    const char* path;
    unsigned status;
  };
  const Case cases[] = {
      {"GET", "/api/mesh", 200},
      {"GET", "/api/mesh/reach", 200},
      {"GET", "/api/mesh/invite", 405},
      {"POST", "/api/mesh/join/preview", 400},
      {"GET", "/api/mesh/offers", 200},
      {"POST", "/api/mesh/offers/o1/connect", 404},
      {"DELETE", "/api/mesh/pairings/p1", 404},
      {"POST", "/api/devices/key", 403},
      {"POST", "/auth/key/challenge", 400},
      {"POST", "/auth/key/session", 400},
      {"PUT", "/api/mesh/accounts/a1/prefer", 400},
      {"DELETE", "/api/mesh/servers/s_0123456789abcdef", 404},
      {"POST", "/api/mesh", 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(http::testing::run(router(rig.door.local(c.method, c.path))).status, c.status);
  }
}

}  // namespace mesh_routes_test
