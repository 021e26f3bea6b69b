// MX and SRV lookups over a scripted name server, and the RFC 2782 order of
// service records.

#include "source_gmail/discover/lookups.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "orvel_core/task/runtime.hpp"
#include "source_gmail/discover/dns/scripted_testing.hpp"

namespace source_gmail::discover {
namespace {

using dns::Bytes;
using dns::testing::answer_to;
using dns::testing::AnswerShape;
using dns::testing::encode_name;
using dns::testing::mx_rdata;
using dns::testing::rr;
using dns::testing::ScriptedServer;
using dns::testing::srv_rdata;
using orvel_api::provider::Security;
using orvel_api::provider::UsernameForm;

TEST(SrvOrder, WeightedIndex) {
  const std::vector<Candidate> heavy_and_zero = {{"a.example", 0, 60, 1}, {"b.example", 0, 0, 1}};
  const std::vector<Candidate> zeros = {{"a.example", 0, 0, 1}, {"b.example", 0, 0, 1}};
  const std::vector<Candidate> three = {{"a.example", 0, 10, 1}, {"b.example", 0, 20, 1}, {"c.example", 0, 30, 1}};
  struct Case {
    const char* name;
    const std::vector<Candidate>& c;
    std::uint64_t r;
    std::size_t want;
  } cases[] = {
      {"weights 0 and 0, even", zeros, 4, 0},
      {"weights 0 and 0, odd", zeros, 7, 1},
      {"60 and 0, reduced to 0", heavy_and_zero, 61, 1},
      {"60 and 0, zero", heavy_and_zero, 0, 1},
      {"60 and 0, one", heavy_and_zero, 1, 0},
      {"60 and 0, sixty", heavy_and_zero, 60, 0},
      {"running sum reaches r", three, 30, 1},
      {"running sum passes r", three, 31, 2},
      {"first bucket", three, 10, 0},
      {"r above the sum wraps", three, 61 + 11, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(weighted_index(c.c, c.r), c.want);
  }
}

TEST(SrvOrder, PrioritiesFirstThenWeights) {
  static std::vector<std::uint64_t> draws;
  draws.clear();
  auto draw = []() -> std::uint64_t {
    draws.push_back(0);
    return 0;  // always the first candidate of weight 0, else the first one
  };
  const std::vector<Candidate> in = {
      {"p10.example", 10, 100, 1}, {"p0-light.example", 0, 1, 1}, {"p0-heavy.example", 0, 50, 1},
      {"p5.example", 5, 0, 1}};
  auto out = srv_order(in, draw);
  std::vector<std::string> hosts;
  for (auto& c : out) hosts.push_back(c.host);
  EXPECT_EQ(hosts, (std::vector<std::string>{"p0-heavy.example", "p0-light.example", "p5.example", "p10.example"}));
  // Only the run of two needed a number; single candidates are emitted as they are.
  EXPECT_EQ(draws.size(), 1u);
}

class DnsLookups : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = orvel_core::task::Runtime::build({});
    ASSERT_TRUE(built.has_value());
    rt_ = std::move(*built);
  }
  std::shared_ptr<dns::Resolver> resolver_for(AnswerShape shape) {
    server_ = std::make_unique<ScriptedServer>(
        [shape](const Bytes& q, bool) -> std::optional<Bytes> { return answer_to(q, shape); });
    return std::make_shared<dns::Resolver>(dns::Resolver::Servers{server_->endpoint()});
  }
  std::unique_ptr<orvel_core::task::Runtime> rt_;
  std::unique_ptr<ScriptedServer> server_;
};

TEST_F(DnsLookups, MailExchangersInPreferenceOrder) {
  using Want = orvel_core::Result<std::vector<std::string>, Fail>;
  struct Case {
    const char* name;
    AnswerShape shape;
    Want want;
  } cases[] = {
      {"by preference, then name",
       {0, false,
        {rr("example.com", dns::kMx, mx_rdata(20, "mx2.example")), rr("example.com", dns::kMx, mx_rdata(10, "mxa.example")),
         rr("example.com", dns::kMx, mx_rdata(10, "mx1.example"))}},
       std::vector<std::string>{"mx1.example", "mxa.example", "mx2.example"}},
      {"a CNAME that leads nowhere", {0, false, {rr("example.com", dns::kCname, encode_name("other.example"))}},
       orvel_core::Err(Fail::Absent)},
      {"a null MX", {0, false, {rr("example.com", dns::kMx, mx_rdata(0, ""))}}, std::vector<std::string>{""}},
      {"no such domain", {3, false, {}}, orvel_core::Err(Fail::Absent)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = resolver_for(c.shape);
    EXPECT_EQ(rt_->block_on(lookup_mx(r, "example.com")), c.want);
  }
  auto nobody = std::make_shared<dns::Resolver>(dns::Resolver::Servers{});
  EXPECT_EQ(rt_->block_on(lookup_mx(nobody, "example.com")), Want(orvel_core::Err(Fail::Unanswered)));
}

TEST_F(DnsLookups, ServiceRecordsThatAreUsable) {
  const std::string name = "_imaps._tcp.example.com";
  auto r = resolver_for({0, false,
                         {rr(name, dns::kSrv, srv_rdata(10, 0, 993, "later.example.com")),
                          rr(name, dns::kSrv, srv_rdata(0, 0, 0, "port-zero.example.com")),
                          rr(name, dns::kSrv, srv_rdata(0, 0, 993, "under_score.example.com")),
                          rr(name, dns::kSrv, srv_rdata(0, 0, 993, "")),
                          rr(name, dns::kSrv, srv_rdata(0, 5, 993, "MAIL.Example.COM"))}});
  auto got = rt_->block_on(lookup_srv(r, name, Security::Starttls));
  ASSERT_TRUE(got.has_value());
  const std::vector<ServerSetting> want = {{"mail.example.com", 993, Security::Starttls, UsernameForm::Address{}},
                                           {"later.example.com", 993, Security::Starttls, UsernameForm::Address{}}};
  EXPECT_EQ(*got, want);

  // Only "not offered here": an empty list, not a failure.
  auto dot = resolver_for({0, false, {rr(name, dns::kSrv, srv_rdata(0, 0, 0, ""))}});
  auto none = rt_->block_on(lookup_srv(dot, name, Security::Implicit));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  auto missing = resolver_for({3, false, {}});
  EXPECT_EQ(rt_->block_on(lookup_srv(missing, name, Security::Implicit)),
            (orvel_core::Result<std::vector<ServerSetting>, Fail>(orvel_core::Err(Fail::Absent))));
}

}  // namespace
}  // namespace source_gmail::discover
