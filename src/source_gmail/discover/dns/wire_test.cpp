// The DNS message reader and writer on hand-made messages, and the reading
// of resolver files.

#include "source_gmail/discover/dns/wire.hpp"

#include <net/if.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "orvel_domain/hosts.hpp"
#include "source_gmail/discover/dns/scripted_testing.hpp"

namespace source_gmail::discover::dns::wire {
namespace {

using dns::testing::answer_to;
using dns::testing::AnswerShape;
using dns::testing::encode_name;
using dns::testing::mx_rdata;
using dns::testing::rr;
using dns::testing::srv_rdata;

Bytes ask(std::string_view name, std::uint16_t type) { return *question(name, type, {0x12, 0x34}); }

TEST(DnsWire, QuestionLayout) {
  const Bytes q = ask("a.Example", kMx);
  const Bytes want = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'a', 7, 'E', 'x', 'a', 'm', 'p', 'l', 'e',
                      0,    0,    15,   0,    1};
  EXPECT_EQ(q, want);
  // A random ID each time, the rest the same.
  auto r = question("a.example", kSrv);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->size(), q.size());
  EXPECT_EQ((*r)[r->size() - 3], 33);
}

TEST(DnsWire, NamesThatCannotBeEncoded) {
  const std::string label63(63, 'a');
  // Four labels of 63 and one of 3: 4*64 + 4 = 260 bytes, the zero byte makes 261.
  const std::string long_ok = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  const std::string too_long = long_ok + "c";  // 256 bytes with the zero byte
  struct Case {
    const char* name;
    std::string text;
    bool encodes;
  } cases[] = {
      {"plain", "mail.example.com", true},
      {"empty", "", false},
      {"leading dot", ".example", false},
      {"trailing dot", "example.", false},
      {"two dots", "a..example", false},
      {"label of 63", label63 + ".example", true},
      {"label of 64", std::string(64, 'a') + ".example", false},
      {"non-ASCII", "b\xC3\xBC.example", false},
      {"255 bytes", long_ok, true},
      {"256 bytes", too_long, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(question(c.text, kMx).has_value(), c.encodes);
  }
  EXPECT_EQ(question(long_ok, kMx)->size(), 12u + 255u + 4u);
}

TEST(DnsWire, ServiceNamesKeepTheirUnderscoresThroughHostConversion) {
  EXPECT_EQ(orvel_domain::ascii_host("_imaps._tcp.Example.COM."), "_imaps._tcp.example.com");
  EXPECT_EQ(orvel_domain::ascii_host("a..b"), std::nullopt);
}

TEST(DnsWire, HeaderBelongsToTheQuery) {
  const Bytes q = ask("a.example", kMx);
  Bytes a = answer_to(q, {});
  EXPECT_TRUE(header(a, q));
  Bytes other_id = a;
  other_id[1] ^= 1;
  EXPECT_FALSE(header(other_id, q));
  Bytes not_response = a;
  not_response[2] = 0x01;
  EXPECT_FALSE(header(not_response, q));
  Bytes opcode = a;
  opcode[2] = 0x89;  // opcode 1
  EXPECT_FALSE(header(opcode, q));
  Bytes flags = a;
  flags[2] = 0x87;  // AA, TC, RD all set: still a response
  EXPECT_TRUE(header(flags, q));
  EXPECT_FALSE(header(Bytes(a.begin(), a.begin() + 11), q));
}

TEST(DnsWire, NameDecoding) {
  // 0: "b.example" at 12, then a pointer chain.
  Bytes m(12, 0);
  Bytes b = encode_name("B.example");
  m.insert(m.end(), b.begin(), b.end());  // 12..22
  const std::size_t first_ptr = m.size();
  m.insert(m.end(), {1, 'x', 0xC0, 12});  // x.B.example
  const std::size_t second_ptr = m.size();
  m.insert(m.end(), {0xC0, static_cast<std::uint8_t>(first_ptr)});  // -> x.B.example

  auto n = name(m, 12);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->first, "B.example");
  EXPECT_EQ(n->second, first_ptr);
  auto chained = name(m, second_ptr);
  ASSERT_TRUE(chained.has_value());
  EXPECT_EQ(chained->first, "x.B.example");
  EXPECT_EQ(chained->second, second_ptr + 2);  // after the first pointer

  Bytes self = m;
  self.insert(self.end(), {0xC0, static_cast<std::uint8_t>(self.size())});
  EXPECT_EQ(name(self, self.size() - 2), std::nullopt);
  Bytes forward(12, 0);
  forward.insert(forward.end(), {0xC0, 14, 0});
  EXPECT_EQ(name(forward, 12), std::nullopt);
  Bytes reserved_bits(12, 0);
  reserved_bits.insert(reserved_bits.end(), {0x40, 0});
  EXPECT_EQ(name(reserved_bits, 12), std::nullopt);
  Bytes dotted(12, 0);
  dotted.insert(dotted.end(), {3, 'a', '.', 'b', 0});
  EXPECT_EQ(name(dotted, 12), std::nullopt);
  Bytes cut(12, 0);
  cut.insert(cut.end(), {5, 'a', 'b'});
  EXPECT_EQ(name(cut, 12), std::nullopt);
  EXPECT_EQ(name(m, m.size()), std::nullopt);

  // 253 characters pass, 254 do not.
  auto of_length = [](std::size_t chars) {
    Bytes out(12, 0);
    std::string text;
    while (text.size() + 64 <= chars) text += std::string(63, 'a') + ".";
    text += std::string(chars - text.size(), 'b');
    Bytes enc = encode_name(text);
    out.insert(out.end(), enc.begin(), enc.end());
    return out;
  };
  EXPECT_TRUE(name(of_length(253), 12).has_value());
  EXPECT_FALSE(name(of_length(254), 12).has_value());
  // The root.
  Bytes root(12, 0);
  root.push_back(0);
  EXPECT_EQ(name(root, 12), (std::pair<std::string, std::size_t>{"", 13}));
}

TEST(DnsWire, RecordsOfAnAnswer) {
  const Bytes qmx = ask("a.example", kMx);
  const Bytes qsrv = ask("_imaps._tcp.a.example", kSrv);
  using R = Record;
  struct Case {
    const char* name;
    Bytes query;
    AnswerShape shape;
    orvel_core::Result<std::vector<Record>, Fail> want;
  } cases[] = {
      {"MX records in answer order, names lowered", qmx,
       {0, false, {rr("a.example", kMx, mx_rdata(20, "MX2.Example")), rr("A.EXAMPLE", kMx, mx_rdata(10, "mx1.example"))}},
       std::vector<R>{R{R::Mx{20, "mx2.example"}}, R{R::Mx{10, "mx1.example"}}}},
      {"CNAME then the target's MX", qmx,
       {0, false, {rr("a.example", kCname, encode_name("B.example")), rr("b.example", kMx, mx_rdata(10, "mx.example"))}},
       std::vector<R>{R{R::Mx{10, "mx.example"}}}},
      {"the target's MX before the CNAME is not taken", qmx,
       {0, false, {rr("b.example", kMx, mx_rdata(10, "mx.example")), rr("a.example", kCname, encode_name("b.example"))}},
       std::vector<R>{}},
      {"SRV", qsrv,
       {0, false, {rr("_imaps._tcp.a.example", kSrv, srv_rdata(0, 5, 993, "MAIL.Example.COM"))}},
       std::vector<R>{R{R::Srv{0, 5, 993, "mail.example.com"}}}},
      {"SRV target the root", qsrv,
       {0, false, {rr("_imaps._tcp.a.example", kSrv, srv_rdata(0, 0, 0, ""))}},
       std::vector<R>{R{R::Srv{0, 0, 0, ""}}}},
      {"MX of RDLENGTH 2 passed over", qmx, {0, false, {rr("a.example", kMx, Bytes{0, 10})}}, std::vector<R>{}},
      {"SRV of RDLENGTH 6 passed over", qsrv,
       {0, false, {rr("_imaps._tcp.a.example", kSrv, Bytes{0, 0, 0, 0, 0, 1})}},
       std::vector<R>{}},
      {"SRV in an MX answer passed over", qmx,
       {0, false, {rr("a.example", kSrv, srv_rdata(0, 0, 1, "x.example"))}},
       std::vector<R>{}},
      {"other owner and other class passed over", qmx,
       {0, false, {rr("c.example", kMx, mx_rdata(1, "x.example")), rr("a.example", kMx, mx_rdata(1, "y.example"), 3)}},
       std::vector<R>{}},
      {"an extra byte after the exchange fails the answer", qmx,
       {0, false, {rr("a.example", kMx, [] { auto d = mx_rdata(10, "mx.example"); d.push_back(0); return d; }())}},
       orvel_core::Err(Fail::Unanswered)},
      {"no such name", qmx, {3, false, {}}, orvel_core::Err(Fail::Absent)},
      {"server failure", qmx, {2, false, {}}, orvel_core::Err(Fail::Unanswered)},
      {"refused", qmx, {5, false, {}}, orvel_core::Err(Fail::Unanswered)},
      {"truncated", qmx, {0, true, {rr("a.example", kMx, mx_rdata(10, "mx.example"))}},
       orvel_core::Err(Fail::Unanswered)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes a = answer_to(c.query, c.shape);
    const std::string asked = c.query == qmx ? "a.example" : "_imaps._tcp.a.example";
    const std::uint16_t type = c.query == qmx ? kMx : kSrv;
    EXPECT_EQ(records(a, c.query, asked, type), c.want);
  }
}

TEST(DnsWire, AnswersThatDoNotMatchTheQuestion) {
  const Bytes q = ask("a.example", kMx);
  const Bytes good = answer_to(q, {0, false, {rr("a.example", kMx, mx_rdata(10, "mx.example"))}});
  ASSERT_TRUE(records(good, q, "a.example", kMx));

  Bytes upper_question = good;
  upper_question[13] = 'A';  // the question's first letter
  EXPECT_TRUE(records(upper_question, q, "a.example", kMx));

  Bytes other_name = good;
  other_name[13] = 'b';
  Bytes two_questions = good;
  two_questions[5] = 2;
  Bytes other_type = good;
  other_type[12 + 11 + 1] = 16;  // QTYPE low byte after the 11-byte name
  Bytes record_cut(good.begin(), good.end() - 3);
  Bytes count_too_high = good;
  count_too_high[7] = 2;
  Bytes header_only(good.begin(), good.begin() + 12);
  for (const auto* bad : {&other_name, &two_questions, &other_type, &record_cut, &count_too_high, &header_only}) {
    EXPECT_EQ(records(*bad, q, "a.example", kMx), orvel_core::Err(Fail::Unanswered));
  }
}

TEST(DnsWire, ResolverFileLines) {
  const unsigned lo = ::if_nametoindex("lo");
  ASSERT_NE(lo, 0u);
  const std::string text =
      "# comment\n"
      "search example.com\n"
      "NAMESERVER 192.0.2.9\n"
      "nameserver 192.0.2.1 # the office\r\n"
      "nameserver\n"
      "nameserver not-an-address\n"
      "nameserver fe80::1%lo\n"
      "nameserver fe80::1%no-such-interface-here\n"
      "  nameserver\t2001:db8::53\n"
      "nameserver 192.0.2.1\n"
      "nameserver fe80::1";
  const auto got = resolvers_in(text);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], boost::asio::ip::make_address("192.0.2.1"));
  ASSERT_TRUE(got[1].is_v6());
  EXPECT_EQ(got[1].to_v6().scope_id(), lo);
  EXPECT_EQ(got[1].to_v6(), boost::asio::ip::address_v6(boost::asio::ip::make_address_v6("fe80::1").to_bytes(), lo));
  EXPECT_EQ(got[2], boost::asio::ip::make_address("2001:db8::53"));
  EXPECT_EQ(got[3], boost::asio::ip::make_address("192.0.2.1"));
  EXPECT_EQ(got[4].to_v6().scope_id(), 0u);
  EXPECT_TRUE(resolvers("/nonexistent/resolv.conf").empty());
}

TEST(DnsWire, ResolverFiles) {
  char tmpl[] = "/tmp/orvel-resolv-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  std::ofstream(dir / "good") << "nameserver 192.0.2.7\n";
  std::ofstream(dir / "latin1") << "# caf\xE9\nnameserver 192.0.2.7\n";
  EXPECT_EQ(resolvers((dir / "good").c_str()),
            (std::vector<boost::asio::ip::address>{boost::asio::ip::make_address("192.0.2.7")}));
  EXPECT_TRUE(resolvers((dir / "latin1").c_str()).empty());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace source_gmail::discover::dns::wire
