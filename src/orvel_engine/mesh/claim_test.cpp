#include "orvel_engine/mesh/claim.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "orvel_core/json/json.hpp"

namespace orvel_engine::mesh {
namespace claim_test {

using orvel_api::mesh::Role;
namespace json = orvel_core::json;

Claim sample() {
  Claim c;
  c.account = "acc-1";
  c.server = "s_00112233445566aa";
  c.term = 7;
  c.role = Role::Lead;
  c.signed_in = true;
  c.seq = 18446744073709551615u;
  c.caught_up = true;
  c.release = true;
  c.final_seq = 42;
  c.ready = true;
  return c;
}

constexpr std::string_view kRequired =
    R"("account":"a","server":"s","term":3,"role":"follow","signed_in":false,"seq":9,"caught_up":true)";

Claim required_only() {
  Claim c;
  c.account = "a";
  c.server = "s";
  c.term = 3;
  c.role = Role::Follow;
  c.seq = 9;
  c.caught_up = true;
  return c;
}

TEST(Claim, WritesAllTenKeysInOrder) {
  struct Case {
    std::string name;
    Claim claim;
    std::string text;
  };
  Claim plain = required_only();
  Claim quoted = required_only();
  quoted.account = "a\"b\\c\n";
  std::vector<Case> cases = {
      {"every field set", sample(),
       R"({"account":"acc-1","server":"s_00112233445566aa","term":7,"role":"lead","signed_in":true,)"
       R"("seq":18446744073709551615,"caught_up":true,"release":true,"final_seq":42,"ready":true})"},
      {"defaults and no final sequence", plain,
       std::string("{") + std::string(kRequired) + R"(,"release":false,"final_seq":null,"ready":false})"},
      {"texts are escaped", quoted,
       R"({"account":"a\"b\\c\n","server":"s","term":3,"role":"follow","signed_in":false,"seq":9,)"
       R"("caught_up":true,"release":false,"final_seq":null,"ready":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write_claims({c.claim}), "[" + c.text + "]");
    auto back = read_claims("[" + c.text + "]");
    ASSERT_TRUE(back.has_value()) << back.error().text();
    ASSERT_EQ(back->size(), 1u);
    EXPECT_EQ((*back)[0], c.claim);
  }
}

TEST(Claim, ReadsObjects) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<Claim> claim;  // none: refused with `error`
    std::string error;
  };
  Claim with_final = required_only();
  with_final.final_seq = 0;
  Claim all_optional = required_only();
  all_optional.release = true;
  all_optional.ready = true;
  all_optional.final_seq = 5;
  const std::string req(kRequired);
  std::vector<Case> cases = {
      {"only the required keys", "{" + req + "}", required_only(), ""},
      {"null final sequence is absent", "{" + req + R"(,"final_seq":null})", required_only(), ""},
      {"final sequence zero", "{" + req + R"(,"final_seq":0})", with_final, ""},
      {"keys in another order",
       R"({"ready":true,"final_seq":5,"release":true,"caught_up":true,"seq":9,"signed_in":false,)"
       R"("role":"follow","term":3,"server":"s","account":"a"})",
       all_optional, ""},
      {"unknown keys are skipped, nested ones too",
       "{" + req + R"(,"x":{"deep":[1,{"y":null}]},"Account":"other","z":"w"})", required_only(), ""},
      {"first missing key in field order", R"({"account":"a","term":3,"role":"lead","signed_in":true,"caught_up":true})",
       std::nullopt, "missing field `server`"},
      {"missing caught_up", R"({"account":"a","server":"s","term":3,"role":"lead","signed_in":true,"seq":1})",
       std::nullopt, "missing field `caught_up`"},
      {"empty object", "{}", std::nullopt, "missing field `account`"},
      {"term twice", R"({"account":"a","term":1,"server":"s","term":2})", std::nullopt, "duplicate field `term`"},
      {"optional key twice", "{" + req + R"(,"ready":false,"ready":true})", std::nullopt,
       "duplicate field `ready`"},
      {"null final sequence twice", "{" + req + R"(,"final_seq":null,"final_seq":null})", std::nullopt,
       "duplicate field `final_seq`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = json::from_text<Claim>(c.text);
    if (c.claim) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, *c.claim);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

TEST(Claim, RefusesWrongTypes) {
  const std::string req(kRequired);
  auto with = [&](std::string_view key, std::string_view value) {
    std::string t = "{" + req + "}";
    std::string k = "\"" + std::string(key) + "\":";
    auto at = t.find(k);
    if (at == std::string::npos) return "{" + req + "," + k + std::string(value) + "}";
    auto end = t.find_first_of(",}", at + k.size());
    return t.substr(0, at + k.size()) + std::string(value) + t.substr(end);
  };
  struct Case {
    std::string name;
    std::string text;
  };
  std::vector<Case> cases = {
      {"role with a capital letter", with("role", "\"Lead\"")},
      {"role not a text", with("role", "1")},
      {"negative term", with("term", "-1")},
      {"term beyond 64 bits", with("term", "18446744073709551616")},
      {"fractional seq", with("seq", "1.5")},
      {"seq as text", with("seq", "\"9\"")},
      {"boolean as number", with("signed_in", "1")},
      {"null required boolean", with("caught_up", "null")},
      {"null release", with("release", "null")},
      {"negative final sequence", with("final_seq", "-3")},
      {"account as number", with("account", "5")},
      {"a string", R"("claim")"},
      {"a number", "3"},
      {"null", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = json::from_text<Claim>(c.text);
    EXPECT_FALSE(got.has_value()) << c.text;
  }
  auto role = json::from_text<Claim>(with("role", "\"Lead\""));
  ASSERT_FALSE(role.has_value());
  EXPECT_NE(role.error().message.find("unknown variant `Lead`"), std::string::npos) << role.error().message;
  auto wrong = json::from_text<Claim>("3");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_NE(wrong.error().message.find("expected struct Claim"), std::string::npos) << wrong.error().message;
}

TEST(Claim, ReadsArrays) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<Claim> claim;
    std::string error;
  };
  Claim full = required_only();
  full.release = true;
  full.final_seq = 11;
  full.ready = true;
  Claim eight = required_only();
  eight.release = true;
  std::vector<Case> cases = {
      {"seven elements", R"(["a","s",3,"follow",false,9,true])", required_only(), ""},
      {"eight elements", R"(["a","s",3,"follow",false,9,true,true])", eight, ""},
      {"ten elements", R"(["a","s",3,"follow",false,9,true,true,11,true])", full, ""},
      {"ten with null final sequence", R"(["a","s",3,"follow",false,9,true,false,null,false])",
       required_only(), ""},
      {"six elements", R"(["a","s",3,"follow",false,9])", std::nullopt,
       "invalid length 6, expected struct Claim with 10 elements"},
      {"empty array", "[]", std::nullopt, "invalid length 0, expected struct Claim with 10 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = json::from_text<Claim>(c.text);
    if (c.claim) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, *c.claim);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, c.error);
    }
  }
  auto eleven = json::from_text<Claim>(R"(["a","s",3,"follow",false,9,true,true,11,true,1])");
  EXPECT_FALSE(eleven.has_value());
}

TEST(Claim, Lists) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<size_t> count;
    std::string error;
  };
  const std::string one = "{" + std::string(kRequired) + "}";
  std::vector<Case> cases = {
      {"empty list", "[]", 0, ""},
      {"two claims", "[" + one + "," + one + "]", 2, ""},
      {"an object is not a list", one, std::nullopt, ""},
      {"the first bad element refuses the list",
       "[" + one + R"(,{"account":"a"},{"term":1,"term":2}])", std::nullopt, "missing field `server`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_claims(c.text);
    if (c.count) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(got->size(), *c.count);
    } else {
      ASSERT_FALSE(got.has_value());
      if (!c.error.empty()) {
        EXPECT_EQ(got.error().message, c.error);
      }
    }
  }
  EXPECT_EQ(write_claims({}), "[]");
  std::vector<Claim> two = {sample(), required_only()};
  auto text = write_claims(two);
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_EQ(text.substr(0, 12), "[{\"account\":");
  EXPECT_EQ(text.substr(text.size() - 15), "\"ready\":false}]");
  auto back = read_claims(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, two);
}

}  // namespace claim_test
}  // namespace orvel_engine::mesh
