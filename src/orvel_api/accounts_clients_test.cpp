// The person's own OAuth clients as the engine shows them, and the records of
// clients fitting an address, adopting a client and an old grant.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_api/accounts_google.hpp"
#include "orvel_api/read_testing.hpp"
#include "orvel_core/json/json.hpp"

namespace orvel_api::accounts {
namespace {

namespace cj = orvel_core::json;
using orvel_api::testing::bare;
using orvel_api::testing::read_error;

constexpr std::string_view kClient =
    R"({"id":"c1","name":"Mine","client_hint":"12-abcd…wxyz","project":"12","internal":false,"added_ms":5,"accounts":[]})";

// kClient with `extra` spliced in before its closing brace.
std::string client_with(std::string_view extra) {
  std::string s(kClient);
  s.insert(s.size() - 1, extra);
  return s;
}

TEST(GoogleClientRecord, WrittenWithEveryKey) {
  auto c = cj::from_text<GoogleClient>(kClient);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->client_id, std::nullopt);
  EXPECT_EQ(c->domain, std::nullopt);
  EXPECT_EQ(cj::to_text(*c), R"({"id":"c1","name":"Mine","client_hint":"12-abcd…wxyz","project":"12",)"
                             R"("client_id":null,"internal":false,"domain":null,"added_ms":5,"accounts":[]})");
  EXPECT_EQ(cj::debug_text(*c), R"(GoogleClient { id: "c1", name: "Mine", client_hint: "12-abcd…wxyz", )"
                                R"(project: "12", client_id: None, internal: false, domain: None, added_ms: 5, )"
                                R"(accounts: [] })");
  auto nulls = cj::from_text<GoogleClient>(client_with(R"(,"client_id":null,"domain":null)"));
  ASSERT_TRUE(nulls);
  EXPECT_EQ(*nulls, *c);
  // The array of the nine values reads as the same client.
  auto array = cj::from_text<GoogleClient>(R"(["c1","Mine","12-abcd…wxyz","12",null,false,null,5,[]])");
  ASSERT_TRUE(array);
  EXPECT_EQ(*array, *c);
}

TEST(GoogleClientRecord, Refusals) {
  EXPECT_EQ(bare(read_error<GoogleClient>(
                R"({"id":"c1","name":"Mine","client_hint":"h","project":"12","added_ms":5,"accounts":[]})")),
            "missing field `internal`");
  EXPECT_EQ(bare(read_error<GoogleClient>(
                R"({"id":"c1","name":"Mine","client_hint":"h","project":"12","internal":false,"added_ms":5})")),
            "missing field `accounts`");
  EXPECT_EQ(bare(read_error<GoogleClient>(R"({"id":"c1","client_hint":"h","project":"12","internal":false,"added_ms":5})")),
            "missing field `name`");
  std::string upper(kClient);
  upper.replace(upper.find("\"id\""), 4, "\"ID\"");
  EXPECT_EQ(bare(read_error<GoogleClient>(upper)), "missing field `id`");
  EXPECT_EQ(bare(read_error<GoogleClient>(client_with(R"(,"name":"Again")"), false)), "duplicate field `name`");
  EXPECT_EQ(bare(read_error<GoogleClient>(client_with(R"(,"domain":null,"domain":"x")"), false)),
            "duplicate field `domain`");
  EXPECT_EQ(bare(read_error<GoogleClient>(R"(["c1","Mine","12-abcd…wxyz","12",null,false,null,5])")),
            "invalid length 8, expected struct GoogleClient with 9 elements");
  EXPECT_EQ(bare(read_error<GoogleClient>("3")), "invalid type: integer `3`, expected struct GoogleClient");

  const auto with_added = [&](std::string_view v) {
    std::string s(kClient);
    s.replace(s.find("\"added_ms\":5"), 12, "\"added_ms\":" + std::string(v));
    return s;
  };
  for (std::string_view ok : {"-1", "9223372036854775807", "-9223372036854775808"}) {
    auto r = cj::from_text<GoogleClient>(with_added(ok));
    ASSERT_TRUE(r) << ok;
    EXPECT_NE(cj::to_text(*r).find("\"added_ms\":" + std::string(ok)), std::string::npos);
  }
  for (std::string_view bad : {"1.5", "9223372036854775808", "\"5\""}) {
    EXPECT_NE(read_error<GoogleClient>(with_added(bad)), "(read)") << bad;
  }
  const auto with_internal = [&](std::string_view v) {
    std::string s(kClient);
    s.replace(s.find("\"internal\":false"), 16, "\"internal\":" + std::string(v));
    return s;
  };
  EXPECT_NE(read_error<GoogleClient>(with_internal("\"true\"")), "(read)");
  EXPECT_NE(read_error<GoogleClient>(with_internal("1")), "(read)");
  const auto with_accounts = [&](std::string_view v) {
    std::string s(kClient);
    s.replace(s.find("\"accounts\":[]"), 13, "\"accounts\":" + std::string(v));
    return s;
  };
  EXPECT_NE(read_error<GoogleClient>(with_accounts("null")), "(read)");
  EXPECT_NE(read_error<GoogleClient>(with_accounts("[\"a\",1]")), "(read)");
}

TEST(SignInClientRecord, ProviderIsKept) {
  const auto with_provider = [](std::string_view p) {
    return R"({"id":"m1","name":"Reg","provider":)" + std::string(p) +
           R"(,"client_id":"app","tenant":"common","internal":false,"added_ms":1,"accounts":["a","b"]})";
  };
  auto ms = cj::from_text<SignInClient>(with_provider(R"("microsoft")"));
  ASSERT_TRUE(ms) << ms.error().text();
  EXPECT_EQ(std::string_view(ms->provider), "microsoft");
  EXPECT_EQ(cj::to_text(*ms), R"({"id":"m1","name":"Reg","provider":"microsoft","client_id":"app",)"
                              R"("tenant":"common","internal":false,"domain":null,"added_ms":1,"accounts":["a","b"]})");
  EXPECT_NE(read_error<SignInClient>(with_provider("null")), "(read)");
  EXPECT_NE(read_error<SignInClient>(with_provider("1")), "(read)");
  auto long_one = cj::from_text<SignInClient>(with_provider("\"" + std::string(200, 'p') + "\""));
  ASSERT_TRUE(long_one);
  EXPECT_EQ(std::string_view(long_one->provider), std::string(128, 'p'));
  EXPECT_EQ(bare(read_error<SignInClient>(R"({"id":"m1","name":"Reg","internal":false,"added_ms":1,"accounts":[]})")),
            "missing field `provider`");
}

TEST(ClientRecords, AdoptionGrantAndFit) {
  auto trying = cj::from_text<ClientAdoption>(R"({"trying":true,"tries":1})");
  ASSERT_TRUE(trying);
  EXPECT_EQ(cj::to_text(*trying), R"({"trying":true,"reason":null,"tries":1})");
  auto held = cj::from_text<ClientAdoption>(R"([false,"keychainError",2])");
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, (ClientAdoption{false, "keychainError", 2}));
  EXPECT_EQ(cj::debug_text(*held), R"(ClientAdoption { trying: false, reason: Some("keychainError"), tries: 2 })");
  EXPECT_EQ(bare(read_error<ClientAdoption>(R"({"reason":null})")), "missing field `trying`");
  for (std::string_view tries : {"4294967296", "-1", "1.5"}) {
    EXPECT_NE(read_error<ClientAdoption>(R"({"trying":false,"tries":)" + std::string(tries) + "}"), "(read)");
  }
  EXPECT_EQ(read_error<ClientAdoption>(R"({"trying":false,"tries":4294967295})"), "(read)");

  auto grant = cj::from_text<OldGrant>(R"({"since_ms":-5})");
  ASSERT_TRUE(grant);
  EXPECT_EQ(cj::to_text(*grant), R"({"client":null,"since_ms":-5})");
  EXPECT_EQ(bare(read_error<OldGrant>("[null]")), "invalid length 1, expected struct OldGrant with 2 elements");

  const std::string fit = R"({"client":)" + std::string(kClient) + R"(,"other":[1],"internal":true})";
  auto f = cj::from_text<ClientFit>(fit);
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_TRUE(f->internal);
  EXPECT_EQ(bare(read_error<ClientFit>(R"({"client":)" + std::string(kClient) + "}")), "missing field `internal`");
  EXPECT_EQ(bare(read_error<ClientFit>(R"({"internal":true})")), "missing field `client`");
  EXPECT_EQ(cj::to_text(std::vector<ClientFit>{}), "[]");
}

TEST(GoogleClientCheckRecord, WritingAndReading) {
  GoogleClientCheck web;
  web.problem = provider::ClientProblem::WrongType{"web"};
  EXPECT_EQ(cj::to_text(web), R"({"problem":{"WrongType":{"found":"web"}},"project":null,"asked_google":false})");
  EXPECT_EQ(cj::debug_text(*web.problem), R"(WrongType { found: "web" })");
  GoogleClientCheck deleted{provider::ClientProblem::Deleted{}, "123", true};
  EXPECT_EQ(cj::to_text(deleted), R"({"problem":"Deleted","project":"123","asked_google":true})");
  EXPECT_EQ(cj::debug_text(provider::ClientProblem(provider::ClientProblem::NotFound{})), "NotFound");
  EXPECT_EQ(cj::to_text(GoogleClientCheck{}), R"({"problem":null,"project":null,"asked_google":false})");

  auto only = cj::from_text<GoogleClientCheck>(R"({"asked_google":true})");
  ASSERT_TRUE(only);
  EXPECT_EQ(*only, (GoogleClientCheck{std::nullopt, std::nullopt, true}));
  EXPECT_EQ(bare(read_error<GoogleClientCheck>(R"({"problem":null})")), "missing field `asked_google`");
  for (std::string_view p : {R"("NotFound")", R"({"NotFound":null})"}) {
    auto r = cj::from_text<GoogleClientCheck>(R"({"problem":)" + std::string(p) + R"(,"asked_google":true})");
    ASSERT_TRUE(r) << p;
    EXPECT_EQ(r->problem, provider::ClientProblem(provider::ClientProblem::NotFound{}));
  }
  EXPECT_EQ(read_error<GoogleClientCheck>(R"({"problem":{"WrongType":{"found":"web"}},"asked_google":false})"),
            "(read)");
  auto listed = cj::from_text<GoogleClientCheck>(R"({"problem":{"WrongType":["web"]},"asked_google":false})");
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, web);
  EXPECT_EQ(bare(read_error<GoogleClientCheck>(R"({"problem":"WrongType","asked_google":false})")),
            "invalid type: unit variant, expected struct variant");
  EXPECT_EQ(bare(read_error<GoogleClientCheck>(R"({"problem":"notFound","asked_google":false})")),
            "unknown variant `notFound`, expected one of `MalformedId`, `WrongType`, `RedirectNotAllowed`, "
            "`NotFound`, `Deleted`, `Disabled`, `WrongSecret`");
  EXPECT_EQ(read_error<GoogleClientCheck>("[null,null,true]"), "(read)");
  EXPECT_EQ(bare(read_error<GoogleClientCheck>("[null,null]")),
            "invalid length 2, expected struct GoogleClientCheck with 3 elements");
  EXPECT_EQ(bare(read_error<GoogleClientCheck>(R"({"problem":{"WrongType":[]},"asked_google":false})", false)),
            "invalid length 0, expected struct variant ClientProblem::WrongType with 1 element");
}

}  // namespace
}  // namespace orvel_api::accounts
