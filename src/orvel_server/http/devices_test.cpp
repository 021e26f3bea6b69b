#include "orvel_server/http/devices.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "orvel_core/json/json.hpp"
#include "orvel_server/auth/auth.hpp"
#include "orvel_server/http/served_testing.hpp"
#include "orvel_server/pairing.hpp"

namespace devices_test {

namespace http = orvel_server::http;
namespace auth = orvel_server::auth;
using auth::SessionKind;
using http::testing::ServedRig;

const std::string kOrigin = "http://127.0.0.1:" + std::to_string(http::testing::kPort);

http::Answer list(const ServedRig& rig, http::Request request) {
  std::shared_ptr<const http::Served> served = rig.served;
  return http::testing::run(http::devices(served, std::move(request)));
}

http::Answer delete_device(const ServedRig& rig, http::Request request, const std::string& id) {
  std::shared_ptr<const http::Served> served = rig.served;
  std::string param = id;
  return http::testing::run(http::revoke(served, std::move(request), std::move(param)));
}

std::vector<http::DeviceRow> rows_of(const http::Answer& a) {
  auto read = orvel_core::json::from_text<std::vector<http::DeviceRow>>(a.body);
  EXPECT_TRUE(read) << a.body;
  return read ? *read : std::vector<http::DeviceRow>{};
}

std::vector<std::string> ids_of(const ServedRig& rig) {
  std::vector<std::string> out;
  for (const auto& d : rig.served->auth->devices()) out.push_back(d.id);
  return out;
}

TEST(DeviceList, RowsInStoredOrderWithTheAskersOwnMarked) {
  ServedRig rig;
  const auto browser = rig.session(SessionKind::LoopbackCookie);
  const auto paired = rig.session(SessionKind::Token, browser.device.id, false);

  auto local = list(rig, rig.local("GET", "/api/devices"));
  ASSERT_EQ(local.status, 200u);
  EXPECT_EQ(local.headers.get("content-type"), "application/json");
  auto rows = rows_of(local);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, browser.device.id);
  EXPECT_EQ(rows[1].id, paired.device.id);
  EXPECT_EQ(rows[1].by, browser.device.id);
  for (const auto& row : rows) EXPECT_FALSE(row.current);

  const auto& d = browser.device;
  // A row of a device paired by no other has no `by` at all; the record's
  // key, set-up mark and admission are never shown.
  const std::string first = R"({"id":")" + d.id + R"(","name":"device","created_ms":)" +
                            std::to_string(d.created_ms) + R"(,"seen_ms":)" + std::to_string(d.seen_ms) +
                            R"(,"expires_s":)" + std::to_string(d.expires_s) +
                            R"(,"kind":"loopback_cookie","current":false})";
  EXPECT_EQ(local.body.substr(0, first.size() + 1), "[" + first);

  for (const auto& [name, request, current] : std::vector<std::tuple<std::string, http::Request, std::string>>{
           {"browser", rig.request("GET", "/api/devices", {{"Cookie", rig.cookie(browser)}}), browser.device.id},
           {"token", rig.request("GET", "/api/devices", {{"Authorization", "Bearer " + paired.token}}),
            paired.device.id},
           {"password", rig.request("GET", "/api/devices", {{"Authorization", rig.password_header()}}), ""},
       }) {
    SCOPED_TRACE(name);
    auto a = list(rig, request);
    ASSERT_EQ(a.status, 200u);
    for (const auto& row : rows_of(a)) EXPECT_EQ(row.current, row.id == current);
  }
  EXPECT_EQ(list(rig, rig.request("GET", "/api/devices")).status, 401u);
}

TEST(DeviceRevoke, ABrowserSignsItselfOut) {
  ServedRig rig;
  const auto browser = rig.session(SessionKind::LoopbackCookie, std::nullopt, false);
  const auto other = rig.session(SessionKind::Token);
  auto a = delete_device(rig, rig.request("DELETE", "/api/devices/x", {{"Cookie", rig.cookie(browser)}, {"Origin", kOrigin}}),
                  browser.device.id);
  EXPECT_EQ(a.status, 204u);
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(ids_of(rig), std::vector<std::string>{other.device.id});
  EXPECT_EQ(rows_of(list(rig, rig.local("GET", "/api/devices"))).size(), 1u);
}

TEST(DeviceRevoke, RemovesThosePairedThroughItAndTheCodesTheyAskedFor) {
  ServedRig rig;
  const auto first = rig.session(SessionKind::LoopbackCookie);
  const auto second = rig.session(SessionKind::Token, first.device.id, false);
  const auto third = rig.session(SessionKind::RemoteCookie, second.device.id, false);
  const auto other = rig.session(SessionKind::Token);
  const auto now = std::chrono::steady_clock::now();
  const auto asked = rig.served->pairing->issue(now, auth::Basis{third.device.id, std::nullopt, 0, false}, false);
  const auto kept = rig.served->pairing->issue(now, auth::Basis{other.device.id, std::nullopt, 0, false}, false);

  auto a = delete_device(rig, rig.local("DELETE", "/api/devices/x"), first.device.id);
  EXPECT_EQ(a.status, 204u);
  EXPECT_EQ(ids_of(rig), std::vector<std::string>{other.device.id});
  EXPECT_FALSE(rig.served->pairing->known(asked.code, now));
  EXPECT_TRUE(rig.served->pairing->known(kept.code, now));
}

TEST(DeviceRevoke, WhoMaySignOutWhom) {
  struct Case {
    std::string name;
    bool asker_password;  // the asking device was admitted with the password
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"paired device", false, 403},
      {"device admitted with the password", true, 204},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServedRig rig;
    const auto asker = rig.session(SessionKind::Token, std::nullopt, c.asker_password);
    const auto target = rig.session(SessionKind::Token);
    auto a = delete_device(rig, rig.request("DELETE", "/api/devices/x", {{"Authorization", "Bearer " + asker.token}}),
                    target.device.id);
    EXPECT_EQ(a.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(a.body, R"({"error":"Another device can be signed out in Tovra on the computer the service runs on, or after signing in with the password."})");
      EXPECT_EQ(ids_of(rig).size(), 2u);
    } else {
      EXPECT_EQ(ids_of(rig), std::vector<std::string>{asker.device.id});
    }
  }
  // The password holder may sign out any device.
  ServedRig rig;
  const auto target = rig.session(SessionKind::Token);
  auto a = delete_device(rig, rig.request("DELETE", "/api/devices/x", {{"Authorization", rig.password_header()}}),
                  target.device.id);
  EXPECT_EQ(a.status, 204u);
  EXPECT_TRUE(ids_of(rig).empty());
}

TEST(DeviceRevoke, UnknownIdsAndRefusals) {
  ServedRig rig;
  const auto kept = rig.session(SessionKind::Token);
  auto unknown = delete_device(rig, rig.local("DELETE", "/api/devices/x"), "0123456789abcdef");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.body, "");
  auto nobody = delete_device(rig, rig.request("DELETE", "/api/devices/x"), kept.device.id);
  EXPECT_EQ(nobody.status, 401u);
  EXPECT_EQ(ids_of(rig), std::vector<std::string>{kept.device.id});
}

TEST(DeviceRevoke, NotSavedStandsInMemory) {
  ServedRig rig;
  const auto gone = rig.session(SessionKind::Token);
  rig.break_file();
  auto a = delete_device(rig, rig.local("DELETE", "/api/devices/x"), gone.device.id);
  EXPECT_EQ(a.status, 500u);
  EXPECT_EQ(a.body, R"({"error":"Done, but not saved: Tovra's folder can't be written to."})");
  EXPECT_TRUE(ids_of(rig).empty());
}

}  // namespace devices_test
