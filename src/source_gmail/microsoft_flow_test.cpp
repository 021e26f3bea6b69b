#include "source_gmail/microsoft_flow.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/url/parse.hpp>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace source_gmail::microsoft {
namespace {

using orvel_source::FailureKind;

constexpr std::string_view kState = "c3RhdGUtb2YtdGhlLWZsb3c";

Client registration() { return Client{"0123abcd-4567-89ef-abcd-0123456789ab", "consumers", std::nullopt, Source::own}; }

Flow flow_on(std::optional<std::uint16_t> port) {
  const std::string uri = port ? "http://localhost:" + std::to_string(*port) + "/" : "http://localhost/";
  const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  return Flow(registration(), std::nullopt, uri, port, std::string(kState),
              Pkce{orvel_core::SecretText(verifier), challenge_of(verifier)});
}

std::string describe(const SourceError& e) {
  if (const auto* p = std::get_if<SourceError::Provider>(&e.v)) return p->value.reason.str();
  return std::visit([](const auto& kind) { return std::string(kind.tag); }, e.v);
}

std::string describe(const Result<orvel_core::SecretText>& r) {
  return r ? "code " + std::string(r->expose()) : describe(r.error());
}

TEST(MicrosoftFlow, StateAndPkce) {
  // The example pair of the PKCE standard.
  EXPECT_EQ(challenge_of("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    const std::string state = new_state();
    EXPECT_EQ(state.size(), 22u);
    const Pkce pkce = new_pkce();
    EXPECT_EQ(pkce.verifier.size(), 43u);
    EXPECT_EQ(pkce.challenge, challenge_of(pkce.verifier.expose()));
    for (char c : state + std::string(pkce.verifier.expose()))
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << c;
    seen.insert(state);
    seen.insert(std::string(pkce.verifier.expose()));
  }
  EXPECT_EQ(seen.size(), 8u);
}

TEST(MicrosoftFlow, ListensOnAPortTheSystemChooses) {
  boost::asio::io_context io;
  auto flow = Flow::listen(io.get_executor(), registration());
  ASSERT_TRUE(flow.has_value());
  ASSERT_TRUE(flow->port().has_value());
  EXPECT_NE(*flow->port(), 0);
  EXPECT_EQ(flow->redirect_uri(), "http://localhost:" + std::to_string(*flow->port()) + "/");
  EXPECT_EQ(flow->state().size(), 22u);
  auto other = Flow::listen(io.get_executor(), registration());
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->port(), flow->port());
  EXPECT_NE(other->state(), flow->state());
}

TEST(MicrosoftFlow, AuthorizationUrl) {
  const Flow flow = flow_on(53682);
  auto url = flow.authorization_url("Person@example.com");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(*url,
            "https://login.microsoftonline.com/consumers/oauth2/v2.0/authorize"
            "?client_id=0123abcd-4567-89ef-abcd-0123456789ab&response_type=code"
            "&redirect_uri=http%3A%2F%2Flocalhost%3A53682%2F&response_mode=query"
            "&scope=offline_access+openid+email+profile+https%3A%2F%2Foutlook.office.com%2FIMAP.AccessAsUser.All+"
            "https%3A%2F%2Foutlook.office.com%2FSMTP.Send"
            "&state=c3RhdGUtb2YtdGhlLWZsb3c&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"
            "&code_challenge_method=S256&prompt=select_account&login_hint=Person%40example.com");

  for (const std::string& hint : std::vector<std::string>{"nobody", "a b@c.d", "a\tb@c.d", "a\x7f@c.d", "a\xff@c.d",
                                                          std::string(250, 'a') + "@c.de"}) {
    SCOPED_TRACE(hint);
    auto without = flow.authorization_url(hint);
    ASSERT_TRUE(without.has_value());
    EXPECT_EQ(without->find("login_hint"), std::string::npos);
  }
  EXPECT_NE(flow.authorization_url(std::string(240, 'a') + "@c.de")->find("login_hint"), std::string::npos);
  EXPECT_EQ(flow.authorization_url(std::nullopt)->find("login_hint"), std::string::npos);

  Flow bad(Client{"app", "consumers", std::nullopt, Source::own}, std::nullopt, "http://localhost:1/", 1, "s", {});
  EXPECT_EQ(describe(bad.authorization_url(std::nullopt).error()), "msClientInvalid");
}

TEST(MicrosoftFlow, ValidatesRedirects) {
  const Flow flow = flow_on(53682);
  const std::string s = "state=" + std::string(kState);
  const std::string good = "http://localhost:53682/?code=M.C123&" + s;
  struct Case {
    std::string name;
    std::string url;
    std::string want;
  } cases[] = {
      {"good", good, "code M.C123"},
      {"white space around", "  " + good + "\n", "code M.C123"},
      {"127.0.0.1", "http://127.0.0.1:53682/?code=M.C123&" + s, "code M.C123"},
      {"host in capitals", "http://LocalHost:53682/?code=M.C123&" + s, "code M.C123"},
      {"other path", "http://localhost:53682/favicon?code=M.C123&" + s, "code M.C123"},
      {"fragment", good + "#x", "code M.C123"},
      {"decoded code", "http://localhost:53682/?code=a%2Bb+c&" + s, "code a+b c"},
      {"ipv6", "http://[::1]:53682/?code=M.C123&" + s, "Authorization"},
      {"https", "https://localhost:53682/?code=M.C123&" + s, "Authorization"},
      {"other port", "http://localhost:53683/?code=M.C123&" + s, "Authorization"},
      {"no port", "http://localhost/?code=M.C123&" + s, "Authorization"},
      {"wrong state", "http://localhost:53682/?code=M.C123&state=other", "Authorization"},
      {"no state", "http://localhost:53682/?code=M.C123", "Authorization"},
      {"two states", good + "&" + s, "Authorization"},
      {"two codes", good + "&code=M.C456", "Authorization"},
      {"two errors", "http://localhost:53682/?error=access_denied&error=x&" + s, "Authorization"},
      {"no code", "http://localhost:53682/?" + s, "Authorization"},
      {"empty code", "http://localhost:53682/?code=&" + s, "Authorization"},
      {"declined", "http://localhost:53682/?error=access_denied&" + s, "msDeclined"},
      {"expired", "http://localhost:53682/?error=invalid_grant&" + s, "Authorization"},
      {"error beats code", good + "&error=consent_required", "msConsentNeedsAdmin"},
      {"description number",
       "http://localhost:53682/?error=x&error_description=AADSTS50020%3A+personal+account&" + s,
       "msWrongAccountType"},
      {"later description wins",
       "http://localhost:53682/?error=x&error_description=AADSTS50020&error_description=AADSTS65004&" + s,
       "msDeclined"},
      {"not a url", "localhost:53682 code", "Protocol"},
      {"longest", good + "&pad=" + std::string(kRedirectLimit - good.size() - 5, 'p'), "code M.C123"},
      {"one byte too long", good + "&pad=" + std::string(kRedirectLimit - good.size() - 4, 'p'), "Limit"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(flow.validate(c.url)), c.want);
  }
  EXPECT_EQ(describe(flow_on(std::nullopt).validate("http://localhost/?code=c&" + s)), "code c");
}

TEST(MicrosoftFlow, DescriptionIsCutBeforeItIsRead) {
  const Flow flow = flow_on(8080);
  const std::string s = "&state=" + std::string(kState);
  // Spaces ("+") push the number past 512 characters: cut off, so no number.
  const std::string long_text = std::string(506, '+') + "AADSTS50020";
  const std::string url = "http://localhost:8080/?error=x&error_description=" + long_text + s;
  EXPECT_EQ(describe(flow.validate(url)), "msRefused");
  const std::string fits = std::string(500, '+') + "AADSTS50020";
  EXPECT_EQ(describe(flow.validate("http://localhost:8080/?error=x&error_description=" + fits + s)),
            "msWrongAccountType");
}

TEST(MicrosoftFlow, ExchangeForm) {
  const Flow flow = flow_on(53682);
  const Form form = flow.exchange_form(orvel_core::SecretText("the-code"));
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& [name, value] : form) got.emplace_back(name, std::string(value.expose()));
  const std::vector<std::pair<std::string, std::string>> want = {
      {"grant_type", "authorization_code"},
      {"client_id", "0123abcd-4567-89ef-abcd-0123456789ab"},
      {"code", "the-code"},
      {"redirect_uri", "http://localhost:53682/"},
      {"code_verifier", "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"},
      {"scope", scope_text()},
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(scope_text(),
            "offline_access openid email profile https://outlook.office.com/IMAP.AccessAsUser.All "
            "https://outlook.office.com/SMTP.Send");
}

}  // namespace
}  // namespace source_gmail::microsoft
