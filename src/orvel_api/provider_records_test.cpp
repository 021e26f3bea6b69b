// How sign-in methods, provider kinds, discoveries and quota probe reports
// are written, read back and rendered.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_api/provider.hpp"
#include "orvel_api/read_testing.hpp"
#include "orvel_core/json/json.hpp"

namespace orvel_api::provider {
namespace {

namespace cj = orvel_core::json;
using orvel_api::testing::bare;
using orvel_api::testing::read_error;

template <class T>
std::string text_error(std::string_view in) {
  auto r = cj::from_text<T>(in);
  return r ? "(read)" : bare(r.error().text());
}

template <class T>
std::string value_error(std::string_view in) {
  auto v = cj::parse(in);
  if (!v) return "(not JSON)";
  auto r = cj::from_value<T>(*v);
  return r ? "(read)" : r.error().text();
}

TEST(SignInRecord, PasswordWithoutAdviceAlwaysWritesItsField) {
  const SignIn none = SignIn::Password{};
  EXPECT_EQ(cj::to_text(none), R"({"Password":{"app_password":null}})");
  EXPECT_EQ(cj::to_text(cj::to_value(none)), R"({"Password":{"app_password":null}})");
  for (std::string_view in : {R"({"Password":{"app_password":null}})", R"({"Password":{}})"}) {
    auto r = cj::from_text<SignIn>(in);
    ASSERT_TRUE(r) << in;
    EXPECT_EQ(*r, none);
  }
  const SignIn advised = SignIn::Password{AppPassword{"AT&T", "", false}};
  EXPECT_EQ(cj::to_text(advised),
            R"({"Password":{"app_password":{"provider":"AT&T","page":"","needs_two_factor":false}}})");
  auto back = cj::from_text<SignIn>(cj::to_text(advised));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, advised);
  EXPECT_EQ(cj::debug_text(advised),
            R"(Password { app_password: Some(AppPassword { provider: "AT&T", page: "", needs_two_factor: false }) })");
  EXPECT_EQ(cj::debug_text(none), "Password { app_password: None }");
  EXPECT_EQ(cj::debug_text(SignIn(SignIn::Google{})), "Google");
  EXPECT_EQ(cj::to_text(SignIn(SignIn::Microsoft{})), R"("Microsoft")");
}

TEST(SignInRecord, Reading) {
  struct Case {
    std::string_view in;
    std::string_view text;   // from JSON text, position left off
    std::string_view value;  // from a parsed value; empty: as from text
  };
  const std::vector<Case> cases = {
      {R"("Google")", "(read)", ""},
      {R"({"Google":null})", "(read)", ""},
      {R"({"Microsoft":null})", "(read)", ""},
      {R"({"Password":[null]})", "(read)", "invalid type: sequence, expected struct variant"},
      {R"("Password")", "invalid type: unit variant, expected struct variant", ""},
      {R"({"Google":1})", "*", ""},
      {R"("password")", "unknown variant `password`, expected one of `Google`, `Microsoft`, `Password`", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string t = text_error<SignIn>(c.in);
    if (c.text == "*") {
      EXPECT_NE(t, "(read)");
    } else {
      EXPECT_EQ(t, c.text);
    }
    const std::string v = value_error<SignIn>(c.in);
    if (c.value.empty()) {
      EXPECT_EQ(v == "(read)", t == "(read)") << v;
    } else {
      EXPECT_EQ(v, c.value);
    }
  }
  // Two keys: from a parsed value the enumeration's own refusal.
  EXPECT_EQ(value_error<SignIn>(R"({"Google":null,"Microsoft":null})"),
            "invalid value: map, expected map with a single key");
  EXPECT_NE(text_error<SignIn>(R"({"Google":null,"Microsoft":null})"), "(read)");
}

TEST(AppPasswordRecord, Reading) {
  auto r = cj::from_text<AppPassword>(R"({"page":"","x":[1,{}],"needs_two_factor":true,"provider":"P"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (AppPassword{"P", "", true}));
  EXPECT_EQ(read_error<AppPassword>(R"(["P","https://p.example",false])"), "(read)");
  EXPECT_EQ(bare(read_error<AppPassword>(R"({"provider":"P","needs_two_factor":true})")), "missing field `page`");
  EXPECT_EQ(bare(read_error<AppPassword>(R"({"page":"","needs_two_factor":true})")), "missing field `provider`");
  EXPECT_EQ(bare(read_error<AppPassword>(R"({"provider":"P","page":""})")), "missing field `needs_two_factor`");
  EXPECT_EQ(bare(read_error<AppPassword>(R"(["P",""])")),
            "invalid length 2, expected struct AppPassword with 3 elements");
  EXPECT_EQ(bare(read_error<AppPassword>(R"("P")")), R"(invalid type: string "P", expected struct AppPassword)");
}

TEST(ProviderKindRecord, NamesAndRefusals) {
  const std::vector<std::pair<ProviderKind, std::string_view>> names = {{ProviderKind::Google, "Google"},
                                                                        {ProviderKind::Microsoft, "Microsoft"},
                                                                        {ProviderKind::Imap, "Imap"},
                                                                        {ProviderKind::Unknown, "Unknown"}};
  for (const auto& [kind, name] : names) {
    EXPECT_EQ(cj::to_text(kind), "\"" + std::string(name) + "\"");
    EXPECT_EQ(cj::debug_text(kind), name);
    auto r = cj::from_text<ProviderKind>("{\"" + std::string(name) + "\":null}");
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(*r, kind);
  }
  EXPECT_EQ(bare(read_error<ProviderKind>(R"("imap")")),
            "unknown variant `imap`, expected one of `Google`, `Microsoft`, `Imap`, `Unknown`");
}

Discovery sample() {
  Discovery d;
  d.address = "ann@example.net";
  d.provider = ProviderKind::Imap;
  d.provider_name = "Example";
  d.provider_id = "example";
  d.sign_in = SignIn::Password{};
  d.imap = {{"imap.example.net", 993, Security::Implicit, UsernameForm::Address{}}};
  d.smtp = {{"smtp.example.net", 587, Security::Starttls, UsernameForm::Literal{"ann"}}};
  d.source = DiscoverySource::KnownProvider;
  d.complete = true;
  return d;
}

TEST(DiscoveryRecord, Writing) {
  Discovery plain;
  plain.address = "a@b.example";
  const std::string text = cj::to_text(plain);
  EXPECT_EQ(text,
            R"({"address":"a@b.example","provider":"Unknown","provider_name":null,"provider_id":null,)"
            R"("sign_in":"Google","imap":[],"smtp":[],"source":"Guess","complete":false,"reason":null})");

  Discovery d = sample();
  d.smtp_source = DiscoverySource::Mx;
  const std::string with = cj::to_text(d);
  EXPECT_NE(with.find(R"("source":"KnownProvider","smtp_source":"Mx","complete":true,"reason":null})"),
            std::string::npos)
      << with;
  EXPECT_NE(with.find(R"("username":{"Literal":"ann"})"), std::string::npos) << with;
  auto back = cj::from_text<Discovery>(with);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, d);
  auto from_tree = cj::from_value<Discovery>(cj::to_value(d));
  ASSERT_TRUE(from_tree);
  EXPECT_EQ(*from_tree, d);

  d.reason = Kept("notFound");
  EXPECT_EQ(cj::debug_text(d),
            R"(Discovery { address: "ann@example.net", provider: Imap, provider_name: Some("Example"), )"
            R"(provider_id: Some("example"), sign_in: Password { app_password: None }, imap: [ServerSetting { )"
            R"(host: "imap.example.net", port: 993, security: Implicit, username: Address }], smtp: [ServerSetting { )"
            R"(host: "smtp.example.net", port: 587, security: Starttls, username: Literal("ann") }], )"
            R"(source: KnownProvider, smtp_source: Some(Mx), complete: true, reason: Some("notFound") })");
}

TEST(DiscoveryRecord, Reading) {
  const std::string whole = cj::to_text(sample());
  std::string no_complete = whole;
  no_complete.erase(no_complete.find(R"(,"complete":true)"), std::string_view(R"(,"complete":true)").size());
  EXPECT_EQ(bare(read_error<Discovery>(no_complete)), "missing field `complete`");

  auto lean = cj::from_text<Discovery>(
      R"({"address":"a@b.example","provider":"Unknown","sign_in":"Google","imap":[],"smtp":[],)"
      R"("source":"Guess","complete":false})");
  ASSERT_TRUE(lean) << lean.error().text();
  EXPECT_EQ(lean->provider_name, std::nullopt);
  EXPECT_EQ(lean->provider_id, std::nullopt);
  EXPECT_EQ(lean->smtp_source, std::nullopt);
  EXPECT_EQ(lean->reason, std::nullopt);

  const std::string ten = R"(["a@b.example","Unknown",null,null,"Google",[],[],"Guess",null,false])";
  EXPECT_EQ(read_error<Discovery>(ten), "(read)");
  const std::string nine = R"(["a@b.example","Unknown",null,null,"Google",[],[],"Guess",null])";
  EXPECT_EQ(bare(read_error<Discovery>(nine)), "invalid length 9, expected struct Discovery with 11 elements");
}

TEST(DiscoveryRecord, ReasonIsKeptCut) {
  const auto with_reason = [](std::string reason_json) {
    return R"({"address":"a","provider":"Unknown","sign_in":"Google","imap":[],"smtp":[],"source":"Guess",)"
           R"("complete":false,"reason":)" +
           reason_json + "}";
  };
  const std::string long_reason(200, 'r');
  auto r = cj::from_text<Discovery>(with_reason("\"" + long_reason + "\""));
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->reason);
  EXPECT_EQ(std::string_view(*r->reason), long_reason.substr(0, 128));
  // Byte 128 falls inside a two-byte character: cut before it.
  const std::string split = std::string(127, 's') + "\xC3\xA9" + "tail";
  auto cut = cj::from_text<Discovery>(with_reason("\"" + split + "\""));
  ASSERT_TRUE(cut);
  EXPECT_EQ(std::string_view(*cut->reason), std::string(127, 's'));
  EXPECT_NE(read_error<Discovery>(with_reason("7")), "(read)");
}

TEST(ServerSettingRecord, Reading) {
  auto extra = cj::from_text<ServerSetting>(
      R"({"host":"h.example","port":65535,"security":"Starttls","username":{"Literal":""},"spare":1})");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->username, UsernameForm(UsernameForm::Literal{}));
  EXPECT_EQ(cj::to_text(*extra), R"({"host":"h.example","port":65535,"security":"Starttls","username":{"Literal":""}})");
  const auto with = [](std::string_view port, std::string_view security, std::string_view username) {
    return R"({"host":"h","port":)" + std::string(port) + R"(,"security":)" + std::string(security) +
           R"(,"username":)" + std::string(username) + "}";
  };
  EXPECT_EQ(read_error<ServerSetting>(with("0", R"("Implicit")", R"({"LocalPart":null})")), "(read)");
  for (std::string_view port : {"65536", "-1", "1.5", R"("993")"}) {
    EXPECT_NE(read_error<ServerSetting>(with(port, R"("Implicit")", R"("Address")")), "(read)") << port;
  }
  EXPECT_EQ(bare(read_error<ServerSetting>(with("1", R"("implicit")", R"("Address")"))),
            "unknown variant `implicit`, expected `Implicit` or `Starttls`");
  EXPECT_EQ(bare(read_error<ServerSetting>(with("1", R"("Implicit")", R"("Literal")"))),
            "invalid type: unit variant, expected newtype variant");
  EXPECT_NE(read_error<ServerSetting>(with("1", R"("Implicit")", R"({"Literal":3})")), "(read)");
  EXPECT_EQ(bare(read_error<ServerSetting>(R"(["h",1,"Implicit"])")),
            "invalid length 3, expected struct ServerSetting with 4 elements");
}

TEST(ProbeReportRecord, StatusPairs) {
  ProbeReport empty;
  EXPECT_EQ(cj::to_text(empty), R"({"requests":0,"units":0,"seconds":0.0,"statuses":[],"limited":null})");

  auto r = cj::from_text<ProbeReport>(R"({"requests":6,"units":30,"seconds":3,"statuses":[[429,1],[200,2],[429,3]]})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->seconds, 3.0);
  EXPECT_EQ(r->statuses.counts, (std::map<uint16_t, uint32_t>{{200, 2}, {429, 3}}));
  EXPECT_EQ(r->limited, std::nullopt);
  EXPECT_NE(cj::to_text(*r).find(R"("statuses":[[200,2],[429,3]])"), std::string::npos);
  EXPECT_EQ(cj::debug_text(*r), "ProbeReport { requests: 6, units: 30, seconds: 3.0, statuses: {200: 2, 429: 3}, "
                                "limited: None }");

  for (std::string_view statuses : {R"({"200":1})", "[[200]]", "[[200,1,2]]", "[[65536,1]]", "[[200,-1]]",
                                    "[[200,4294967296]]"}) {
    SCOPED_TRACE(statuses);
    EXPECT_NE(read_error<ProbeReport>(R"({"requests":1,"units":1,"seconds":1,"statuses":)" + std::string(statuses) +
                                      "}"),
              "(read)");
  }
  EXPECT_EQ(bare(read_error<ProbeReport>("[1,1,1.5,[]]")),
            "invalid length 4, expected struct ProbeReport with 5 elements");
}

TEST(ProbeReportRecord, Limit) {
  ProbeReport report;
  report.limited = ProbeLimit{1.5, 429, "rateLimitExceeded", 0, 250, 5};
  const std::string text = cj::to_text(report);
  EXPECT_NE(text.find(R"("limited":{"at_seconds":1.5,"status":429,"reason":"rateLimitExceeded","step_rate":0,)"
                      R"("units_last_minute":250,"units_last_second":5})"),
            std::string::npos)
      << text;
  auto back = cj::from_text<ProbeReport>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, report);
  EXPECT_EQ(bare(read_error<ProbeLimit>(R"({"status":429})")), "missing field `at_seconds`");
  EXPECT_EQ(bare(read_error<ProbeLimit>("[1,429]")), "invalid length 2, expected struct ProbeLimit with 6 elements");
}

}  // namespace
}  // namespace orvel_api::provider
