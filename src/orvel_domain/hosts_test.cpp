#include "orvel_domain/hosts.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvel_domain {
namespace {

using std::nullopt;

TEST(AsciiHost, Normalises) {
  struct Case {
    const char* name;
    std::string in;
    std::optional<std::string> want;
  };
  std::vector<Case> cases = {
      {"plain", "example.com", "example.com"},
      {"one trailing dot goes", "example.com.", "example.com"},
      {"two trailing dots", "example.com..", nullopt},
      {"mixed case", "ExAmple.COM", "example.com"},
      {"international name", "B\u00FCcher.example", "xn--bcher-kva.example"},
      {"non-transitional sharp s", "stra\u00DFe.de", "xn--strae-oqa.de"},
      {"full-width letters map to ASCII", "\uFF25\uFF38.com", "ex.com"},
      {"an ideographic full stop makes an empty label", "a\u3002", nullopt},
      {"IPv4 literal", "192.168.1.1", "192.168.1.1"},
      {"single label", "localhost", "localhost"},
      {"empty", "", nullopt},
      {"a dot", ".", nullopt},
      {"leading dot", ".example.com", nullopt},
      {"empty label inside", "a..example.com", nullopt},
      {"bracketed IPv6", "[::1]", nullopt},
      {"a NUL", std::string("a\0b.com", 7), nullopt},
      {"a label the conversion refuses", "-bad.example", nullopt},
      {"bad Punycode", "xn--zz.example", nullopt},
      {"a label over 63 bytes", std::string(64, 'a') + ".com", nullopt},
      {"not UTF-8", "\xff.com", nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ascii_host(c.in), c.want);
  }
}

// The test cases published with the list (expected values normalised the
// way the command-line check normalises them).
TEST(Registrable, PublishedTestCases) {
  struct Case {
    std::string host;
    std::optional<std::string> want;
  };
  std::vector<Case> cases = {
      {"COM", nullopt},
      {"example.COM", "example.com"},
      {"WwW.example.COM", "example.com"},
      {".com", nullopt},
      {".example", nullopt},
      {".example.com", nullopt},
      {".example.example", nullopt},
      {"example", nullopt},
      {"example.example", "example.example"},
      {"b.example.example", "example.example"},
      {"a.b.example.example", "example.example"},
      {"biz", nullopt},
      {"domain.biz", "domain.biz"},
      {"b.domain.biz", "domain.biz"},
      {"a.b.domain.biz", "domain.biz"},
      {"com", nullopt},
      {"example.com", "example.com"},
      {"b.example.com", "example.com"},
      {"a.b.example.com", "example.com"},
      {"uk.com", nullopt},
      {"example.uk.com", "example.uk.com"},
      {"b.example.uk.com", "example.uk.com"},
      {"a.b.example.uk.com", "example.uk.com"},
      {"test.ac", "test.ac"},
      {"mm", nullopt},
      {"c.mm", nullopt},
      {"b.c.mm", "b.c.mm"},
      {"a.b.c.mm", "b.c.mm"},
      {"jp", nullopt},
      {"test.jp", "test.jp"},
      {"www.test.jp", "test.jp"},
      {"ac.jp", nullopt},
      {"test.ac.jp", "test.ac.jp"},
      {"www.test.ac.jp", "test.ac.jp"},
      {"kyoto.jp", nullopt},
      {"test.kyoto.jp", "test.kyoto.jp"},
      {"ide.kyoto.jp", nullopt},
      {"b.ide.kyoto.jp", "b.ide.kyoto.jp"},
      {"a.b.ide.kyoto.jp", "b.ide.kyoto.jp"},
      {"c.kobe.jp", nullopt},
      {"b.c.kobe.jp", "b.c.kobe.jp"},
      {"a.b.c.kobe.jp", "b.c.kobe.jp"},
      {"city.kobe.jp", "city.kobe.jp"},
      {"www.city.kobe.jp", "city.kobe.jp"},
      {"ck", nullopt},
      {"test.ck", nullopt},
      {"b.test.ck", "b.test.ck"},
      {"a.b.test.ck", "b.test.ck"},
      {"www.ck", "www.ck"},
      {"www.www.ck", "www.ck"},
      {"us", nullopt},
      {"test.us", "test.us"},
      {"www.test.us", "test.us"},
      {"ak.us", nullopt},
      {"test.ak.us", "test.ak.us"},
      {"www.test.ak.us", "test.ak.us"},
      {"k12.ak.us", nullopt},
      {"test.k12.ak.us", "test.k12.ak.us"},
      {"www.test.k12.ak.us", "test.k12.ak.us"},
      {"\u98DF\u72EE.com.cn", "xn--85x722f.com.cn"},
      {"\u98DF\u72EE.\u516C\u53F8.cn", "xn--85x722f.xn--55qx5d.cn"},
      {"www.\u98DF\u72EE.\u516C\u53F8.cn", "xn--85x722f.xn--55qx5d.cn"},
      {"shishi.\u516C\u53F8.cn", "shishi.xn--55qx5d.cn"},
      {"\u516C\u53F8.cn", nullopt},
      {"\u98DF\u72EE.\u4E2D\u56FD", "xn--85x722f.xn--fiqs8s"},
      {"www.\u98DF\u72EE.\u4E2D\u56FD", "xn--85x722f.xn--fiqs8s"},
      {"shishi.\u4E2D\u56FD", "shishi.xn--fiqs8s"},
      {"\u4E2D\u56FD", nullopt},
      {"xn--85x722f.com.cn", "xn--85x722f.com.cn"},
      {"xn--85x722f.xn--55qx5d.cn", "xn--85x722f.xn--55qx5d.cn"},
      {"www.xn--85x722f.xn--55qx5d.cn", "xn--85x722f.xn--55qx5d.cn"},
      {"shishi.xn--55qx5d.cn", "shishi.xn--55qx5d.cn"},
      {"xn--55qx5d.cn", nullopt},
      {"xn--85x722f.xn--fiqs8s", "xn--85x722f.xn--fiqs8s"},
      {"www.xn--85x722f.xn--fiqs8s", "xn--85x722f.xn--fiqs8s"},
      {"shishi.xn--fiqs8s", "shishi.xn--fiqs8s"},
      {"xn--fiqs8s", nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(registrable(c.host), c.want);
  }
}

TEST(Registrable, EdgeCases) {
  struct Case {
    const char* name;
    std::string host;
    std::optional<std::string> want;
  };
  std::vector<Case> cases = {
      {"a bare ICANN suffix", "co.uk", nullopt},
      {"one label more", "example.co.uk", "example.co.uk"},
      {"two labels more", "www.example.co.uk", "example.co.uk"},
      {"a private suffix", "github.io", nullopt},
      {"under a private suffix", "foo.github.io", "foo.github.io"},
      {"dotted IPv4", "192.168.0.1", nullopt},
      {"numeric last label", "example.123", nullopt},
      {"trailing dot", "www.example.co.uk.", "example.co.uk"},
      {"under no rule", "a.b.nosuchtld", "b.nosuchtld"},
      {"refused by ascii_host", "a..b.com", nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(registrable(c.host), c.want);
  }
}

TEST(PublicSuffix, SuffixAndSection) {
  struct Case {
    const char* name;
    std::string host;
    std::optional<Suffix> want;
  };
  std::vector<Case> cases = {
      {"ICANN", "www.example.co.uk", Suffix{"co.uk", Section::Icann}},
      {"private", "foo.github.io", Suffix{"github.io", Section::Private}},
      {"under no rule: last label, no section", "example.nosuchtld",
       Suffix{"nosuchtld", nullopt}},
      {"a single unknown label", "nosuchtld", Suffix{"nosuchtld", nullopt}},
      {"wildcard: the label before it too", "a.b.ck", Suffix{"b.ck", Section::Icann}},
      {"exception: the rule less its first label", "www.ck", Suffix{"ck", Section::Icann}},
      {"under an exception", "x.www.ck", Suffix{"ck", Section::Icann}},
      {"exception below a plain rule", "city.kawasaki.jp", Suffix{"kawasaki.jp", Section::Icann}},
      {"refused host", "", nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(public_suffix(c.host), c.want);
  }
}

constexpr std::string_view kSmallList =
    "// header\n"
    "outside\n"
    "// ===BEGIN ICANN DOMAINS===\r\n"
    "x\r\n"
    "b.x  // a comment after the rule\n"
    "  *.w.x\t\n"
    "!e.w.x\n"
    "\n"
    "// comment\n"
    "-bad.x\n"
    "\u00FCml.x\n"
    "dup.x\n"
    "// ===END ICANN DOMAINS===\n"
    "between\n"
    "// ===BEGIN PRIVATE DOMAINS===\n"
    "*.x\n"
    "dup.x\n"
    "p.b.x\n"
    "// ===END PRIVATE DOMAINS===\n"
    "after\n";

TEST(ParseRules, SectionsMapsAndConversion) {
  Rules r = parse_rules(kSmallList);
  auto section = [](const Rules::Map& m, std::string_view key) -> std::optional<Section> {
    auto it = m.find(key);
    if (it == m.end()) return nullopt;
    return it->second;
  };
  EXPECT_EQ(section(r.exact, "x"), Section::Icann);
  EXPECT_EQ(section(r.exact, "b.x"), Section::Icann);
  EXPECT_EQ(section(r.wildcard, "w.x"), Section::Icann);
  EXPECT_EQ(section(r.exception, "e.w.x"), Section::Icann);
  EXPECT_EQ(section(r.exact, "xn--ml-wka.x"), Section::Icann);
  EXPECT_EQ(section(r.exact, "dup.x"), Section::Private);  // the later one replaces
  EXPECT_EQ(section(r.wildcard, "x"), Section::Private);
  EXPECT_EQ(section(r.exact, "p.b.x"), Section::Private);
  for (auto skipped : {"outside", "between", "after", "-bad.x", "//", "header"}) {
    SCOPED_TRACE(skipped);
    EXPECT_FALSE(section(r.exact, skipped));
  }
  EXPECT_EQ(r.exact.size(), 5u);
  EXPECT_EQ(r.wildcard.size(), 2u);
  EXPECT_EQ(r.exception.size(), 1u);
}

TEST(ParseRules, LookupsOverATable) {
  Rules r = parse_rules(kSmallList);
  struct Case {
    const char* name;
    std::string host;
    std::optional<Suffix> suffix;
    std::optional<std::string> site;
  };
  std::vector<Case> cases = {
      // "b.x" is a plain ICANN rule; "*.x" a private wildcard hit at the same
      // length, whose section replaces the plain rule's.
      {"wildcard replaces the section", "a.b.x", Suffix{"b.x", Section::Private}, "a.b.x"},
      {"longest rule wins", "q.p.b.x", Suffix{"p.b.x", Section::Private}, "q.p.b.x"},
      {"wildcard below a wildcard", "c.d.w.x", Suffix{"d.w.x", Section::Icann}, "c.d.w.x"},
      {"exception", "e.w.x", Suffix{"w.x", Section::Icann}, "e.w.x"},
      {"under the exception", "f.e.w.x", Suffix{"w.x", Section::Icann}, "e.w.x"},
      {"the top rule", "x", Suffix{"x", Section::Icann}, nullopt},
      {"unknown", "a.y", Suffix{"y", nullopt}, "a.y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(public_suffix(r, c.host), c.suffix);
    EXPECT_EQ(registrable(r, c.host), c.site);
  }
}

TEST(ParseRules, BuiltInList) {
  const Rules& r = rules();
  EXPECT_EQ(&r, &rules());
  EXPECT_GT(r.exact.size(), 5000u);
  EXPECT_GT(r.wildcard.size(), 10u);
  EXPECT_GT(r.exception.size(), 5u);
  EXPECT_EQ(r.exact.at("co.uk"), Section::Icann);
  EXPECT_EQ(r.exact.at("github.io"), Section::Private);
  EXPECT_EQ(r.wildcard.at("ck"), Section::Icann);
  EXPECT_EQ(r.exception.at("www.ck"), Section::Icann);
  EXPECT_EQ(r.exact.at("xn--55qx5d.cn"), Section::Icann);  // written in Unicode in the list
}

// Names taken as they stand and names converted give the same rules: every
// rule of the built-in list is its own conversion.
TEST(ParseRules, BuiltInListAsConverted) {
  const Rules& r = rules();
  for (const Rules::Map* map : {&r.exact, &r.wildcard, &r.exception}) {
    for (const auto& [name, section] : *map) {
      SCOPED_TRACE(name);
      EXPECT_EQ(domain_to_ascii(name), name);
    }
  }
}

// Each rule is kept as its conversion gives it, or left out when that fails.
TEST(ParseRules, NamesAtTheEdgeOfPlainAscii) {
  const std::string longest(63, 'a');
  const std::vector<std::string> names = {
      "a-b.example",   "1.example",     "A.EXAMPLE",          "-a.example",
      "a-.example",    "ab--c.example", "xn--ml-wka.example", longest + ".example",
      longest + "a.example", "\xc3\xa9t\xc3\xa9.example",
  };
  for (const auto& rule : names) {
    SCOPED_TRACE(rule);
    Rules r = parse_rules("// ===BEGIN ICANN DOMAINS===\n" + rule + "\n// ===END ICANN DOMAINS===\n");
    const std::optional<std::string> converted = domain_to_ascii(rule);
    if (converted && !converted->empty()) {
      EXPECT_EQ(r.exact.size(), 1u);
      EXPECT_TRUE(r.exact.contains(*converted));
    } else {
      EXPECT_TRUE(r.exact.empty());
    }
  }
  EXPECT_TRUE(parse_rules("// ===BEGIN ICANN DOMAINS===\nA.EXAMPLE\n// ===END ICANN DOMAINS===\n")
                  .exact.contains("a.example"));
}

TEST(ParseRules, ConcurrentReaders) {
  std::vector<std::thread> threads;
  std::vector<std::optional<std::string>> got(8);
  for (std::size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&got, i] { got[i] = registrable("a.b.example.co.uk"); });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, "example.co.uk");
}

TEST(Version, FromTheListHeader) {
  struct Case {
    const char* name;
    std::string text;
    std::pair<std::string, std::string> want;
  };
  std::string filler;
  for (int i = 0; i < 39; ++i) filler += "// line\n";
  std::vector<Case> cases = {
      {"both", "// x\n// VERSION: 2026-11-25_10-02-46_UTC\r\n//  COMMIT: no\n// COMMIT:  abc \n",
       {"2026-11-25_10-02-46_UTC", "abc"}},
      {"first of each wins", "// VERSION: a\n// VERSION: b\n// COMMIT: c\n// COMMIT: d\n",
       {"a", "c"}},
      {"none", "// ===BEGIN ICANN DOMAINS===\ncom\n", {"", ""}},
      {"empty text", "", {"", ""}},
      {"leading white space is trimmed first", "   // VERSION: v\n", {"v", ""}},
      {"line 40 counts", filler + "// VERSION: v\n", {"v", ""}},
      {"line 41 does not", filler + "// x\n// VERSION: v\n", {"", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(list_version(c.text), c.want);
  }
  EXPECT_EQ(version(), list_version(detail::kSuffixList));
}

std::array<unsigned char, 4> v4(unsigned a, unsigned b, unsigned c, unsigned d) {
  return {static_cast<unsigned char>(a), static_cast<unsigned char>(b),
          static_cast<unsigned char>(c), static_cast<unsigned char>(d)};
}

// From eight 16-bit groups.
std::array<unsigned char, 16> v6(std::array<unsigned, 8> g) {
  std::array<unsigned char, 16> out{};
  for (std::size_t i = 0; i < 8; ++i) {
    out[2 * i] = static_cast<unsigned char>(g[i] >> 8);
    out[2 * i + 1] = static_cast<unsigned char>(g[i] & 0xFF);
  }
  return out;
}

TEST(RefusedAddress, Ipv4) {
  struct Case {
    std::array<unsigned char, 4> a;
    bool want;
  };
  std::vector<Case> cases = {
      {v4(0, 0, 0, 0), true},          {v4(0, 255, 1, 1), true},
      {v4(10, 1, 2, 3), true},         {v4(100, 64, 0, 1), true},
      {v4(100, 127, 255, 255), true},  {v4(100, 128, 0, 1), false},
      {v4(100, 63, 255, 255), false},  {v4(127, 0, 0, 1), true},
      {v4(127, 9, 9, 9), true},        {v4(169, 254, 1, 1), true},
      {v4(169, 253, 1, 1), false},     {v4(172, 16, 0, 1), true},
      {v4(172, 31, 255, 255), true},   {v4(172, 32, 0, 1), false},
      {v4(172, 15, 0, 1), false},      {v4(192, 0, 0, 1), true},
      {v4(192, 0, 1, 1), true},        {v4(192, 0, 2, 1), true},
      {v4(192, 1, 0, 1), false},       {v4(192, 168, 1, 1), true},
      {v4(192, 169, 1, 1), false},     {v4(198, 18, 0, 1), true},
      {v4(198, 19, 255, 255), true},   {v4(198, 20, 0, 1), false},
      {v4(198, 51, 100, 7), true},     {v4(198, 51, 101, 7), false},
      {v4(203, 0, 113, 9), true},      {v4(203, 0, 114, 9), false},
      {v4(224, 0, 0, 1), true},        {v4(239, 255, 255, 255), true},
      {v4(240, 0, 0, 1), true},        {v4(255, 255, 255, 255), true},
      {v4(8, 8, 8, 8), false},         {v4(93, 184, 216, 34), false},
      {v4(223, 255, 255, 255), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.a[0]) << '.' << int(c.a[1]) << '.' << int(c.a[2])
                                    << '.' << int(c.a[3]));
    EXPECT_EQ(refused_address(c.a), c.want);
  }
}

TEST(RefusedAddress, Ipv6) {
  struct Case {
    const char* name;
    std::array<unsigned char, 16> a;
    bool want;
  };
  std::vector<Case> cases = {
      {"unspecified", v6({0, 0, 0, 0, 0, 0, 0, 0}), true},
      {"loopback", v6({0, 0, 0, 0, 0, 0, 0, 1}), true},
      {"IPv4-compatible", v6({0, 0, 0, 0, 0, 0, 0x0808, 0x0808}), true},
      {"mapped private", v6({0, 0, 0, 0, 0, 0xFFFF, 0x0A00, 0x0001}), true},
      {"mapped loopback", v6({0, 0, 0, 0, 0, 0xFFFF, 0x7F00, 0x0001}), true},
      {"mapped public", v6({0, 0, 0, 0, 0, 0xFFFF, 0x0808, 0x0808}), false},
      {"first 96 bits not zero", v6({0, 0, 0, 0, 1, 0, 0, 1}), false},
      {"unique local fc", v6({0xFC00, 0, 0, 0, 0, 0, 0, 1}), true},
      {"unique local fd", v6({0xFDAB, 0, 0, 0, 0, 0, 0, 1}), true},
      {"link-local", v6({0xFE80, 0, 0, 0, 0, 0, 0, 1}), true},
      {"old site-local", v6({0xFEC0, 0, 0, 0, 0, 0, 0, 1}), true},
      {"fe00 is not local", v6({0xFE00, 0, 0, 0, 0, 0, 0, 1}), false},
      {"multicast", v6({0xFF02, 0, 0, 0, 0, 0, 0, 1}), true},
      {"documentation", v6({0x2001, 0x0DB8, 0, 0, 0, 0, 0, 1}), true},
      {"next to documentation", v6({0x2001, 0x0DB9, 0, 0, 0, 0, 0, 1}), false},
      {"NAT64 well-known", v6({0x0064, 0xFF9B, 0, 0, 0, 0, 0x0A00, 1}), true},
      {"NAT64 local-use", v6({0x0064, 0xFF9B, 0x0001, 0, 0, 0, 0, 1}), true},
      {"global", v6({0x2606, 0x4700, 0, 0, 0, 0, 0, 0x1111}), false},
      {"mapped link-local", v6({0, 0, 0, 0, 0, 0xFFFF, 0xA9FE, 0xA9FE}), true},
      {"mapped shared", v6({0, 0, 0, 0, 0, 0xFFFF, 0x6440, 0x0001}), true},
      {"translated private", v6({0, 0, 0, 0, 0xFFFF, 0, 0x0A00, 0x0001}), true},
      {"translated loopback", v6({0, 0, 0, 0, 0xFFFF, 0, 0x7F00, 0x0001}), true},
      {"translated public", v6({0, 0, 0, 0, 0xFFFF, 0, 0x0808, 0x0808}), true},
      {"NAT64 of loopback", v6({0x0064, 0xFF9B, 0, 0, 0, 0, 0x7F00, 1}), true},
      {"NAT64 of link-local", v6({0x0064, 0xFF9B, 0, 0, 0, 0, 0xA9FE, 0xA9FE}), true},
      {"6to4 of private", v6({0x2002, 0x0A00, 0x0001, 0, 0, 0, 0, 1}), true},
      {"6to4 of loopback", v6({0x2002, 0x7F00, 0x0001, 0, 0, 0, 0, 1}), true},
      {"6to4 of public", v6({0x2002, 0x0808, 0x0808, 0, 0, 0, 0, 1}), false},
      {"discard", v6({0x0100, 0, 0, 0, 0, 0, 0, 1}), true},
      {"discard, last of the /64", v6({0x0100, 0, 0, 0, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}), true},
      {"dummy prefix", v6({0x0100, 0, 0, 1, 0, 0, 0, 1}), true},
      {"after the dummy prefix", v6({0x0100, 0, 0, 2, 0, 0, 0, 1}), false},
      {"Teredo", v6({0x2001, 0, 0x4136, 0xE378, 0x8000, 0x63BF, 0x3FFF, 0xFDD2}), true},
      {"benchmarking", v6({0x2001, 0x0002, 0, 0, 0, 0, 0, 1}), true},
      {"ORCHID", v6({0x2001, 0x0010, 0, 0, 0, 0, 0, 1}), true},
      {"ORCHIDv2", v6({0x2001, 0x0020, 0, 0, 0, 0, 0, 1}), true},
      {"last of the protocol assignments", v6({0x2001, 0x01FF, 0xFFFF, 0, 0, 0, 0, 1}), true},
      {"after the protocol assignments", v6({0x2001, 0x0200, 0, 0, 0, 0, 0, 1}), false},
      {"documentation 3fff", v6({0x3FFF, 0, 0, 0, 0, 0, 0, 1}), true},
      {"documentation 3fff, last", v6({0x3FFF, 0x0FFF, 0xFFFF, 0, 0, 0, 0, 1}), true},
      {"after documentation 3fff", v6({0x3FFF, 0x1000, 0, 0, 0, 0, 0, 1}), false},
      {"segment routing", v6({0x5F00, 0x0001, 0, 0, 0, 0, 0, 1}), true},
      {"unique local, last", v6({0xFDFF, 0xFFFF, 0, 0, 0, 0, 0, 1}), true},
      {"before unique local", v6({0xFBFF, 0xFFFF, 0, 0, 0, 0, 0, 1}), false},
      {"link-local, last", v6({0xFEBF, 0xFFFF, 0, 0, 0, 0, 0, 1}), true},
      {"site-local, last", v6({0xFEFF, 0xFFFF, 0, 0, 0, 0, 0, 1}), true},
      {"multicast, global scope", v6({0xFF0E, 0, 0, 0, 0, 0, 0, 1}), true},
      {"global unicast", v6({0x2A00, 0x1450, 0x4001, 0x0800, 0, 0, 0, 0x200E}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refused_address(c.a), c.want);
  }
}

// An address type of the shape Asio's has.
struct FakeV4 {
  std::array<unsigned char, 4> b;
  std::array<unsigned char, 4> to_bytes() const { return b; }
};
struct FakeV6 {
  std::array<unsigned char, 16> b;
  std::array<unsigned char, 16> to_bytes() const { return b; }
};
struct FakeAddress {
  bool v4;
  FakeV4 a;
  FakeV6 b;
  bool is_v4() const { return v4; }
  FakeV4 to_v4() const { return a; }
  FakeV6 to_v6() const { return b; }
};

TEST(RefusedAddress, EitherFamily) {
  EXPECT_TRUE(refused_address(FakeAddress{true, {v4(127, 0, 0, 1)}, {}}));
  EXPECT_FALSE(refused_address(FakeAddress{true, {v4(8, 8, 8, 8)}, {}}));
  EXPECT_TRUE(refused_address(FakeAddress{false, {}, {v6({0, 0, 0, 0, 0, 0, 0, 1})}}));
}

}  // namespace
}  // namespace orvel_domain
