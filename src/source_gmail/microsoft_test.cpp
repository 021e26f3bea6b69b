#include "source_gmail/microsoft.hpp"

#include <gtest/gtest.h>

#include <string>

namespace source_gmail::microsoft {
namespace {

using orvel_source::FailureKind;

constexpr std::string_view kApp = "0123abcd-4567-89ef-ABCD-0123456789ab";

bool client_invalid(const SourceError& e) {
  const auto* p = std::get_if<SourceError::Provider>(&e.v);
  return p != nullptr && p->value.reason == orvel_source::Kept("msClientInvalid") &&
         p->value.kind == FailureKind::InvalidRequest && p->value.domain == orvel_source::Kept("client") &&
         !p->value.status && !p->value.retry_after;
}

TEST(MicrosoftClient, AppIdentifiersAreGuidsOfHexDigits) {
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  } cases[] = {
      {"capitals", "0123ABCD-4567-89EF-ABCD-0123456789AB", true},
      {"small letters", "0123abcd-4567-89ef-abcd-0123456789ab", true},
      {"braces", "{0123abcd-4567-89ef-abcd-0123456789ab}", false},
      {"13th digit", "0123abcd-4567-89ef-abcd-0123456789abc", false},
      {"space before", " 0123abcd-4567-89ef-abcd-0123456789ab", false},
      {"space after", "0123abcd-4567-89ef-abcd-0123456789ab ", false},
      {"empty", "", false},
      {"not hex", "0123abcg-4567-89ef-abcd-0123456789ab", false},
      {"six groups", "0123abcd-4567-89ef-abcd-0123-456789ab", false},
      {"no hyphens", "0123abcd456789efabcd0123456789ab", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(well_formed_app(c.text), c.ok);
  }
}

TEST(MicrosoftClient, JsonRoundTrips) {
  Client plain{std::string(kApp), "consumers", std::nullopt, Source::own};
  const std::string text = Client::to_json(plain);
  EXPECT_EQ(text, R"({"app":"0123abcd-4567-89ef-ABCD-0123456789ab","tenant":"consumers","base":null,"source":"own"})");
  auto back = Client::from_json(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, plain);

  Client test{std::string(kApp), "contoso.example", "http://127.0.0.1:9000", Source::builtIn};
  EXPECT_EQ(Client::to_json(test),
            R"({"app":"0123abcd-4567-89ef-ABCD-0123456789ab","tenant":"contoso.example","base":"http://127.0.0.1:9000","source":"builtIn"})");
  auto again = Client::from_json(Client::to_json(test));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, test);
}

TEST(MicrosoftClient, JsonReading) {
  auto minimal = Client::from_json(R"( {"app":"a","tenant":"t","other":[1]} )");
  ASSERT_TRUE(minimal.has_value());
  EXPECT_EQ(minimal->source, Source::own);
  EXPECT_EQ(minimal->base, std::nullopt);

  struct Case {
    std::string name;
    std::string text;
    std::string error;  // a part of the reader's message
  } refused[] = {
      {"no app", R"({"tenant":"t"})", "missing field `app`"},
      {"no tenant", R"({"app":"a"})", "missing field `tenant`"},
      {"source in other case", R"({"app":"a","tenant":"t","source":"BuiltIn"})", "unknown variant"},
      {"app twice", R"({"app":"a","app":"b","tenant":"t"})", "duplicate field `app`"},
      {"trailing text", R"({"app":"a","tenant":"t"} x)", ""},
      {"not an object", R"(["a","t"])", ""},
  };
  for (auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto got = Client::from_json(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().message.find(c.error), std::string::npos) << got.error().message;
  }
}

TEST(MicrosoftClient, EndpointsOfTheTenant) {
  auto own = endpoints(Client{std::string(kApp), "organizations", std::nullopt, Source::own});
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->authorize.buffer(), "https://login.microsoftonline.com/organizations/oauth2/v2.0/authorize");
  EXPECT_EQ(own->token.buffer(), "https://login.microsoftonline.com/organizations/oauth2/v2.0/token");

  auto local = endpoints(Client{std::string(kApp), "consumers", "http://LOCALHOST:8080/some/path?q#f", Source::own});
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->authorize.scheme(), "http");
  EXPECT_EQ(local->authorize.host(), "localhost");
  EXPECT_EQ(local->authorize.port_number(), 8080);
  EXPECT_EQ(local->authorize.path(), "/consumers/oauth2/v2.0/authorize");
  EXPECT_EQ(local->token.buffer(), "http://localhost:8080/consumers/oauth2/v2.0/token");

  for (std::string base : {"https://127.0.0.1:4443", "http://[::1]:80/"}) {
    SCOPED_TRACE(base);
    EXPECT_TRUE(endpoints(Client{std::string(kApp), "consumers", base, Source::own}).has_value());
  }
}

TEST(MicrosoftClient, RefusedRegistrations) {
  const std::string tenant128(128, 'a');
  EXPECT_TRUE(endpoints(Client{std::string(kApp), tenant128, std::nullopt, Source::own}).has_value());

  struct Case {
    std::string name;
    std::string app;
    std::string tenant;
  } invalid[] = {
      {"tenant of 129", std::string(kApp), std::string(129, 'a')},
      {"tenant with slash", std::string(kApp), "a/b"},
      {"tenant with space", std::string(kApp), "a b"},
      {"empty tenant", std::string(kApp), ""},
      {"app not a guid", "app", "consumers"},
  };
  for (auto& c : invalid) {
    SCOPED_TRACE(c.name);
    auto got = endpoints(Client{c.app, c.tenant, std::nullopt, Source::own});
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(client_invalid(got.error()));
  }

  for (std::string base : {"http://example.com", "http://user@localhost:80", "http://u:p@127.0.0.1",
                           "ftp://localhost", "not a url", "http://127.0.0.2", "http://localhost.:80"}) {
    SCOPED_TRACE(base);
    auto got = endpoints(Client{std::string(kApp), "consumers", base, Source::own});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), SourceError(SourceError::Protocol{}));
  }
}

TEST(MicrosoftClient, BuiltInRegistration) {
  for (std::string tenant : {"", "consumers", "organizations"}) {
    SCOPED_TRACE(tenant);
    EXPECT_EQ(detail::built_in_of("", tenant), std::nullopt);
  }
  auto trimmed = detail::built_in_of("  0123abcd-4567-89ef-abcd-0123456789ab\n", " ");
  ASSERT_TRUE(trimmed.has_value());
  EXPECT_EQ(*trimmed, (Client{"0123abcd-4567-89ef-abcd-0123456789ab", "consumers", std::nullopt, Source::builtIn}));
  auto tenant = detail::built_in_of(kApp, " contoso.example ");
  ASSERT_TRUE(tenant.has_value());
  EXPECT_EQ(tenant->tenant, "contoso.example");
  EXPECT_EQ(detail::built_in_of(kApp, "a_b"), std::nullopt);
  EXPECT_EQ(detail::built_in_of(kApp, std::string(129, 'a')), std::nullopt);
  EXPECT_EQ(detail::built_in_of("not-an-app", "consumers"), std::nullopt);
  // This build has no registration of its own.
  EXPECT_EQ(built_in(), std::nullopt);
}

}  // namespace
}  // namespace source_gmail::microsoft
