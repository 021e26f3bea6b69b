#include "orvel_server/http/remote.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_core/json/json.hpp"
#include "orvel_server/auth/auth.hpp"
#include "orvel_server/http/served_testing.hpp"

namespace remote_test {

namespace http = orvel_server::http;
namespace tunnel = orvel_server::tunnel;
using http::testing::ServedRig;
using orvel_server::auth::SessionKind;

const std::string kOrigin = "http://127.0.0.1:" + std::to_string(http::testing::kPort);

template <class Handler>
http::Answer call(Handler handler, const ServedRig& rig, http::Request request) {
  std::shared_ptr<const http::Served> served = rig.served;
  return http::testing::run(handler(served, std::move(request)));
}

http::RemoteAnswer remote_of(const http::Answer& a) {
  auto read = orvel_core::json::from_text<http::RemoteAnswer>(a.body);
  EXPECT_TRUE(read) << a.body;
  return read ? *read : http::RemoteAnswer{};
}

std::vector<std::string> hosts_of(const http::Answer& a) {
  auto read = orvel_core::json::from_text<http::Hosts>(a.body);
  EXPECT_TRUE(read) << a.body;
  return read ? read->hosts : std::vector<std::string>{};
}

TEST(RemoteAnswer, FollowsTheTunnelStatus) {
  struct Case {
    tunnel::Status status;
    http::RemoteAnswer want;
  };
  const std::vector<Case> cases = {
      {tunnel::Off{}, {true, "off", std::nullopt, std::nullopt}},
      {tunnel::SettingUp{}, {true, "setting_up", std::nullopt, std::nullopt}},
      {tunnel::SettingUp{"asking for a name"}, {true, "setting_up", std::nullopt, "asking for a name"}},
      {tunnel::Connecting{"second try"}, {true, "connecting", std::nullopt, "second try"}},
      {tunnel::On{"relay.example.net"}, {true, "on", "https://relay.example.net", std::nullopt}},
      {tunnel::Failed{"no relay"}, {true, "failed", std::nullopt, "no relay"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.state);
    EXPECT_EQ(http::remote_answer(true, c.status), c.want);
  }
  // Every field is written, the missing ones as null, in order.
  EXPECT_EQ(orvel_core::json::to_text(http::remote_answer(false, tunnel::Off{})),
            R"({"enabled":false,"state":"off","url":null,"reason":null})");
}

TEST(RemoteAnswer, InfoSummaryHasNoAddressWhileTheTunnelIsNotOn) {
  ServedRig rig;
  EXPECT_EQ(orvel_core::json::to_text(http::info_remote(*rig.served)), R"({"enabled":false,"url":null})");
  EXPECT_EQ(http::remote_url(*rig.served), std::nullopt);
}

TEST(RemoteRoutes, ReadByAnyCallerSwitchedByTheLocalApplicationOnly) {
  ServedRig rig;
  const auto browser = rig.session(SessionKind::LoopbackCookie);
  auto got = call(http::remote_get, rig, rig.request("GET", "/api/remote", {{"Cookie", rig.cookie(browser)}}));
  EXPECT_EQ(got.status, 200u);
  EXPECT_EQ(remote_of(got), (http::RemoteAnswer{false, "off", std::nullopt, std::nullopt}));

  auto put = call(http::remote_put, rig,
                  rig.request("PUT", "/api/remote", {{"Cookie", rig.cookie(browser)}, {"Origin", kOrigin}},
                              R"({"enabled":true})"));
  EXPECT_EQ(put.status, 403u);
  EXPECT_EQ(put.body, "");
  EXPECT_FALSE(rig.served->auth->remote());

  auto nobody = call(http::remote_get, rig, rig.request("GET", "/api/remote"));
  EXPECT_EQ(nobody.status, 401u);
}

TEST(RemoteRoutes, BodiesOfTheSwitch) {
  struct Case {
    std::string body;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {R"({"enabled":true,"colour":"blue"})", 200},
      {" \n{\"enabled\":true}\t\r\n", 200},
      {"{}", 400},
      {R"({"enabled":"true"})", 400},
      {R"({"enabled":true,"enabled":true})", 400},
      {"[true]", 400},
      {"true", 400},
      {"", 400},
      {R"({"enabled":true} x)", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ServedRig rig;
    auto a = call(http::remote_put, rig, rig.local("PUT", "/api/remote", {}, c.body));
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(rig.served->auth->remote(), c.status == 200);
    if (c.status != 200) {
      EXPECT_EQ(a.body, "");
    }
  }
}

TEST(RemoteRoutes, SwitchOnAnswersTheStateOfThatInstantAndALaterReadShowsTheSame) {
  ServedRig rig;
  auto on = call(http::remote_put, rig, rig.local("PUT", "/api/remote", {}, R"({"enabled":true})"));
  ASSERT_EQ(on.status, 200u);
  const auto answered = remote_of(on);
  EXPECT_TRUE(answered.enabled);
  // Whatever the tunnel has reached at that instant; the rig's tunnel task
  // does not run, so it is still off.
  EXPECT_EQ(answered, http::remote_answer(true, rig.served->remote.now()));
  EXPECT_EQ(answered, (http::RemoteAnswer{true, "off", std::nullopt, std::nullopt}));
  auto later = call(http::remote_get, rig, rig.local("GET", "/api/remote"));
  EXPECT_EQ(remote_of(later), answered);

  auto off = call(http::remote_put, rig, rig.local("PUT", "/api/remote", {}, R"({"enabled":false})"));
  EXPECT_EQ(off.status, 200u);
  EXPECT_EQ(remote_of(off), (http::RemoteAnswer{false, "off", std::nullopt, std::nullopt}));
  EXPECT_FALSE(rig.served->auth->remote());
}

TEST(RemoteRoutes, SwitchOnNotSavedChangesNothing) {
  ServedRig rig;
  rig.break_file();
  auto a = call(http::remote_put, rig, rig.local("PUT", "/api/remote", {}, R"({"enabled":true})"));
  EXPECT_EQ(a.status, 500u);
  EXPECT_EQ(a.body, "");
  EXPECT_FALSE(rig.served->auth->remote());
  rig.remote_io.poll();
  EXPECT_TRUE(std::holds_alternative<tunnel::Off>(rig.served->remote.now()));  // the tunnel was not told
}

TEST(RemoteRoutes, SwitchOffNotSavedStillTurnsTheTunnelOff) {
  ServedRig rig;
  ASSERT_EQ(call(http::remote_put, rig, rig.local("PUT", "/api/remote", {}, R"({"enabled":true})")).status, 200u);
  rig.remote_io.poll();  // the task takes the switch and starts setting the tunnel up
  ASSERT_FALSE(std::holds_alternative<tunnel::Off>(rig.served->remote.now()));
  rig.break_file();
  auto a = call(http::remote_put, rig, rig.local("PUT", "/api/remote", {}, R"({"enabled":false})"));
  EXPECT_EQ(a.status, 500u);
  EXPECT_EQ(a.body, R"({"error":"Done, but not saved: Tovra's folder can't be written to."})");
  EXPECT_FALSE(rig.served->auth->remote());
  rig.remote_io.poll();
  EXPECT_TRUE(std::holds_alternative<tunnel::Off>(rig.served->remote.now()));
}

http::Answer put_hosts(const ServedRig& rig, const std::vector<std::string>& names) {
  return call(http::hosts_put, rig,
              rig.local("PUT", "/api/hosts", {}, orvel_core::json::to_text(http::Hosts{names})));
}

TEST(HostRoutes, OnlyTheLocalApplicationReadsOrChangesThem) {
  ServedRig rig;
  const auto browser = rig.session(SessionKind::LoopbackCookie);
  auto got = call(http::hosts_get, rig, rig.request("GET", "/api/hosts", {{"Cookie", rig.cookie(browser)}}));
  EXPECT_EQ(got.status, 403u);
  EXPECT_EQ(got.body, "");
  auto put = call(http::hosts_put, rig,
                  rig.request("PUT", "/api/hosts", {{"Authorization", rig.password_header()}},
                              R"({"hosts":["mail.example.com"]})"));
  EXPECT_EQ(put.status, 403u);
  EXPECT_TRUE(rig.served->auth->allowed_hosts().empty());
  auto local = call(http::hosts_get, rig, rig.local("GET", "/api/hosts"));
  EXPECT_EQ(local.status, 200u);
  EXPECT_EQ(local.body, R"({"hosts":[]})");
}

TEST(HostRoutes, NamesAreStoredCleanedOnceEachInOrder) {
  ServedRig rig;
  auto a = put_hosts(rig, {"Mail.Example.COM ", "b.example.org", "mail.example.com"});
  EXPECT_EQ(a.status, 200u);
  const std::vector<std::string> want = {"mail.example.com", "b.example.org"};
  EXPECT_EQ(hosts_of(a), want);
  EXPECT_EQ(rig.served->auth->allowed_hosts(), want);
  EXPECT_EQ(hosts_of(call(http::hosts_get, rig, rig.local("GET", "/api/hosts"))), want);

  // Other members are ignored; an empty list clears the stored one.
  auto cleared = call(http::hosts_put, rig, rig.local("PUT", "/api/hosts", {}, R"({"hosts":[],"x":1})"));
  EXPECT_EQ(cleared.status, 200u);
  EXPECT_EQ(cleared.body, R"({"hosts":[]})");
  EXPECT_TRUE(rig.served->auth->allowed_hosts().empty());
}

TEST(HostRoutes, AtMostThirtyTwoNames) {
  ServedRig rig;
  std::vector<std::string> names;
  for (int i = 0; i < 33; ++i) names.push_back("h" + std::to_string(i) + ".example.com");
  auto refused = put_hosts(rig, names);
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.body, R"({"error":"too many host names: at most 32"})");
  EXPECT_TRUE(rig.served->auth->allowed_hosts().empty());
  names.pop_back();
  auto taken = put_hosts(rig, names);
  EXPECT_EQ(taken.status, 200u);
  EXPECT_EQ(hosts_of(taken).size(), 32u);
}

TEST(HostRoutes, ANameThatIsNotAHostNameChangesNothing) {
  ServedRig rig;
  ASSERT_EQ(put_hosts(rig, {"kept.example.com"}).status, 200u);
  for (const std::string bad : {"localhost", "mail.localhost", "10.0.0.1", "intranet", "-bad.example.com"}) {
    SCOPED_TRACE(bad);
    auto a = put_hosts(rig, {"new.example.com", bad});
    EXPECT_EQ(a.status, 400u);
    EXPECT_EQ(a.body, R"({"error":"not a host name"})");
    EXPECT_EQ(rig.served->auth->allowed_hosts(), std::vector<std::string>{"kept.example.com"});
  }
}

TEST(HostRoutes, UnreadableBodiesChangeNothing) {
  for (const std::string body : {"{}", R"({"hosts":"a.example.com"})", R"({"hosts":[1]})", "null", ""}) {
    SCOPED_TRACE(body);
    ServedRig rig;
    auto a = call(http::hosts_put, rig, rig.local("PUT", "/api/hosts", {}, body));
    EXPECT_EQ(a.status, 400u);
    EXPECT_EQ(a.body, "");
  }
}

TEST(HostRoutes, ListNotSavedKeepsOnlyNamesAllowedBefore) {
  ServedRig rig;
  ASSERT_EQ(put_hosts(rig, {"a.example.com", "b.example.com"}).status, 200u);
  rig.break_file();
  auto a = put_hosts(rig, {"b.example.com", "c.example.com"});
  EXPECT_EQ(a.status, 500u);
  EXPECT_EQ(a.body, R"({"error":"Not saved: Tovra's folder can't be written to."})");
  EXPECT_EQ(rig.served->auth->allowed_hosts(), std::vector<std::string>{"b.example.com"});
}

}  // namespace remote_test
