#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_api/mesh.hpp"
#include "orvel_api/mesh_testing.hpp"
#include "orvel_core/json/json.hpp"

namespace mesh_view_test {

namespace cj = orvel_core::json;
using namespace orvel_api::mesh;
using orvel_api::mesh::testing::read_outcome;

const std::string kKey(87, 'k');

TEST(MeshDevices, WrittenWithEveryKey) {
  DeviceView live{"0123456789abcdef", "Phone", kKey, "s_0123456789abcdef", 1700000000000, std::nullopt};
  EXPECT_EQ(cj::to_text(live), R"({"id":"0123456789abcdef","name":"Phone","key":")" + kKey +
                                   R"(","added_by":"s_0123456789abcdef","added_ms":1700000000000,"removed_ms":null})");
  DeviceView gone = live;
  gone.removed_ms = 0;
  EXPECT_NE(cj::to_text(gone).find(R"("removed_ms":0})"), std::string::npos);
  EXPECT_EQ(cj::render(cj::to_value(live)),
            R"({"added_by":"s_0123456789abcdef","added_ms":1700000000000,"id":"0123456789abcdef","key":")" + kKey +
                R"(","name":"Phone","removed_ms":null})");
  for (const auto& d : {live, gone}) EXPECT_EQ(*cj::from_text<DeviceView>(cj::to_text(d)), d);
}

TEST(MeshDevices, Reading) {
  struct Case {
    const char* name;
    std::string in;
    std::string outcome;
  };
  const std::string head = R"({"id":"d","name":"n","key":"k","added_by":"s","added_ms":-5)";
  const std::vector<Case> cases = {
      {"without removal", head + "}", "(read)"},
      {"removal null", head + R"(,"removed_ms":null})", "(read)"},
      {"removal at 0", head + R"(,"removed_ms":0})", "(read)"},
      {"key order free", R"({"removed_ms":3,"added_ms":1,"added_by":"s","key":"k","name":"n","id":"d"})", "(read)"},
      {"without name", R"({"id":"d","key":"k","added_by":"s","added_ms":1})", "missing field `name`"},
      {"removal not a number", head + R"(,"removed_ms":"3"})", "invalid type: string \"3\", expected i64"},
      {"added twice", head + R"(,"added_ms":2})", "duplicate field `added_ms`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_outcome<DeviceView>(c.in), c.outcome);
  }
  EXPECT_EQ(cj::from_text<DeviceView>(head + "}")->removed_ms, std::nullopt);
  EXPECT_EQ(cj::from_text<DeviceView>(head + R"(,"removed_ms":null})")->removed_ms, std::nullopt);
  EXPECT_EQ(cj::from_text<DeviceView>(head + R"(,"removed_ms":0})")->removed_ms, 0);
}

AccountView following() {
  AccountView a;
  a.id = "a1";
  a.kind = "imap";
  a.address = "me@example.org";
  a.lead = "s_2";
  a.term = 7;
  a.servers = {Standing{"s_1", Role::Follow, true, 40, 1200, Copying{150, 150}},
               Standing{"s_2", Role::Lead, false, 90, 0, std::nullopt}};
  return a;
}

TEST(MeshAccounts, WrittenWithEveryKey) {
  const AccountView a = following();
  EXPECT_EQ(cj::to_text(a),
            R"({"id":"a1","kind":"imap","address":"me@example.org","lead":"s_2","term":7,"servers":[)"
            R"({"server":"s_1","role":"follow","signed_in":true,"seq":40,"behind_ms":1200,"copying":{"done":150,"of":150}},)"
            R"({"server":"s_2","role":"lead","signed_in":false,"seq":90,"behind_ms":0,"copying":null}]})");
  AccountView alone{"a2", "", "", std::nullopt, 0, {Standing{"s_1", Role::Lead, true, 3, 0, std::nullopt}}};
  EXPECT_EQ(cj::to_text(alone), R"({"id":"a2","kind":"","address":"","lead":null,"term":0,"servers":[)"
                                R"({"server":"s_1","role":"lead","signed_in":true,"seq":3,"behind_ms":0,"copying":null}]})");
  EXPECT_EQ(cj::render(cj::to_value(a.servers[0])),
            R"({"behind_ms":1200,"copying":{"done":150,"of":150},"role":"follow","seq":40,"server":"s_1","signed_in":true})");
  for (const auto& v : {a, alone}) EXPECT_EQ(*cj::from_text<AccountView>(cj::to_text(v)), v);
  EXPECT_EQ(cj::debug_text(a.servers[1]),
            R"(Standing { server: "s_2", role: Lead, signed_in: false, seq: 90, behind_ms: 0, copying: None })");
}

TEST(MeshAccounts, Reading) {
  struct Case {
    const char* name;
    std::string in;
    std::string outcome;
  };
  const std::string standing = R"({"server":"s","role":"lead","signed_in":true,"seq":1,"behind_ms":0})";
  const std::string head = R"({"id":"a","kind":"imap","address":"x@example.org","term":1)";
  const std::vector<Case> cases = {
      {"without lead", head + R"(,"servers":[)" + standing + "]}", "(read)"},
      {"lead null", head + R"(,"lead":null,"servers":[])" + "}", "(read)"},
      {"without servers", head + "}", "missing field `servers`"},
      {"servers null", head + R"(,"servers":null})", "invalid type: null, expected a sequence"},
      {"an extra object holding a list", head + R"(,"extra":{"x":[1,2,{"y":[]}]},"servers":[]})", "(read)"},
      {"a standing that fails", head + R"(,"servers":[)" + standing + R"(,{"server":"t"}]})",
       "missing field `role`"},
      {"role Lead", head + R"(,"servers":[{"server":"s","role":"Lead","signed_in":true,"seq":1,"behind_ms":0}]})",
       "unknown variant `Lead`, expected `lead` or `follow`"},
      {"negative seq", head + R"(,"servers":[{"server":"s","role":"lead","signed_in":true,"seq":-1,"behind_ms":0}]})",
       "invalid value: integer `-1`, expected u64"},
      {"negative behind", head + R"(,"servers":[{"server":"s","role":"lead","signed_in":true,"seq":1,"behind_ms":-9}]})",
       "(read)"},
      {"copying null", head + R"(,"servers":[{"server":"s","role":"follow","signed_in":false,"seq":0,"behind_ms":0,"copying":null}]})",
       "(read)"},
      {"term of 2^64", R"({"id":"a","kind":"","address":"","term":18446744073709551616,"servers":[]})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_outcome<AccountView>(c.in), c.outcome);
  }
  auto read = cj::from_text<AccountView>(head + R"(,"servers":[)" + standing + "]}");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->lead, std::nullopt);
  EXPECT_EQ(read->servers[0].copying, std::nullopt);
}

TEST(MeshAccounts, CopyingAndRole) {
  struct Case {
    const char* in;
    std::string outcome;
  };
  const std::vector<Case> copying = {
      {R"({"done":1,"of":2})", "(read)"},
      {R"({"of":2,"done":1,"more":null})", "(read)"},
      {R"({})", "missing field `done`"},
      {R"({"of":2})", "missing field `done`"},
      {R"({"done":1})", "missing field `of`"},
      {R"({"done":1,"done":1,"of":2})", "duplicate field `done`"},
      {R"("1/2")", "invalid type: string \"1/2\", expected struct Copying"},
  };
  for (const auto& c : copying) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(read_outcome<Copying>(c.in), c.outcome);
  }
  const std::vector<Case> roles = {
      {R"("lead")", "(read)"},
      {R"("follow")", "(read)"},
      {R"("Lead")", "unknown variant `Lead`, expected `lead` or `follow`"},
      {R"("leader")", "unknown variant `leader`, expected `lead` or `follow`"},
  };
  for (const auto& c : roles) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(read_outcome<Role>(c.in), c.outcome);
  }
  EXPECT_EQ(cj::to_text(Role::Follow), R"("follow")");
  EXPECT_EQ(cj::debug_text(Role::Lead), "Lead");
}

}  // namespace mesh_view_test
