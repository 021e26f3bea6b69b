#include "orvel_engine/worker/accounts/resolver.hpp"

#include <gtest/gtest.h>

#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/worker/accounts/smtp_testing.hpp"

namespace orvel_engine::worker {
namespace resolver_test {

using orvel_api::fault::Fault;
using orvel_core::Err;
using orvel_core::Result;
using orvel_source::FailureKind;
using testing::provider_fault;

struct Runtime {
  Runtime() {
    auto built = orvel_core::task::Runtime::build({});
    EXPECT_TRUE(built);
    rt = std::move(*built);
  }
  ~Runtime() { rt->shutdown(); }
  std::unique_ptr<orvel_core::task::Runtime> rt;
};

// The address texts of a result, or its fault.
Result<std::vector<std::string>, Fault> texts(const Result<network::Addresses, Fault>& got, std::uint16_t port) {
  if (!got) return Err(got.error());
  std::vector<std::string> out;
  for (const auto& e : *got) {
    EXPECT_EQ(e.port(), port);
    out.push_back(e.address().to_string());
  }
  return out;
}

TEST(PublicAddresses, TheSystemResolverRefusesWhatIsNotPublic) {
  using Want = Result<std::vector<std::string>, Fault>;
  const Fault not_public = provider_fault(FailureKind::Permission, "serverNotPublic");
  struct Case {
    const char* host;
    Want want;
  };
  const std::vector<Case> cases = {
      {"93.184.216.34", std::vector<std::string>{"93.184.216.34"}},
      {"2606:2800:220:1:248:1893:25c8:1946", std::vector<std::string>{"2606:2800:220:1:248:1893:25c8:1946"}},
      {"10.1.2.3", Err(not_public)},
      {"192.168.0.9", Err(not_public)},
      {"127.0.0.1", Err(not_public)},
      {"::1", Err(not_public)},
      {"169.254.10.1", Err(not_public)},
      {"fe80::1", Err(not_public)},
      {"0.0.0.0", Err(not_public)},
      // A name is resolved; this computer's own name is not public either.
      {"localhost", Err(not_public)},
      {"no-such-host.invalid", Err(Fault(Fault::Offline{}))},
  };
  Runtime r;
  auto resolver = network::system_resolver();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto got = r.rt->block_on(resolver->public_addresses(c.host, 587));
    EXPECT_EQ(texts(got, 587), c.want);
  }
  // One resolver for every caller.
  EXPECT_EQ(network::system_resolver(), resolver);
}

TEST(PublicAddresses, AStoredServerThatIsNoLongerPublicIsUnavailable) {
  auto script = std::make_shared<testing::SmtpScript>();
  testing::ScriptedResolver resolver(script);
  Runtime r;
  struct Case {
    const char* name;
    Result<std::vector<std::string>, Fault> addresses;
    Result<std::vector<std::string>, Fault> want;
  };
  const std::vector<Case> cases = {
      {"public", std::vector<std::string>{"203.0.113.7"}, std::vector<std::string>{"203.0.113.7"}},
      {"not public", Err(provider_fault(FailureKind::Permission, "serverNotPublic")),
       Err(provider_fault(FailureKind::Unavailable, "serverNotPublic"))},
      {"not resolved", Err(Fault(Fault::Offline{})), Err(Fault(Fault::Offline{}))},
      {"another provider fault", Err(provider_fault(FailureKind::Permission, "smtpNoAnswer")),
       Err(provider_fault(FailureKind::Permission, "smtpNoAnswer"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script->addresses = c.addresses;
    EXPECT_EQ(texts(r.rt->block_on(network::kept(resolver, "imap.example.com", 993)), 993), c.want);
  }
}

TEST(PublicAddresses, OnlyAPublicOnlyAccountsServerIsResolved) {
  auto script = std::make_shared<testing::SmtpScript>();
  auto resolver = std::make_shared<testing::ScriptedResolver>(script);
  Runtime r;
  orvel_store::imap::ImapAccount a;
  a.host = "imap.example.com";
  a.port = 993;
  auto plain = r.rt->block_on(network::mail_server(resolver, a));
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->empty());
  EXPECT_EQ(script->resolved, 0);

  a.imap_public_only = true;
  EXPECT_EQ(texts(r.rt->block_on(network::mail_server(resolver, a)), 993),
            (Result<std::vector<std::string>, Fault>(std::vector<std::string>{"203.0.113.7", "2001:db8::7"})));
  EXPECT_EQ(script->resolved, 1);
  // Without a resolver it cannot be reached.
  auto none = r.rt->block_on(network::mail_server(nullptr, a));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), Fault(Fault::Offline{}));
}

}  // namespace resolver_test
}  // namespace orvel_engine::worker
