// The provider diagnostics against scripted answers, and provider-facts on a
// synced demonstration profile.

#include "orvelctl/accounts/provider_commands.hpp"

#include <gtest/gtest.h>

#include "orvel_api/command/accounts.hpp"
#include "orvel_domain/statics.hpp"
#include "orvel_store/sql.hpp"
#include "orvel_store/store.hpp"
#include "orvelctl/command_link_testing.hpp"
#include "orvelctl/usage.hpp"

namespace orvelctl::engine {
namespace provider_commands_test {

namespace cmd = orvel_api::command;
namespace provider = orvel_api::provider;
using orvel_api::answer::Answer;
using orvel_api::fault::Fault;
using testing::FakeLink;
using testing::main_with;
using testing::words_of;

const std::string kUsageText(kUsage);

std::string outcome(const Outcome& o) {
  return o ? std::string() : o.error();
}

provider::Discovery full_discovery() {
  provider::Discovery d;
  d.address = "ann@mail.example";
  d.provider = provider::ProviderKind::Imap;
  d.provider_name = "Mail \"Example\"";
  d.sign_in = provider::SignIn::Password{provider::AppPassword{"Example", "https://x.example/app", true}};
  d.imap = {{"imap.mail.example", 993, provider::Security::Implicit, provider::UsernameForm::Address{}},
            {"mail.example", 143, provider::Security::Starttls, provider::UsernameForm::Literal{"ann\"1"}}};
  d.smtp = {{"smtp.mail.example", 587, provider::Security::Starttls, provider::UsernameForm::LocalPart{}}};
  d.source = provider::DiscoverySource::Autoconfig;
  d.complete = true;
  d.reason = orvel_domain::statics::keep("timeout");
  return d;
}

TEST(Discovery, LinesForEverySetting) {
  EXPECT_EQ(discovery_lines(full_discovery(), 42),
            "ms=42 provider=Imap name=Some(\"Mail \\\"Example\\\"\") sign_in=Password { app_password: "
            "Some(AppPassword { provider: \"Example\", page: \"https://x.example/app\", "
            "needs_two_factor: true }) } source=Autoconfig complete=true reason=Some(\"timeout\")\n"
            "  imap imap.mail.example:993 Implicit user=Address\n"
            "  imap mail.example:143 Starttls user=Literal(\"ann\\\"1\")\n"
            "  smtp smtp.mail.example:587 Starttls user=LocalPart\n");
  // No settings: only the first line.
  provider::Discovery bare;
  bare.sign_in = provider::SignIn::Google{};
  EXPECT_EQ(discovery_lines(bare, 0),
            "ms=0 provider=Unknown name=None sign_in=Google source=Guess complete=false reason=None\n");
}

TEST(Discover, PrintsTheDiscoveryOrRefusesAnotherAnswer) {
  FakeLink link;
  link.answers.push_back(Answer(Answer::Discovered{full_discovery()}));
  ASSERT_EQ(outcome(discover(link, words_of({"discover", "ann@mail.example"}))), "");
  ASSERT_EQ(link.asked.size(), 1u);
  EXPECT_EQ(link.asked[0], cmd::Command(cmd::Discover{"ann@mail.example"}));
  // The time is the engine's whole wait; the rest is the discovery's.
  const auto text = link.text();
  ASSERT_EQ(text.rfind("ms=", 0), 0u) << text;
  const auto space = text.find(' ');
  const auto lines = discovery_lines(full_discovery(), 0);
  EXPECT_EQ(text.substr(space), lines.substr(lines.find(' ')));

  struct Case {
    std::vector<std::string> words;
    std::optional<FakeLink::Result> answer;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {words_of({"discover", "a@b"}), FakeLink::Result(Answer(Answer::Count{1})), "bad discover reply"},
      {words_of({"discover", "a@b"}), FakeLink::Result(orvel_core::Err(std::string("nope"))), "nope"},
      {words_of({"discover", "a@b"}), std::nullopt, "engine request timed out"},
      {words_of({"discover"}), std::nullopt, kUsageText},
      {words_of({"discover", "a@b", "c"}), std::nullopt, kUsageText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    FakeLink l;
    if (c.answer) l.answers.push_back(*c.answer);
    EXPECT_EQ(outcome(discover(l, c.words)), c.outcome);
    EXPECT_EQ(l.text(), "");
  }
}

TEST(DiscoverAccount, ListsTheFittingClients) {
  auto fit = [](std::string name, bool internal) {
    orvel_api::accounts::ClientFit f;
    f.client.id = "id-" + name;
    f.client.name = std::move(name);
    f.internal = internal;
    return f;
  };
  struct Case {
    std::string name;
    std::vector<orvel_api::accounts::ClientFit> clients;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"none", {}, "provider=Imap complete=true reason=Some(\"timeout\") fitting_clients=\n"},
      {"two", {fit("Team", false), fit("Corp", true)},
       "provider=Imap complete=true reason=Some(\"timeout\") fitting_clients=Team,Corp(internal)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLink link;
    link.answers.push_back(Answer(Answer::DiscoveredAccount{full_discovery(), c.clients}));
    ASSERT_EQ(outcome(discover_account(link, words_of({"discover-account", "ann@mail.example"}))), "");
    EXPECT_EQ(link.asked.at(0), cmd::Command(cmd::DiscoverAccount{"ann@mail.example"}));
    EXPECT_EQ(link.text(), c.text);
  }
  // Another kind of answer is dropped: nothing printed, success.
  FakeLink other;
  other.answers.push_back(Answer(Answer::Discovered{full_discovery()}));
  EXPECT_EQ(outcome(discover_account(other, words_of({"discover-account", "a@b"}))), "");
  EXPECT_EQ(other.text(), "");
  FakeLink silent;
  EXPECT_EQ(outcome(discover_account(silent, words_of({"discover-account", "a@b"}))),
            "engine request timed out");
}

TEST(ProviderFacts, OneLinePerFactOrTheAnswerInDebugForm) {
  using Facts = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name;
    FakeLink::Result answer;
    std::string outcome, text;
  };
  const std::vector<Case> cases = {
      {"facts", Answer(Answer::ProviderFacts{Facts{{"idle", "yes"}, {"condstore", "no: 2 tries"}}}), "",
       "idle: yes\ncondstore: no: 2 tries\n"},
      {"empty", Answer(Answer::ProviderFacts{Facts{}}), "", ""},
      {"other kind", Answer(Answer::Count{3}), "", "Count(3)\n"},
      {"failed", orvel_core::Err(Fault(Fault::Invalid{}).message()), Fault(Fault::Invalid{}).message(),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLink link;
    link.answers.push_back(c.answer);
    EXPECT_EQ(outcome(provider_facts(link, words_of({"provider-facts", "Work"}))), c.outcome);
    EXPECT_EQ(link.asked.at(0), cmd::Command(cmd::ProviderFacts{"Work"}));
    EXPECT_EQ(link.text(), c.text);
  }
  FakeLink link;
  EXPECT_EQ(outcome(provider_facts(link, words_of({"provider-facts"}))), kUsageText);
  EXPECT_EQ(outcome(provider_facts(link, words_of({"provider-facts", "A", "B"}))), kUsageText);
  EXPECT_TRUE(link.asked.empty());
}

using SyncedDemo = testing::SyncedDemo;

TEST_F(SyncedDemo, ProviderFactsOfADemonstrationAccount) {
  std::string id;
  {
    auto c = orvel_store::open_quiet(dir() / "orvel.sqlite");
    ASSERT_TRUE(c);
    auto a = c->query_one<std::string>("SELECT a FROM entries ORDER BY a LIMIT 1");
    ASSERT_TRUE(a);
    id = *a;
  }
  // The demonstration source keeps no provider facts: the owner refuses.
  auto r = main_with(dir(), {"provider-facts", id});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "orvelctl: " + Fault(Fault::Invalid{}).message() + "\n");
  auto bad = main_with(dir(), {"discover", "a@b.example", "extra"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "orvelctl: " + kUsageText + "\n");
}

}  // namespace provider_commands_test
}  // namespace orvelctl::engine
