// An agent's IMAP account request: its reading, the mail address asked
// about, the settings completed from discovery, and the control that adds
// the account through the engine.

#include "orvel_server/agents/imap_request.hpp"

#include <gtest/gtest.h>

#include "orvel_core/json/json.hpp"
#include "orvel_server/agents/agents.hpp"
#include "orvel_server/agents/tools.hpp"
#include "orvel_server/http/served_testing.hpp"
#include "orvel_server/hub/hub_testing.hpp"

namespace orvel_server::agents::account_controls {
namespace {

namespace json = orvel_core::json;

std::string canon(std::string_view text) {
  auto parsed = json::parse(text);
  return parsed ? json::to_text(*parsed) : std::string(text);
}
namespace provider = orvel_api::provider;
namespace accounts = orvel_api::accounts;
using orvel_api::answer::Answer;

ImapRequest request(std::string_view text) {
  auto r = ImapRequest::read(*json::parse(text));
  EXPECT_TRUE(r) << text;
  return r ? std::move(*r) : ImapRequest{};
}

provider::ServerSetting setting(std::string host, std::uint16_t port, provider::Security security) {
  provider::ServerSetting s;
  s.host = std::move(host);
  s.port = port;
  s.security = security;
  return s;
}

provider::Discovery discovery(provider::DiscoverySource source) {
  provider::Discovery d;
  d.address = "ann@example.org";
  d.source = source;
  d.imap.push_back(setting("imap.example.org", 993, provider::Security::Implicit));
  d.imap.push_back(setting("other.example.org", 143, provider::Security::Starttls));
  d.smtp.push_back(setting("smtp.example.org", 587, provider::Security::Starttls));
  return d;
}

TEST(ImapRequest, Reading) {
  auto full = request(
      R"({"password":"pw","name":"Work","user":"ann","host":"h","port":993,"tls":"Starttls","receive_only":true,)"
      R"("identity":{"name":"Ann","address":"ann@example.org"},"smtp":{"host":"s","port":465,"tls":"Implicit","chosen":false},"other":1})");
  EXPECT_EQ(full.name, "Work");
  EXPECT_EQ(full.password.expose(), "pw");
  EXPECT_EQ(full.port, std::optional<std::uint16_t>(993));
  EXPECT_EQ(full.tls, std::optional(provider::Tls::Starttls));
  EXPECT_TRUE(full.receive_only);
  ASSERT_TRUE(full.smtp);
  EXPECT_EQ(full.smtp->port, 465);
  auto bare = request(R"({"name":"W","user":"u","password":"p","host":null})");
  EXPECT_FALSE(bare.host);
  EXPECT_FALSE(bare.receive_only);
  for (const char* bad : {R"({"name":"W","user":"u"})", R"({"name":"W","user":"u","password":5})",
                          R"({"name":"W","user":"u","password":"p","port":65536})",
                          R"({"name":"W","user":"u","password":"p","port":-1})",
                          R"({"name":"W","user":"u","password":"p","port":99.5})",
                          R"({"name":"W","user":"u","password":"p","receive_only":null})",
                          R"({"name":"W","user":"u","password":"p","tls":"None"})",
                          R"([1])", R"("x")"})
    EXPECT_FALSE(ImapRequest::read(*json::parse(bad))) << bad;
}

TEST(ImapRequest, TheMailAddressAskedAbout) {
  for (const char* yes : {"ann@example.org", "a+b@m\u00fcnchen.de", "x@a.b-c"}) EXPECT_TRUE(mail_address(yes)) << yes;
  for (const char* no : {"", "ann", "ann @example.org", "@example.org", "ann@example", "ann@ex@ample.org",
                         "ann@exa_mple.org", "ann@example.org\u00a0", "ann\u2003x@example.org"})
    EXPECT_FALSE(mail_address(no)) << no;
  EXPECT_EQ(request(R"({"name":"W","user":"ann@example.org","password":"p"})").address(),
            std::optional<std::string_view>("ann@example.org"));
  EXPECT_EQ(request(R"({"name":"W","user":"ann","password":"p","identity":{"name":"A","address":"ann@example.org"}})")
                .address(),
            std::optional<std::string_view>("ann@example.org"));
  EXPECT_FALSE(request(R"({"name":"W","user":"ann","password":"p","identity":{"name":"A","address":"a@b"}})").address());
}

std::string summary_of(ImapRequest r, std::optional<provider::Discovery> d) {
  auto resolved = ImapRequest::resolve(std::move(r), std::move(d));
  return resolved ? json::to_text(resolved->summary) : resolved.error();
}

TEST(ImapRequest, ResolvingTheSettings) {
  const char* base = R"({"name":"W","user":"ann@example.org","password":"p")";
  auto with = [&](std::string rest) { return request(std::string(base) + rest + "}"); };
  const std::string refused = "Couldn't discover IMAP settings. Supply host, port and tls.";
  EXPECT_EQ(summary_of(with(""), std::nullopt), refused);
  EXPECT_EQ(summary_of(with(""), discovery(provider::DiscoverySource::Guess)), refused);
  auto empty = discovery(provider::DiscoverySource::Mx);
  empty.imap.clear();
  EXPECT_EQ(summary_of(with(R"(,"host":"h","tls":"Implicit")"), empty), refused);
  // Everything from discovery; its first incoming setting only.
  EXPECT_EQ(summary_of(with(""), discovery(provider::DiscoverySource::Autoconfig)), canon(R"({"answer":"Connected","imap":{"host":"imap.example.org","port":993,"tls":"Implicit"},)"
            R"("smtp":{"host":"smtp.example.org","port":587,"tls":"Starttls"},"discovery_source":"Autoconfig"})"));
  // Only the port missing: the agent's host stays.
  EXPECT_EQ(summary_of(with(R"(,"host":"mine","tls":"Starttls","receive_only":true)"),
                       discovery(provider::DiscoverySource::Srv)), canon(R"({"answer":"Connected","imap":{"host":"mine","port":993,"tls":"Starttls"},"smtp":null,)"
            R"("discovery_source":"Srv"})"));
  // Incoming complete, outgoing discovered: the outgoing source is named.
  auto outgoing = discovery(provider::DiscoverySource::KnownProvider);
  outgoing.smtp_source = provider::DiscoverySource::Mx;
  EXPECT_EQ(summary_of(with(R"(,"host":"h","port":143,"tls":"Starttls")"), outgoing), canon(R"({"answer":"Connected","imap":{"host":"h","port":143,"tls":"Starttls"},)"
            R"("smtp":{"host":"smtp.example.org","port":587,"tls":"Starttls"},"discovery_source":"Mx"})"));
  outgoing.smtp_source = provider::DiscoverySource::Guess;
  EXPECT_EQ(summary_of(with(R"(,"host":"h","port":143,"tls":"Starttls")"), outgoing), canon(R"({"answer":"Connected","imap":{"host":"h","port":143,"tls":"Starttls"},"smtp":null,)"
            R"("discovery_source":null})"));
  // receive_only wins over a given outgoing server.
  EXPECT_EQ(summary_of(with(R"(,"host":"h","port":1,"tls":"Implicit","receive_only":true,)"
                            R"("smtp":{"host":"s","port":2,"tls":"Implicit"})"),
                       std::nullopt), canon(R"({"answer":"Connected","imap":{"host":"h","port":1,"tls":"Implicit"},"smtp":null,"discovery_source":null})"));
}

TEST(ImapRequest, TheEngineInput) {
  auto r = request(R"({"name":"W","user":"ann","password":"pw","host":"h","port":993,"tls":"Implicit",)"
                   R"("smtp":{"host":"s","port":465,"tls":"Implicit","chosen":false}})");
  auto resolved = ImapRequest::resolve(std::move(r), std::nullopt);
  ASSERT_TRUE(resolved);
  const auto* imap = std::get_if<accounts::AccountInput::Imap>(&resolved->input.v);
  ASSERT_NE(imap, nullptr);
  EXPECT_EQ(imap->value.password.expose(), "pw");
  EXPECT_EQ(imap->value.user, "ann");
  ASSERT_TRUE(imap->value.smtp);
  EXPECT_TRUE(imap->value.smtp->chosen);
  EXPECT_FALSE(imap->value.test_ca);
  EXPECT_FALSE(imap->value.fixture_secret_file);
  EXPECT_EQ(json::to_text(resolved->summary).find("pw"), std::string::npos);

  auto named = request(R"({"name":"W","user":"ann","password":"pw","host":"h","port":993,"tls":"Implicit",)"
                       R"("receive_only":true,"identity":{"name":"Ann","address":"ann@example.org"}})");
  auto with_identity = ImapRequest::resolve(std::move(named), std::nullopt);
  ASSERT_TRUE(with_identity);
  const auto* both = std::get_if<accounts::AccountInput::ImapWithIdentity>(&with_identity->input.v);
  ASSERT_NE(both, nullptr);
  EXPECT_EQ(both->identity.address, "ann@example.org");
  EXPECT_FALSE(both->connection.smtp);
}

struct Rigs {
  hub::testing::Rig hub;
  http::testing::ServedRig front;
  std::shared_ptr<Agents> agents = Agents::make(front.dir.path());
  const tools::Caller caller{"claude-code", "Claude Code"};
  Rigs() {
    front.served->hub = std::make_shared<hub::Hub>(*hub.hub);
    (void)agents->clients.seen("claude-code");
    EXPECT_TRUE(agents->clients.set("claude-code", Tier::Manage, true));
  }
  // The result, with the engine's asks answered in turn and the commands seen.
  tools::CallResult add(std::string_view arguments, std::vector<hub::AnswerResult> answers,
                        std::vector<orvel_api::command::Command>& asked) {
    std::shared_ptr<const http::Served> served = front.served;
    const std::string tool = "add_imap_account";
    const json::Value args = *json::parse(arguments);
    auto pending = hub.rt->spawn(tools::call(served, agents, caller, tool, args));
    for (std::size_t i = 0; i < answers.size(); ++i) {
      if (!hub.submitted(i + 1)) break;
      const auto s = hub.submissions();
      asked.push_back(s[i].command);
      hub.answer(s[i].id, std::move(answers[i]));
    }
    auto joined = pending.blocking_join();
    EXPECT_TRUE(joined);
    return joined ? std::move(*joined) : tools::CallResult(orvel_core::Err(tools::CallError{true, "cancelled"}));
  }
};

std::string refusal_text(const tools::CallResult& r) {
  if (!r) return "(failed: " + r.error().message + ")";
  if (!r->find("isError")->as_bool()) return "(not a refusal)";
  return std::string(r->find("content")->as_array().begin()->find("text")->as_string());
}

TEST(AddImapAccount, ACompleteRequestAsksOnlyForAdd) {
  Rigs rigs;
  std::vector<orvel_api::command::Command> asked;
  auto r = rigs.add(R"({"name":"W","user":"ann@example.org","password":"pw","host":"h","port":993,)"
                    R"("tls":"Implicit","receive_only":true})",
                    {Answer(Answer::Connected{})}, asked);
  ASSERT_TRUE(r);
  EXPECT_EQ(json::to_text(*r->find("structuredContent")), canon(R"({"answer":"Connected","imap":{"host":"h","port":993,"tls":"Implicit"},"smtp":null,"discovery_source":null})"));
  ASSERT_EQ(asked.size(), 1u);
  const auto* add = std::get_if<orvel_api::command::Add>(&asked[0].v);
  ASSERT_NE(add, nullptr);
  EXPECT_TRUE(std::holds_alternative<accounts::AccountInput::Imap>(add->value.v));
  EXPECT_EQ(rigs.hub.submissions().size(), 1u);
}

TEST(AddImapAccount, AnAddressAloneIsDiscoveredFirst) {
  Rigs rigs;
  std::vector<orvel_api::command::Command> asked;
  auto r = rigs.add(R"({"name":"W","user":"ann@example.org","password":"pw"})",
                    {Answer(Answer::Discovered{discovery(provider::DiscoverySource::KnownProvider)}),
                     Answer(Answer::Connected{})},
                    asked);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->find("isError")->as_bool());
  ASSERT_EQ(asked.size(), 2u);
  const auto* discover = std::get_if<orvel_api::command::Discover>(&asked[0].v);
  ASSERT_NE(discover, nullptr);
  EXPECT_EQ(discover->address, "ann@example.org");
  const auto* add = std::get_if<orvel_api::command::Add>(&asked[1].v);
  ASSERT_NE(add, nullptr);
  const auto& input = std::get<accounts::AccountInput::Imap>(add->value.v).value;
  EXPECT_EQ(input.host, "imap.example.org");
  EXPECT_EQ(input.smtp->host, "smtp.example.org");
}

TEST(AddImapAccount, Refusals) {
  using orvel_api::fault::Fault;
  struct Case {
    const char* arguments;
    std::vector<hub::AnswerResult> answers;
    std::string refusal;
    std::size_t asks;
  };
  const char* discovered = R"({"name":"W","user":"ann@example.org","password":"pw"})";
  std::vector<Case> cases;
  cases.push_back({R"({"name":"W","user":"ann","password":"pw"})", {},
                   "Couldn't discover IMAP settings. Supply host, port and tls.", 0});
  cases.push_back({discovered, {Answer(Answer::Removed{})}, "Tovra couldn't read the discovered settings.", 1});
  cases.push_back({discovered, {orvel_core::Err(Fault(Fault::Invalid{}))}, "Tovra couldn't do that with these arguments.", 1});
  cases.push_back({discovered, {Answer(Answer::Discovered{discovery(provider::DiscoverySource::Guess)})},
                   "Couldn't discover IMAP settings. Supply host, port and tls.", 1});
  cases.push_back({R"({"name":"W","user":"ann","password":"pw","host":"h","port":1,"tls":"Implicit"})",
                   {Answer(Answer::Removed{})}, "Tovra couldn't confirm the account was added.", 1});
  for (auto& c : cases) {
    Rigs rigs;
    std::vector<orvel_api::command::Command> asked;
    auto r = rigs.add(c.arguments, std::move(c.answers), asked);
    EXPECT_EQ(refusal_text(r), c.refusal) << c.arguments;
    EXPECT_EQ(rigs.hub.submissions().size(), c.asks) << c.arguments;
  }
}

}  // namespace
}  // namespace orvel_server::agents::account_controls
