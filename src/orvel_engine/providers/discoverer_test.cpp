// The mail server discovery the engine runs through the providers' sources,
// over a scripted name server on loopback.

#include "orvel_engine/providers/discoverer.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "orvel_core/task/oneshot.hpp"
#include "orvel_engine/providers/providers.hpp"
#include "orvel_engine/worker/testing.hpp"
#include "orvel_source/reasons.hpp"
#include "orvel_testing/servers.hpp"
#include "orvel_testing/temp_dir.hpp"
#include "source_gmail/discover/dns/scripted_testing.hpp"
#include "source_gmail/discover/provider_answer.hpp"
#include "source_gmail/discover/testing.hpp"

namespace orvel_engine::providers {
namespace discoverer_test {

namespace asio = boost::asio;
namespace cmd = orvel_api::command;
using orvel_api::answer::Answer;
using orvel_api::provider::Discovery;
using orvel_api::provider::DiscoverySource;

namespace dns = source_gmail::discover::dns;

// A worker whose discovery knows "final.example" from its tables and asks a
// scripted name server on loopback (every name unknown, or nobody answering)
// and stand-in downloads (none found, or none answering) about the rest.
struct DiscoveryRig {
  explicit DiscoveryRig(bool dns_answers)
      : tables({source_gmail::discover::testing::password_row("final-mail", "Final Mail", "imap.final.example",
                                                               "smtp.final.example")},
               {{"final.example", 0}}, {}) {
    if (dns_answers)
      server = std::make_unique<dns::testing::ScriptedServer>([](const dns::Bytes& q, bool) -> std::optional<dns::Bytes> {
        return dns::testing::answer_to(q, dns::testing::AnswerShape{3, false, {}});
      });
    source_gmail::discover::Sources s;
    s.tables = &tables;
    auto servers = server ? dns::Resolver::Servers{server->endpoint()} : dns::Resolver::Servers{};
    s.resolver = [servers] { return std::make_shared<dns::Resolver>(servers); };
    using source_gmail::discover::Fail;
    s.fetch = [fetched = fetched, dns_answers](std::string, bool) -> asio::awaitable<orvel_core::Result<std::string, Fail>> {
      ++*fetched;
      co_return orvel_core::Err(dns_answers ? Fail::Absent : Fail::Unanswered);
    };
    auto given = std::make_shared<Providers>();
    given->discoverer = std::make_shared<MailDiscoverer>(std::move(s));
    api::Options options;
    options.providers = given;
    driven.emplace(std::move(options));
  }

  Discovery discover(std::string address) {
    auto& d = *driven;
    const std::uint64_t id = ++next;
    d.command(id, cmd::Command(cmd::Discover{std::move(address)}));
    d.run_jobs();
    auto got = d.only(id);
    EXPECT_TRUE(got);
    if (!got) return {};
    const auto* found = std::get_if<Answer::Discovered>(&got->v);
    EXPECT_TRUE(found);
    return found ? found->value : Discovery{};
  }

  source_gmail::discover::ProviderTables tables;  // outlives the worker's discoverer
  std::unique_ptr<dns::testing::ScriptedServer> server;
  std::shared_ptr<std::atomic<int>> fetched = std::make_shared<std::atomic<int>>(0);
  std::optional<worker::testing::DrivenWorker> driven;
  std::uint64_t next = 0;
};

TEST(MailDiscoverer, TheEngineDiscoversThroughTheProvidersSources) {
  struct Case {
    std::string name;
    std::string address;
    bool dns_answers;
    DiscoverySource source;
    bool complete;
    std::optional<orvel_api::provider::Kept> reason;
    bool asks;  // the name server and the downloads are asked
  };
  const std::vector<Case> cases = {
      {"a provider of the tables", "someone@final.example", true, DiscoverySource::KnownProvider, true, std::nullopt,
       false},
      {"nothing found", "ann@example.com", true, DiscoverySource::Guess, true, source_gmail::discover::kNotFound,
       true},
      {"no name server answering", "ann@example.com", false, DiscoverySource::Guess, false,
       source_gmail::discover::kOffline, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiscoveryRig r(c.dns_answers);
    const Discovery d = r.discover(c.address);
    EXPECT_EQ(d.address, c.address);
    EXPECT_EQ(d.source, c.source);
    EXPECT_EQ(d.complete, c.complete);
    EXPECT_EQ(d.reason, c.reason);
    if (r.server) {
      EXPECT_EQ(r.server->udp_queries() > 0, c.asks);
    }
    EXPECT_EQ(*r.fetched > 0, c.asks);
  }
}

TEST(MailDiscoverer, OfflineTheTablesAloneAnswer) {
  DiscoveryRig r(true);
  r.driven->w().connectivity.assume(orvel_api::accounts::NetworkPath::Offline);
  for (std::string address : {"someone@final.example", "ann@example.com"}) {
    SCOPED_TRACE(address);
    const Discovery d = r.discover(address);
    Discovery want = source_gmail::discover::offline(address, r.tables);
    want.complete = false;
    want.reason = source_gmail::discover::kOffline;
    EXPECT_EQ(d, want);
  }
  EXPECT_EQ(r.server->udp_queries(), 0);
  EXPECT_EQ(*r.fetched, 0);
  EXPECT_EQ(r.discover("someone@final.example").provider_id, "final-mail");
}

}  // namespace discoverer_test
}  // namespace orvel_engine::providers
