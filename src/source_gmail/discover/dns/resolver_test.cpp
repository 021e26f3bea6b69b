// The stub resolver against scripted name servers on loopback: which server
// is asked, the TCP fall-back, and what each kind of answer ends in.

#include "source_gmail/discover/dns/resolver.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "orvel_core/task/runtime.hpp"
#include "source_gmail/discover/dns/scripted_testing.hpp"

namespace source_gmail::discover::dns {
namespace {

using testing::answer_to;
using testing::AnswerShape;
using testing::mx_rdata;
using testing::rr;
using testing::ScriptedServer;

using Found = orvel_core::Result<std::vector<Record>, Fail>;

ScriptedServer::Script answering(AnswerShape shape) {
  return [shape](const Bytes& q, bool) -> std::optional<Bytes> { return answer_to(q, shape); };
}

const AnswerShape kOneMx{0, false, {rr("a.example", kMx, mx_rdata(10, "mx.example"))}};
const std::vector<Record> kOneMxRecords{Record{Record::Mx{10, "mx.example"}}};

class DnsResolver : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = orvel_core::task::Runtime::build({});
    ASSERT_TRUE(built.has_value());
    rt_ = std::move(*built);
  }
  Found ask(Resolver& r, std::string name, std::uint16_t type = kMx) {
    return rt_->block_on(r.query(std::move(name), type));
  }
  std::unique_ptr<orvel_core::task::Runtime> rt_;
};

TEST_F(DnsResolver, TheFirstUsableAnswerEndsTheQuery) {
  struct Case {
    const char* name;
    ScriptedServer::Script first;
    Found want;
    int second_asked;
  } cases[] = {
      {"records", answering(kOneMx), kOneMxRecords, 0},
      {"no matching record: an empty list, the second is not asked", answering({}), std::vector<Record>{}, 0},
      {"no such name: the second is not asked", answering({3, false, {}}), orvel_core::Err(Fail::Absent), 0},
      {"server failure: the second answers", answering({2, false, {}}), kOneMxRecords, 1},
      {"another ID: the second answers",
       [](const Bytes& q, bool) -> std::optional<Bytes> {
         Bytes a = answer_to(q, kOneMx);
         a[0] ^= 0xFF;
         return a;
       },
       kOneMxRecords, 1},
      {"a malformed answer: the second answers",
       [](const Bytes& q, bool) -> std::optional<Bytes> {
         Bytes a = answer_to(q, kOneMx);
         a.resize(a.size() - 2);
         return a;
       },
       kOneMxRecords, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer first(c.first);
    ScriptedServer second(answering(kOneMx));
    Resolver r({first.endpoint(), second.endpoint()});
    EXPECT_EQ(ask(r, "A.Example."), c.want);
    EXPECT_EQ(first.udp_queries(), 1);
    EXPECT_EQ(second.udp_queries(), c.second_asked);
  }
}

TEST_F(DnsResolver, TruncatedAnswersAreAskedAgainOverTcp) {
  ScriptedServer server([](const Bytes& q, bool tcp) -> std::optional<Bytes> {
    if (!tcp) return answer_to(q, {0, true, {}});
    return answer_to(q, kOneMx);
  });
  Resolver r({server.endpoint()});
  EXPECT_EQ(ask(r, "a.example"), Found(kOneMxRecords));
  EXPECT_EQ(server.udp_queries(), 1);
  EXPECT_EQ(server.tcp_queries(), 1);
}

TEST_F(DnsResolver, ATruncatedAnswerOverTcpCountsAsAFailedServer) {
  ScriptedServer first([](const Bytes& q, bool) -> std::optional<Bytes> { return answer_to(q, {0, true, {}}); });
  ScriptedServer second(answering(kOneMx));
  Resolver r({first.endpoint(), second.endpoint()});
  EXPECT_EQ(ask(r, "a.example"), Found(kOneMxRecords));
  EXPECT_EQ(first.tcp_queries(), 1);
  EXPECT_EQ(second.udp_queries(), 1);
}

TEST_F(DnsResolver, ASilentServerLeavesTimeForTheNext) {
  ScriptedServer silent([](const Bytes&, bool) -> std::optional<Bytes> { return std::nullopt; });
  ScriptedServer second(answering(kOneMx));
  Resolver r({silent.endpoint(), second.endpoint()});
  EXPECT_EQ(ask(r, "a.example"), Found(kOneMxRecords));
  EXPECT_EQ(silent.udp_queries(), 1);
}

TEST_F(DnsResolver, NobodyAnswering) {
  ScriptedServer a([](const Bytes&, bool) -> std::optional<Bytes> { return std::nullopt; });
  ScriptedServer b([](const Bytes&, bool) -> std::optional<Bytes> { return std::nullopt; });
  ScriptedServer c([](const Bytes&, bool) -> std::optional<Bytes> { return std::nullopt; });
  Resolver r({a.endpoint(), b.endpoint(), c.endpoint()});
  EXPECT_EQ(ask(r, "a.example"), orvel_core::Err(Fail::Unanswered));
  // Each server is asked once, none twice.
  EXPECT_EQ(a.udp_queries() + b.udp_queries() + c.udp_queries(), 3);

  Resolver none(Resolver::Servers{});
  EXPECT_EQ(ask(none, "a.example"), orvel_core::Err(Fail::Unanswered));
}

TEST_F(DnsResolver, NamesThatCannotBeAskedReachNoServer) {
  ScriptedServer server(answering(kOneMx));
  Resolver r({server.endpoint()});
  for (std::string name : {std::string("a..example"), std::string(64, 'a') + ".example", std::string(""), std::string("[::1]")}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ask(r, name), orvel_core::Err(Fail::Absent));
  }
  EXPECT_EQ(server.udp_queries(), 0);
}

}  // namespace
}  // namespace source_gmail::discover::dns
