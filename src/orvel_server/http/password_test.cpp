#include "orvel_server/http/password.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "orvel_core/json/json.hpp"
#include "orvel_server/auth/auth.hpp"
#include "orvel_server/guard/guard.hpp"
#include "orvel_server/http/served_testing.hpp"
#include "orvel_server/pairing.hpp"

namespace password_test {

namespace http = orvel_server::http;
namespace fs = std::filesystem;
using http::testing::ServedRig;
using orvel_server::auth::SessionKind;

template <class Handler>
http::Answer call(Handler handler, const ServedRig& rig, http::Request request) {
  std::shared_ptr<const http::Served> served = rig.served;
  return http::testing::run(handler(served, std::move(request)));
}

std::string file_text(const ServedRig& rig) {
  std::ifstream in(rig.dir.path() / "service-auth.json", std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string shown_password(const ServedRig& rig) {
  auto a = call(http::password_get, rig, rig.local("GET", "/api/password"));
  EXPECT_EQ(a.status, 200u);
  auto read = orvel_core::json::from_text<http::PasswordAnswer>(a.body);
  EXPECT_TRUE(read) << a.body;
  return read ? read->password : std::string();
}

TEST(PasswordRoutes, TheLocalApplicationSeesThePassword) {
  ServedRig rig;
  auto a = call(http::password_get, rig, rig.local("GET", "/api/password"));
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.headers.get("content-type"), "application/json");
  EXPECT_EQ(a.body, R"({"username":"orvel","password":")" + rig.served->auth->password() + R"("})");
}

TEST(PasswordRoutes, NoOtherCallerSeesOrChangesIt) {
  ServedRig rig;
  const auto browser = rig.session(SessionKind::LoopbackCookie);
  const std::string before = rig.served->auth->password();
  struct Case {
    const char* name;
    http::Request get, post;
    unsigned status;
  };
  const std::string origin = "http://127.0.0.1:" + std::to_string(http::testing::kPort);
  std::vector<Case> cases;
  cases.push_back({"browser", rig.request("GET", "/api/password", {{"Cookie", rig.cookie(browser)}}),
                   rig.request("POST", "/api/password", {{"Cookie", rig.cookie(browser)}, {"Origin", origin}}), 403});
  cases.push_back({"password holder", rig.request("GET", "/api/password", {{"Authorization", rig.password_header()}}),
                   rig.request("POST", "/api/password", {{"Authorization", rig.password_header()}}), 403});
  cases.push_back({"nobody", rig.request("GET", "/api/password"), rig.request("POST", "/api/password"), 401});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = call(http::password_get, rig, std::move(c.get));
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body.find(before), std::string::npos);
    EXPECT_EQ(call(http::password_set, rig, std::move(c.post)).status, c.status);
    EXPECT_EQ(rig.served->auth->password(), before);
  }
}

TEST(PasswordRoutes, ChangeTakesNoInput) {
  struct Case {
    std::string body;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"", 200},         {"{}", 200},   {" { }\n", 200}, {R"({"password":"mine-mine-mine"})", 400},
      {"[]", 400},       {"null", 400}, {"   ", 400},    {"{} {}", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ServedRig rig;
    const std::string before = rig.served->auth->password();
    auto a = call(http::password_set, rig, rig.local("POST", "/api/password", {}, c.body));
    EXPECT_EQ(a.status, c.status);
    if (c.status == 400) {
      EXPECT_EQ(a.body, "");
      EXPECT_EQ(rig.served->auth->password(), before);
      continue;
    }
    auto made = orvel_core::json::from_text<http::NewPassword>(a.body);
    ASSERT_TRUE(made) << a.body;
    EXPECT_EQ(a.body, R"({"password":")" + made->password + R"("})");
    EXPECT_NE(made->password, before);
    EXPECT_EQ(made->password.size(), 32u);
    EXPECT_EQ(shown_password(rig), made->password);
  }
}

TEST(PasswordRoutes, ChangeSignsEveryoneOut) {
  ServedRig rig;
  const auto browser = rig.session(SessionKind::LoopbackCookie);
  const auto program = rig.session(SessionKind::Token);
  const auto code = rig.served->pairing->issue(std::chrono::steady_clock::now(),
                                               *rig.served->auth->check_password("orvel", rig.served->auth->password()),
                                               false);
  ASSERT_FALSE(code.code.empty());
  const std::string old_basic = rig.password_header();

  ASSERT_EQ(call(http::password_set, rig, rig.local("POST", "/api/password")).status, 200u);

  const auto& guard = *rig.served->guard;
  const auto host = *rig.request("GET", "/").arrival;
  for (const auto& [name, request] : std::vector<std::pair<std::string, http::Request>>{
           {"cookie", rig.request("GET", "/api/devices", {{"Cookie", rig.cookie(browser)}})},
           {"token", rig.request("GET", "/api/devices", {{"Authorization", "Bearer " + program.token}})},
           {"old password", rig.request("GET", "/api/devices", {{"Authorization", old_basic}})},
       }) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(std::holds_alternative<orvel_server::guard::Principal>(
        guard.who("GET", request.headers, host.host, false)));
  }
  EXPECT_TRUE(rig.served->auth->devices().empty());
  EXPECT_FALSE(rig.served->pairing->known(code.code, std::chrono::steady_clock::now()));
}

TEST(PasswordRoutes, ChangeNotSavedStandsInMemoryOnly) {
  ServedRig rig;
  const std::string before = rig.served->auth->password();
  const std::string on_disk = file_text(rig);
  ASSERT_NE(on_disk.find(before), std::string::npos);
  // The file is put aside and a folder stands in its place, so that the
  // write fails; put back afterwards, it must be as it was.
  const fs::path file = rig.dir.path() / "service-auth.json";
  fs::rename(file, rig.dir.path() / "kept.json");
  fs::create_directories(file / "x");

  auto a = call(http::password_set, rig, rig.local("POST", "/api/password"));
  EXPECT_EQ(a.status, 500u);
  EXPECT_EQ(a.body, R"({"error":"Done, but not saved: Tovra's folder can't be written to."})");
  const std::string now = shown_password(rig);
  EXPECT_NE(now, before);
  EXPECT_EQ(a.body.find(now), std::string::npos);
  EXPECT_TRUE(rig.served->auth->unsaved());  // written again later

  fs::remove_all(file);
  fs::rename(rig.dir.path() / "kept.json", file);
  EXPECT_EQ(file_text(rig), on_disk);
}

TEST(PasswordRoutes, DebugTextsHideThePassword) {
  const http::PasswordAnswer shown{"orvel", "s3cret-s3cret-s3cret"};
  const http::NewPassword made{"n3w-s3cret-n3w-s3cret"};
  EXPECT_EQ(orvel_core::json::debug_text(shown).find("s3cret"), std::string::npos);
  EXPECT_NE(orvel_core::json::debug_text(shown).find("orvel"), std::string::npos);
  EXPECT_EQ(orvel_core::json::debug_text(made).find("s3cret"), std::string::npos);
}

}  // namespace password_test
