#include "orvel_source/domain.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_core/json/json.hpp"
#include "orvel_source/headers.hpp"
#include "orvel_text/ascii.hpp"
#include "orvel_text/space.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_source::domain {
namespace {

using orvel_core::json::debug_text;
using Words = std::vector<std::string>;
using Views = std::vector<std::string_view>;

std::string show(const std::optional<AuthResults>& parsed) {
  return parsed ? debug_text(*parsed) : "none";
}

std::string show(const std::optional<std::string>& domain) {
  return domain ? *domain : "none";
}

const Trust kOurServer = [](std::string_view id) { return id == "mx.example.net"; };

TEST(Domain, Parse) {
  struct Case {
    const char* name;
    std::string value;
    std::optional<AuthResults> want;
  };
  const std::string kTooLate = [] {
    std::string v = "mx;";
    for (int i = 0; i < 10; ++i) v += ";";  // ten empty segments, then 22 results
    for (int i = 0; i < 22; ++i) v += " r" + std::to_string(i) + "=pass;";
    return v + " late=pass";
  }();
  const std::vector<Case> cases = {
      {"identifier only", "mx.example.net", AuthResults{"mx.example.net", {}}},
      {"identifier with a version", "mx.example.net 1", AuthResults{"mx.example.net", {}}},
      {"identifier lower-cased, properties keep case",
       "MX.Example.NET; DKIM=Pass header.D=Example.ORG",
       AuthResults{"mx.example.net", {Words{"DKIM=Pass", "header.D=Example.ORG"}}}},
      {"starts with a semicolon", "; dkim=pass", std::nullopt},
      {"all white space", " \t  ", std::nullopt},
      {"empty", "", std::nullopt},
      {"only a comment before the semicolon", "(mx.example.net); spf=pass", std::nullopt},
      {"several results, empty segments dropped",
       "mx; dkim=pass header.d=a.org;; spf=fail smtp.mailfrom=b@c.org ;",
       AuthResults{
           "mx",
           {Words{"dkim=pass", "header.d=a.org"}, Words{"spf=fail", "smtp.mailfrom=b@c.org"}}}},
      {"comment holding a semicolon and a quote cuts nothing",
       "mx (comment; with \"a quote) ; spf=pass", AuthResults{"mx", {Words{"spf=pass"}}}},
      {"comment between outcome and property",
       "mx; dkim=pass (2048-bit key; good signature) header.d=example.org",
       AuthResults{"mx", {Words{"dkim=pass", "header.d=example.org"}}}},
      {"nested comments", "mx; dkim=pass (a (b; c) d) header.d=x.org (e",
       AuthResults{"mx", {Words{"dkim=pass", "header.d=x.org"}}}},
      {"parenthesis inside quotes is text", "mx; x=pass \"a(b\" c",
       AuthResults{"mx", {Words{"x=pass", "a(b", "c"}}}},
      {"closing parenthesis without a comment is kept", "mx; x=pass a)b",
       AuthResults{"mx", {Words{"x=pass", "a)b"}}}},
      {"quotes stripped at both ends only", "mx; x=pass \"\"a\"b\"\" header.from=\"c@d.org\"",
       AuthResults{"mx", {Words{"x=pass", "a\"b", "header.from=\"c@d.org"}}}},
      {"a semicolon inside quotes still cuts", "mx; a=\"x;y\"",
       AuthResults{"mx", {Words{"a=\"x"}, Words{"y"}}}},
      {"a word of quotes alone", "mx; \"\"", AuthResults{"mx", {Words{""}}}},
      {"control characters split words",
       "mx;\tdkim=pass\x01header.d=a.org\x7f"
       "b\xc2\x80"
       "c",
       AuthResults{"mx", {Words{"dkim=pass", "header.d=a.org", "b", "c"}}}},
      {"Unicode white space splits words",
       "mx;a=pass\xc2\xa0"
       "b\xe3\x80\x80"
       "c",
       AuthResults{"mx", {Words{"a=pass", "b", "c"}}}},
      {"a byte that is not UTF-8", "mx; a=\xff", AuthResults{"mx", {Words{"a=\xEF\xBF\xBD"}}}},
      {"32 segments at most, empty ones counted", kTooLate,
       [] {
         AuthResults r{"mx", {}};
         for (int i = 0; i < 22; ++i) r.results.push_back(Words{"r" + std::to_string(i) + "=pass"});
         return r;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show(parse(c.value)), show(c.want));
  }
}

TEST(Domain, ParseReadsAtMost8192Characters) {
  // Characters, not bytes: a two-byte letter counts once.
  const std::string head = "mx; a=pass x=";
  const std::string accents = [&] {
    std::string s;
    for (std::size_t i = 0; i < kReadChars - head.size() - 1; ++i) s += "\xc3\xa9";
    return s;
  }();
  const auto parsed = parse(head + accents + "Z" + "tail b=pass");
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->results.size(), 1u);
  ASSERT_EQ(parsed->results[0].size(), 2u);
  EXPECT_EQ(parsed->results[0][1], "x=" + accents + "Z");

  // More than 32 results kept nowhere.
  std::string many = "mx";
  for (int i = 0; i < 40; ++i) many += "; r" + std::to_string(i) + "=pass";
  const auto cut = parse(many);
  ASSERT_TRUE(cut);
  ASSERT_EQ(cut->results.size(), kMaxResults);
  EXPECT_EQ(cut->results.back(), Words{"r31=pass"});
}

TEST(Domain, Registrable) {
  struct Case {
    const char* host;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"Mail.Example.CO.UK.", "example.co.uk"},
      {"example.org", "example.org"},
      {"co.uk", std::nullopt},
      {"192.0.2.1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(show(registrable(c.host)), show(c.want));
  }
}

TEST(Domain, Authenticated) {
  struct Case {
    const char* name;
    Views results;
    std::string sender;
    std::optional<std::string> want;
  };
  const std::string ann = "Ann <ann@example.org>";
  const std::vector<Case> cases = {
      {"no field", {}, ann, std::nullopt},
      {"dmarc pass", {"mx.example.net; dmarc=pass header.from=example.org"}, ann, "example.org"},
      {"untrusted service",
       {"mx.example.com; dmarc=pass header.from=example.org"},
       ann,
       std::nullopt},
      {"first field does not parse",
       {"; dmarc=pass header.from=example.org",
        "mx.example.net; dmarc=pass header.from=example.org"},
       ann,
       std::nullopt},
      {"only a lower field passes",
       {"mx.example.net; dmarc=fail header.from=example.org",
        "mx.example.net; dmarc=pass header.from=example.org"},
       ann,
       std::nullopt},
      {"sender's subdomain and identity's subdomain",
       {"mx.example.net; dkim=pass header.d=news.example.org"},
       "ann@mail.example.org",
       "example.org"},
      {"dmarc of another domain leaves dkim to answer",
       {"mx.example.net; dmarc=pass header.from=other.com; dkim=pass header.d=example.org"},
       ann,
       "example.org"},
      {"dkim with a version counts",
       {"mx.example.net; dkim/1=pass header.d=example.org"},
       ann,
       "example.org"},
      {"method, outcome and property in capitals",
       {"mx.example.net; DKIM=PASS HEADER.D=example.org"},
       ann,
       "example.org"},
      {"longer outcome", {"mx.example.net; dkim=passed header.d=example.org"}, ann, std::nullopt},
      {"outcome ending in pass",
       {"mx.example.net; dkim=nopass header.d=example.org"},
       ann,
       std::nullopt},
      {"failed outcome", {"mx.example.net; dmarc=fail header.from=example.org"}, ann, std::nullopt},
      {"first word without an outcome",
       {"mx.example.net; dkim header.d=example.org"},
       ann,
       std::nullopt},
      {"header.i without an at sign",
       {"mx.example.net; dkim=pass header.i=mail.example.org"},
       ann,
       "example.org"},
      {"header.i with an at sign",
       {"mx.example.net; dkim=pass header.i=@Example.ORG"},
       ann,
       "example.org"},
      {"header.d decides over header.i",
       {"mx.example.net; dkim=pass header.d=other.com header.i=@example.org"},
       ann,
       std::nullopt},
      {"empty header.d",
       {"mx.example.net; dkim=pass header.d= header.i=@example.org"},
       ann,
       std::nullopt},
      {"spf mail from",
       {"mx.example.net; spf=pass smtp.mailfrom=bounce@example.org"},
       ann,
       "example.org"},
      {"spf without mail from",
       {"mx.example.net; spf=pass header.from=example.org"},
       ann,
       std::nullopt},
      {"dmarc reads header.from only",
       {"mx.example.net; dmarc=pass header.d=example.org"},
       ann,
       std::nullopt},
      {"other methods do not count",
       {"mx.example.net; arc=pass header.from=example.org"},
       ann,
       std::nullopt},
      {"a later pass of the same method still fills",
       {"mx.example.net; dkim=pass header.d=other.com; dkim=pass header.d=example.org"},
       ann,
       "example.org"},
      {"comment inside the result",
       {"mx.example.net; dkim=pass (good) header.d=example.org"},
       ann,
       "example.org"},
      {"sender in angle brackets",
       {"mx.example.net; spf=pass smtp.mailfrom=example.org"},
       "<ann@example.org>>",
       "example.org"},
      {"sender without an at sign",
       {"mx.example.net; spf=pass smtp.mailfrom=example.org"},
       "example.org",
       std::nullopt},
      {"last at sign of the sender",
       {"mx.example.net; spf=pass smtp.mailfrom=example.org"},
       "\"a@other.com\" <ann@example.org>",
       "example.org"},
      {"sender at an address",
       {"mx.example.net; spf=pass smtp.mailfrom=192.0.2.1"},
       "ann@192.0.2.1",
       std::nullopt},
      {"sender at a public suffix",
       {"mx.example.net; spf=pass smtp.mailfrom=co.uk"},
       "ann@co.uk",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show(authenticated(c.results, c.sender, kOurServer)), show(c.want));
  }
}

TEST(Domain, UntrustedWithoutATest) {
  const Views results = {"mx.example.net; dmarc=pass header.from=example.org"};
  const std::string_view sig = "d=example.org; h=List-Unsubscribe:List-Unsubscribe-Post; b=x";
  EXPECT_EQ(authenticated(results, "ann@example.org", Trust{}), std::nullopt);
  const Views dkim_pass = {"mx.example.net; dkim=pass header.d=example.org"};
  EXPECT_EQ(one_click_signed(Views{sig}, dkim_pass, Trust{}), std::nullopt);
  EXPECT_EQ(one_click_signed(Views{sig}, dkim_pass, kOurServer), "example.org");
}

TEST(Domain, OneClickSigned) {
  struct Case {
    const char* name;
    Views signatures;
    Views results;
    std::optional<std::string> want;
  };
  const std::string_view sig =
      "v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org; s=s1;"
      " h=From:To:Subject:List-Unsubscribe:List-Unsubscribe-Post; bh=Yz0=;"
      " b=AbCd EfGh IjKl";
  const std::string_view pass = "mx.example.net; dkim=pass header.d=example.org header.b=AbCdEf";
  const std::vector<Case> cases = {
      {"signed", {sig}, {pass}, "example.org"},
      {"no field", {sig}, {}, std::nullopt},
      {"no signature", {}, {pass}, std::nullopt},
      {"untrusted service", {sig}, {"mx.other.org; dkim=pass header.d=example.org"}, std::nullopt},
      {"first field does not parse", {sig}, {"", pass}, std::nullopt},
      {"only a lower field passes",
       {sig},
       {"mx.example.net; dkim=fail header.d=example.org", pass},
       std::nullopt},
      {"without header.b any signature of the domain",
       {"d=example.org; h=list-unsubscribe:list-unsubscribe-post"},
       {"mx.example.net; dkim=pass header.d=example.org"},
       "example.org"},
      {"unsubscribe without post",
       {"d=example.org; h=From:List-Unsubscribe; b=AbCdEf"},
       {pass},
       std::nullopt},
      {"names in capitals with spaces around the colons",
       {"d=example.org; h = From : LIST-UNSUBSCRIBE-POST :List-Unsubscribe ; b=AbCdEf"},
       {pass},
       "example.org"},
      {"folded signature reads whole",
       {"d=example.org; h=From:List-\t Unsubscribe:List-Unsubscribe- Post; b=Ab CdEf"},
       {pass},
       "example.org"},
      {"only the first h tag",
       {"d=example.org; h=From; h=List-Unsubscribe:List-Unsubscribe-Post"},
       {"mx.example.net; dkim=pass header.d=example.org"},
       std::nullopt},
      {"signature b shorter than header.b",
       {"d=example.org; h=List-Unsubscribe:List-Unsubscribe-Post; b=AbCd"},
       {pass},
       std::nullopt},
      {"b compared with case",
       {sig},
       {"mx.example.net; dkim=pass header.d=example.org header.b=abcd"},
       std::nullopt},
      {"header.b given, signature without b",
       {"d=example.org; h=List-Unsubscribe:List-Unsubscribe-Post"},
       {pass},
       std::nullopt},
      {"a quoted header.b keeps its opening quote",
       {sig},
       {"mx.example.net; dkim=pass header.d=example.org header.b=\"AbCd\""},
       std::nullopt},
      {"only the first b tag",
       {"d=example.org; b=zz; b=AbCdEf; h=List-Unsubscribe:List-Unsubscribe-Post"},
       {pass},
       std::nullopt},
      {"dkim with a version does not count",
       {sig},
       {"mx.example.net; dkim/1=pass header.d=example.org"},
       std::nullopt},
      {"method and outcome in capitals",
       {sig},
       {"mx.example.net; DKIM=PASS Header.D=example.org"},
       "example.org"},
      {"longer outcome",
       {sig},
       {"mx.example.net; dkim=passing header.d=example.org"},
       std::nullopt},
      {"trailing dots on both sides",
       {"d=Example.ORG..; h=List-Unsubscribe:List-Unsubscribe-Post"},
       {"mx.example.net; dkim=pass header.d=example.org."},
       "example.org"},
      {"header.i after its last at sign",
       {sig},
       {"mx.example.net; dkim=pass header.i=\"news@Example.org\""},
       "example.org"},
      {"header.i without an at sign",
       {sig},
       {"mx.example.net; dkim=pass header.i=example.org"},
       "example.org"},
      {"header.d decides over header.i",
       {sig},
       {"mx.example.net; dkim=pass header.d=other.org header.i=@example.org"},
       std::nullopt},
      {"neither header.d nor header.i",
       {sig},
       {"mx.example.net; dkim=pass header.s=s1"},
       std::nullopt},
      {"signing domain only dots",
       {"d=.; h=List-Unsubscribe:List-Unsubscribe-Post"},
       {"mx.example.net; dkim=pass header.d=.."},
       std::nullopt},
      {"d of another domain",
       {sig},
       {"mx.example.net; dkim=pass header.d=sub.example.org"},
       std::nullopt},
      {"only the first d tag",
       {"d=other.org; d=example.org; h=List-Unsubscribe:List-Unsubscribe-Post"},
       {"mx.example.net; dkim=pass header.d=example.org"},
       std::nullopt},
      {"a later result and signature",
       {"d=esp.net; h=From", sig},
       {"mx.example.net; dkim=pass header.d=esp.net; spf=pass; dkim=pass header.d=example.org"},
       "example.org"},
      {"comment between outcome and property",
       {sig},
       {"mx.example.net; dkim=pass (2048-bit key) header.d=example.org"},
       "example.org"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show(one_click_signed(c.signatures, c.results, kOurServer)), show(c.want));
  }
}

// From a raw header as a provider reads it, with a trust test of the kind an
// IMAP account uses: the stamping service is under the server's own domain.
TEST(Domain, FromAHeader) {
  const std::string raw =
      "Authentication-Results: mx2.Example.NET;\r\n"
      "\tdkim=pass (2048-bit key; unprotected) header.d=shop.example.org "
      "header.i=@shop.example.org\r\n"
      "\theader.b=QmFzZTY0;\r\n"
      "\tspf=pass (sender SPF authorized) smtp.mailfrom=bounce@mailer.example.com;\r\n"
      "\tdmarc=pass (p=none dis=none) header.from=shop.example.org\r\n"
      "Authentication-Results: mx.sender.example; dmarc=pass header.from=evil.example\r\n"
      "DKIM-Signature: v=1; a=rsa-sha256; d=shop.example.org; s=k1;\r\n"
      "\th=From:Subject:List-Unsubscribe:\r\n"
      "\t List-Unsubscribe-Post; bh=AAAA;\r\n"
      "\tb=QmFz\r\n"
      "\t ZTY0bW9yZQ==\r\n"
      "From: Shop <news@shop.example.org>\r\n"
      "\r\n";
  std::vector<std::string_view> results;
  std::vector<std::string_view> signatures;
  std::string_view from;
  const HeaderFields fields = header_fields(raw);
  for (const auto& [name, value] : fields) {
    if (orvel_text::ascii_iequals(name, "Authentication-Results")) results.push_back(value);
    if (orvel_text::ascii_iequals(name, "DKIM-Signature")) signatures.push_back(value);
    if (orvel_text::ascii_iequals(name, "From")) from = value;
  }
  const std::optional<std::string> server = registrable("imap.example.net");
  const Trust ours = [&](std::string_view id) {
    const auto d = registrable(id);
    return d && d == server;
  };
  EXPECT_EQ(show(authenticated(results, from, ours)), "example.org");
  EXPECT_EQ(show(one_click_signed(signatures, results, ours)), "shop.example.org");

  // The sender's own field is never read, trusted or not.
  const std::vector<std::string_view> theirs(results.rbegin(), results.rend());
  EXPECT_EQ(show(authenticated(theirs, "x@evil.example", ours)), "none");
  const Trust anyone = [](std::string_view) { return true; };
  EXPECT_EQ(show(authenticated(results, "x@evil.example", anyone)), "none");
}

}  // namespace
}  // namespace orvel_source::domain
