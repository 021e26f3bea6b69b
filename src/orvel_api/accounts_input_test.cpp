// The account inputs: their fields, forms and refusals, read alike from JSON
// text, JSON bytes and a parsed value; and which of them keep a command to the
// person's own app.

#include "orvel_api/accounts_input.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_api/read_testing.hpp"
#include "orvel_core/json/json.hpp"

namespace orvel_api::accounts {
namespace {

namespace cj = orvel_core::json;
using orvel_core::SecretText;
using provider::Tls;

using orvel_api::testing::bare;
using orvel_api::testing::outcome;
using orvel_api::testing::text_outcome;

// As the shared form, but a text that is not JSON says so.

template <class T>
std::string value_outcome(std::string_view in) {
  auto v = cj::parse(in);
  if (!v) return "(not JSON) " + v.error().text();
  return outcome(cj::from_value<T>(*v));
}

// Reads `in` from text, bytes and a parsed value, expecting the same record.
template <class T>
T read_all(std::string_view in) {
  auto t = cj::from_text<T>(in);
  EXPECT_TRUE(t) << in << ": " << t.error().text();
  if (!t) return T{};
  auto b = cj::from_bytes<T>(in);
  EXPECT_TRUE(b) << b.error().text();
  if (b) {
    EXPECT_EQ(*b, *t);
  }
  auto p = cj::parse(in);
  EXPECT_TRUE(p);
  if (p) {
    auto v = cj::from_value<T>(*p);
    EXPECT_TRUE(v) << v.error().text();
    if (v) {
      EXPECT_EQ(*v, *t);
    }
  }
  return std::move(*t);
}

constexpr std::string_view kImap =
    R"({"name":"Work","host":"imap.example.com","user":"ann","port":993,"tls":"Implicit","password":"pw",)"
    R"("fixture_secret_file":false})";

ImapInput work_imap() {
  ImapInput in;
  in.name = "Work";
  in.host = "imap.example.com";
  in.user = "ann";
  in.port = 993;
  in.tls = Tls::Implicit;
  in.password = SecretText("pw");
  return in;
}

// kImap with `extra` spliced in before its closing brace.
std::string imap_with(std::string_view extra) {
  std::string s(kImap);
  s.insert(s.size() - 1, extra);
  return s;
}

TEST(ImapInput, FieldsHoldTheirValues) {
  struct Case {
    std::string in;
    ImapInput want;
  };
  ImapInput full = work_imap();
  full.tls = Tls::Starttls;
  full.port = 143;
  full.test_ca = "/tmp/ca.pem";
  full.fixture_secret_file = true;
  full.smtp = SmtpServer{"smtp.example.com", 587, Tls::Starttls, true};
  full.receive_only = true;
  ImapInput with_smtp = work_imap();
  with_smtp.smtp = SmtpServer{"smtp.example.com", 465, Tls::Implicit, false};
  ImapInput edge = work_imap();
  edge.port = 65535;
  edge.tls = Tls::Implicit;
  const std::vector<Case> cases = {
      // The seven required keys alone.
      {std::string(kImap), work_imap()},
      {imap_with(R"(,"test_ca":null,"smtp":null)"), work_imap()},
      {imap_with(R"(,"identity":{"name":"n"},"Password":7)"), work_imap()},
      {R"({"fixture_secret_file":true,"receive_only":true,"smtp":{"host":"smtp.example.com","port":587,)"
       R"("tls":"Starttls","chosen":true},"test_ca":"/tmp/ca.pem","password":"pw","tls":{"Starttls":null},)"
       R"("port":143,"user":"ann","host":"imap.example.com","name":"Work"})",
       full},
      {imap_with(R"(,"smtp":{"host":"smtp.example.com","port":465,"tls":"Implicit"})"), with_smtp},
      {imap_with(R"(,"smtp":["smtp.example.com",465,"Implicit"])"), with_smtp},
      {imap_with(R"(,"port":65535)").replace(std::string(kImap).find("\"port\":993,"), 11, ""), edge},
      {imap_with(R"(,"tls":{"Implicit":null})").replace(std::string(kImap).find("\"tls\":\"Implicit\","), 17, ""),
       work_imap()},
      // The array form: eight elements, then the two that may be left off.
      {R"(["Work","imap.example.com","ann",993,"Implicit","pw",null,false])", work_imap()},
      {R"(["Work","imap.example.com","ann",143,"Starttls","pw","/tmp/ca.pem",true,)"
       R"(["smtp.example.com",587,"Starttls",true],true])",
       full},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(read_all<ImapInput>(c.in), c.want);
  }
}

TEST(ImapInput, RefusalsNameWhatIsWrong) {
  struct Case {
    std::string in;
    std::string_view text;   // without the position
    std::string_view value;  // empty: as from text
  };
  auto without = [](std::string_view key) {
    std::string s(kImap);
    size_t at = s.find("\"" + std::string(key) + "\":");
    size_t end = s.find_first_of(",}", at);
    if (s[end] == ',') ++end;
    s.erase(at, end - at);
    if (s[s.size() - 2] == ',') s.erase(s.size() - 2, 1);
    return s;
  };
  auto port = [](std::string_view p) {
    std::string s(kImap);
    s.replace(s.find("993"), 3, p);
    return s;
  };
  auto tls = [](std::string_view t) {
    std::string s(kImap);
    s.replace(s.find("\"Implicit\""), 10, t);
    return s;
  };
  const std::vector<Case> cases = {
      {without("fixture_secret_file"), "missing field `fixture_secret_file`", ""},
      {without("password"), "missing field `password`", ""},
      {R"({"port":1})", "missing field `name`", ""},
      {port("65536"), "invalid value: integer `65536`, expected u16", ""},
      {port("-1"), "invalid value: integer `-1`, expected u16", ""},
      {port("993.5"), "invalid type: floating point `993.5`, expected u16", ""},
      {port("\"993\""), R"(invalid type: string "993", expected u16)", ""},
      {tls("\"starttls\""), "unknown variant `starttls`, expected `Implicit` or `Starttls`", ""},
      {tls("\"TLS\""), "unknown variant `TLS`, expected `Implicit` or `Starttls`", ""},
      {tls(R"({"Implicit":true})"), "invalid type: boolean `true`, expected unit", ""},
      {imap_with(R"(,"password":null)").replace(std::string(kImap).find("\"password\":\"pw\","), 16, ""),
       "invalid type: null, expected a string", ""},
      {imap_with(R"(,"fixture_secret_file":null)")
           .replace(std::string(kImap).find(",\"fixture_secret_file\":false"), 28, ""),
       "invalid type: null, expected a boolean", ""},
      {imap_with(R"(,"receive_only":"yes")"), R"(invalid type: string "yes", expected a boolean)", ""},
      {imap_with(R"(,"test_ca":7)"), "invalid type: integer `7`, expected a string", ""},
      {imap_with(R"(,"smtp":{"host":"h","port":25,"tls":"Implicit","chosen":null})"),
       "invalid type: null, expected a boolean", ""},
      {imap_with(R"(,"smtp":{"host":"h","tls":"Implicit"})"), "missing field `port`", ""},
      {imap_with(R"(,"smtp":"h")"), R"(invalid type: string "h", expected struct SmtpServer)", ""},
      {imap_with(R"(,"smtp":["h",25])"), "invalid length 2, expected struct SmtpServer with 4 elements", ""},
      {imap_with(R"(,"smtp":["h",25,"Implicit",true,1])"), "trailing characters",
       "invalid length 5, expected fewer elements in array"},
      {"5", "invalid type: integer `5`, expected struct ImapInput", ""},
      {R"("Work")", R"(invalid type: string "Work", expected struct ImapInput)", ""},
      {R"(["Work","imap.example.com","ann",993,"Implicit","pw",false])",
       "invalid type: boolean `false`, expected a string", ""},
      {R"(["Work","imap.example.com","ann",993,"Implicit","pw",null])",
       "invalid length 7, expected struct ImapInput with 10 elements", ""},
      {R"(["Work","imap.example.com","ann",993,"Implicit","pw",null,false,null,false,1])", "trailing characters",
       "invalid length 11, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string t = text_outcome<ImapInput>(c.in);
    EXPECT_EQ(bare(t), c.text);
    EXPECT_NE(t.find(" at line 1 column "), std::string::npos) << t;
    EXPECT_EQ(value_outcome<ImapInput>(c.in), c.value.empty() ? c.text : c.value);
  }
}

TEST(ImapInput, APasswordGivenTwiceIsRefusedFromText) {
  const std::string in = imap_with(R"(,"password":"second")");
  EXPECT_EQ(bare(text_outcome<ImapInput>(in)), "duplicate field `password`");
}

TEST(ImapInput, TheOutgoingServerIsASuggestionUnlessChosen) {
  struct Case {
    std::string_view in;
    SmtpServer want;
  };
  const std::vector<Case> cases = {
      {R"({"host":"smtp.example.com","port":587,"tls":"Starttls"})",
       {"smtp.example.com", 587, Tls::Starttls, false}},
      {R"(["smtp.example.com",587,"Starttls"])", {"smtp.example.com", 587, Tls::Starttls, false}},
      {R"(["smtp.example.com",0,"Implicit",true])", {"smtp.example.com", 0, Tls::Implicit, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(read_all<SmtpServer>(c.in), c.want);
  }
}

constexpr std::string_view kMicrosoft = R"({"name":"Home","client":"BuiltIn","paste":false})";

TEST(MicrosoftInput, FieldsHoldTheirValues) {
  struct Case {
    std::string_view in;
    MicrosoftInput want;
  };
  const MicrosoftInput plain{"Home", MicrosoftClient::BuiltIn{}, false, std::nullopt, std::nullopt, std::nullopt,
                             std::nullopt};
  const MicrosoftClient own = MicrosoftClient::Own{"6731de76-14a6-49ae-97bc-6eba6914391e", "common"};
  const std::vector<Case> cases = {
      {kMicrosoft, plain},
      {R"({"name":"Home","client":{"BuiltIn":null},"paste":false,"authority":null,"imap":null,"smtp":null,)"
       R"("test_ca":null})",
       plain},
      {R"(["Home","BuiltIn",false,null,null,null,null])", plain},
      {R"({"paste":true,"client":{"Own":{"tenant":"common","app":"6731de76-14a6-49ae-97bc-6eba6914391e",)"
       R"("note":1}},"name":"Home","authority":"http://127.0.0.1:9000","imap":["127.0.0.1",1993],)"
       R"("smtp":["127.0.0.1",0],"test_ca":"/tmp/ca.pem","extra":[true]})",
       {"Home", own, true, "http://127.0.0.1:9000", HostPort{"127.0.0.1", 1993}, HostPort{"127.0.0.1", 0},
        "/tmp/ca.pem"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(read_all<MicrosoftInput>(c.in), c.want);
  }
  // The array form of the person's own registration, from text only.
  auto t = cj::from_text<MicrosoftInput>(R"({"name":"Home","client":{"Own":["a","t"]},"paste":false})");
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->client, MicrosoftClient(MicrosoftClient::Own{"a", "t"}));
}

TEST(MicrosoftInput, RefusalsNameWhatIsWrong) {
  struct Case {
    std::string_view in;
    std::string_view text;   // without the position
    std::string_view value;  // empty: as from text
  };
  const std::vector<Case> cases = {
      {R"({"name":"Home","client":"BuiltIn"})", "missing field `paste`", ""},
      {R"({"name":"Home"})", "missing field `client`", ""},
      {R"({"name":"Home","client":{"BuiltIn":1},"paste":false})", "invalid type: integer `1`, expected unit", ""},
      {R"({"name":"Home","client":{},"paste":false})", "expected value",
       "invalid value: map, expected map with a single key"},
      {R"({"name":"Home","client":{"BuiltIn":null,"Own":{"app":"a","tenant":"t"}},"paste":false})",
       "expected value", "invalid value: map, expected map with a single key"},
      {R"({"name":"Home","client":"builtin","paste":false})",
       "unknown variant `builtin`, expected `BuiltIn` or `Own`", ""},
      {R"({"name":"Home","client":"Own","paste":false})", "invalid type: unit variant, expected struct variant", ""},
      {R"({"name":"Home","client":{"Own":5},"paste":false})",
       "invalid type: integer `5`, expected struct variant MicrosoftClient::Own",
       "invalid type: integer `5`, expected struct variant"},
      {R"({"name":"Home","client":{"Own":["a"]},"paste":false})",
       "invalid length 1, expected struct variant MicrosoftClient::Own with 2 elements",
       "invalid type: sequence, expected struct variant"},
      {R"({"name":"Home","client":{"Own":{"app":"a"}},"paste":false})", "missing field `tenant`", ""},
      {R"({"name":"Home","client":"BuiltIn","paste":false,"imap":{"host":"h","port":1}})",
       "invalid type: map, expected a tuple of size 2", ""},
      {R"({"name":"Home","client":"BuiltIn","paste":false,"imap":["h",1,2]})", "trailing characters",
       "invalid length 3, expected fewer elements in array"},
      {R"({"name":"Home","client":"BuiltIn","paste":false,"smtp":["h",65536]})",
       "invalid value: integer `65536`, expected u16", ""},
      {R"(["Home","BuiltIn",false,null,null,null])", "invalid length 6, expected struct MicrosoftInput with 7 elements",
       ""},
      {"null", "invalid type: null, expected struct MicrosoftInput", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(bare(text_outcome<MicrosoftInput>(c.in)), c.text);
    EXPECT_EQ(value_outcome<MicrosoftInput>(c.in), c.value.empty() ? c.text : c.value);
  }
}

TEST(MicrosoftInput, ACopySharesNoText) {
  const MicrosoftInput a{"Home", MicrosoftClient::Own{"app-id", "tenant"}, true, "http://127.0.0.1:1",
                         HostPort{"127.0.0.1", 1993}, std::nullopt, "/tmp/ca.pem"};
  const MicrosoftInput b = a;
  EXPECT_EQ(b, a);
  EXPECT_NE(b.name.data(), a.name.data());
  EXPECT_NE(std::get<MicrosoftClient::Own>(b.client.v).app.data(), std::get<MicrosoftClient::Own>(a.client.v).app.data());
  EXPECT_EQ(b.smtp, std::nullopt);
}

std::string wrap(std::string_view kind, std::string_view payload) {
  return "{\"" + std::string(kind) + "\":" + std::string(payload) + "}";
}

TEST(AccountInput, EachKindReadsItsPayload) {
  struct Case {
    std::string in;
    AccountInput want;
  };
  const MailIdentity ann{"Ann", "ann@example.com"};
  const std::string identity = R"({"name":"Ann","address":"ann@example.com"})";
  const std::vector<Case> cases = {
      {wrap("Imap", kImap), AccountInput::Imap{work_imap()}},
      {wrap("Imap", R"(["Work","imap.example.com","ann",993,"Implicit","pw",null,false])"),
       AccountInput::Imap{work_imap()}},
      {wrap("ImapWithIdentity", R"({"identity":)" + identity + R"(,"connection":)" + std::string(kImap) +
                                    R"(,"later":{"x":[1]}})"),
       AccountInput::ImapWithIdentity{work_imap(), ann}},
      {wrap("Google", R"({"name":"Mine","oauth_config":"builtin:google","paste":false})"),
       AccountInput::Google{{"Mine", "builtin:google", std::nullopt, false}}},
      {wrap("Google", R"({"name":"Mine","oauth_config":"client:c1","api_base":null,"paste":true,"x":1})"),
       AccountInput::Google{{"Mine", "client:c1", std::nullopt, true}}},
      {wrap("Google", R"(["Mine","/home/ann/client.json","http://127.0.0.1:8080",false])"),
       AccountInput::Google{{"Mine", "/home/ann/client.json", "http://127.0.0.1:8080", false}}},
      {wrap("GoogleClient", R"(["Mine","builtin:google",null,true])"),
       AccountInput::GoogleClient{{"Mine", "builtin:google", std::nullopt, true}}},
      {wrap("GoogleClient", R"({"name":"Mine","client":"c1","paste":false,"note":"x"})"),
       AccountInput::GoogleClient{{"Mine", "c1", std::nullopt, false}}},
      {wrap("Microsoft", kMicrosoft),
       AccountInput::Microsoft{{"Home", MicrosoftClient::BuiltIn{}, false, std::nullopt, std::nullopt,
                                std::nullopt, std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(read_all<AccountInput>(c.in), c.want);
  }
  // The identity variant's array form, from text only.
  const std::string arr = wrap("ImapWithIdentity", "[" + std::string(kImap) + "," + identity + "]");
  auto t = cj::from_text<AccountInput>(arr);
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(*t, AccountInput(AccountInput::ImapWithIdentity{work_imap(), ann}));
  EXPECT_EQ(value_outcome<AccountInput>(arr), "invalid type: sequence, expected struct variant");
}

TEST(AccountInput, RefusalsNameWhatIsWrong) {
  struct Case {
    std::string in;
    std::string_view text;   // without the position
    std::string_view value;  // empty: as from text
  };
  const std::vector<Case> cases = {
      {R"("Google")", "invalid type: unit variant, expected newtype variant", ""},
      {R"("Imap")", "invalid type: unit variant, expected newtype variant", ""},
      {R"("ImapWithIdentity")", "invalid type: unit variant, expected struct variant", ""},
      {wrap("imap", kImap),
       "unknown variant `imap`, expected one of `Imap`, `ImapWithIdentity`, `Google`, `GoogleClient`, `Microsoft`",
       ""},
      {"{}", "expected value", "invalid value: map, expected map with a single key"},
      {R"({"Imap":null,"Google":null})", "invalid type: null, expected struct ImapInput",
       "invalid value: map, expected map with a single key"},
      {"[]", "expected value", "invalid type: sequence, expected string or map"},
      {"5", "expected value", "invalid type: integer `5`, expected string or map"},
      {wrap("Google", R"({"name":"Mine","oauth_config":"builtin:google"})"), "missing field `paste`", ""},
      {wrap("Google", R"({"paste":true})"), "missing field `name`", ""},
      {wrap("Google", R"({"name":"Mine","oauth_config":5,"paste":true})"),
       "invalid type: integer `5`, expected a string", ""},
      {wrap("Google", "null"), "invalid type: null, expected struct GoogleInput", ""},
      {wrap("GoogleClient", R"(["Mine","builtin:google",null])"),
       "invalid length 3, expected struct GoogleClientInput with 4 elements", ""},
      {wrap("GoogleClient", R"(["Mine","builtin:google",true])"),
       "invalid type: boolean `true`, expected a string", ""},
      {wrap("GoogleClient", R"({"name":"Mine","paste":true})"), "missing field `client`", ""},
      {wrap("ImapWithIdentity", R"({"connection":)" + std::string(kImap) + "}"), "missing field `identity`", ""},
      {wrap("ImapWithIdentity", "{}"), "missing field `connection`", ""},
      {wrap("ImapWithIdentity", R"("x")"),
       R"(invalid type: string "x", expected struct variant AccountInput::ImapWithIdentity)",
       R"(invalid type: string "x", expected struct variant)"},
      {wrap("ImapWithIdentity", "[" + std::string(kImap) + "]"),
       "invalid length 1, expected struct variant AccountInput::ImapWithIdentity with 2 elements",
       "invalid type: sequence, expected struct variant"},
      {wrap("ImapWithIdentity", R"({"connection":)" + std::string(kImap) + R"(,"identity":["Ann"]})"),
       "invalid length 1, expected struct MailIdentity with 2 elements", ""},
      {wrap("ImapWithIdentity", R"({"connection":)" + std::string(kImap) + R"(,"identity":["a","b","c"]})"),
       "trailing characters", "invalid length 3, expected fewer elements in array"},
      {wrap("Microsoft", "[]"), "invalid length 0, expected struct MicrosoftInput with 7 elements", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(bare(text_outcome<AccountInput>(c.in)), c.text);
    EXPECT_EQ(value_outcome<AccountInput>(c.in), c.value.empty() ? c.text : c.value);
  }
  // A key twice inside the identity variant, from text.
  const std::string twice =
      wrap("ImapWithIdentity", R"({"connection":)" + std::string(kImap) + R"(,"connection":1})");
  EXPECT_EQ(bare(text_outcome<AccountInput>(twice)), "duplicate field `connection`");
}

TEST(GoogleClientSource, BothFormsAndTheirRefusals) {
  struct Case {
    std::string_view in;
    std::optional<ClientToCheck> want;  // none: refused
    std::string_view text;              // the refusal without its position
    std::string_view value;             // empty: as from text
  };
  using Source = GoogleClientSource;
  const ClientToCheck parts = ClientToCheck::New{Source::Parts{"123-abc.apps.googleusercontent.com", SecretText("s")}};
  const std::vector<Case> cases = {
      {R"({"Added":"Work client"})", ClientToCheck::Added{"Work client"}, "", ""},
      {R"({"New":{"Download":"{\"installed\":{}}"}})", ClientToCheck::New{Source::Download{SecretText(R"({"installed":{}})")}},
       "", ""},
      {R"({"New":{"Parts":{"client_id":"123-abc.apps.googleusercontent.com","secret":"s","x":[1]}}})", parts, "", ""},
      {R"({"New":{"Parts":{"client_id":"","secret":""}}})", ClientToCheck::New{Source::Parts{"", SecretText()}}, "",
       ""},
      {R"({"New":{"Parts":{"client_id":"c"}}})", std::nullopt, "missing field `secret`", ""},
      {R"({"New":{"Parts":["c"]}})", std::nullopt,
       "invalid length 1, expected struct variant GoogleClientSource::Parts with 2 elements",
       "invalid type: sequence, expected struct variant"},
      {R"({"New":{"Parts":5}})", std::nullopt,
       "invalid type: integer `5`, expected struct variant GoogleClientSource::Parts",
       "invalid type: integer `5`, expected struct variant"},
      {R"({"New":{"Download":5}})", std::nullopt, "invalid type: integer `5`, expected a string", ""},
      {R"({"New":"Download"})", std::nullopt, "invalid type: unit variant, expected newtype variant", ""},
      {R"({"New":"Parts"})", std::nullopt, "invalid type: unit variant, expected struct variant", ""},
      {R"({"New":{"File":"x"}})", std::nullopt, "unknown variant `File`, expected `Download` or `Parts`", ""},
      {R"("Added")", std::nullopt, "invalid type: unit variant, expected newtype variant", ""},
      {R"("New")", std::nullopt, "invalid type: unit variant, expected newtype variant", ""},
      {R"({"Added":7})", std::nullopt, "invalid type: integer `7`, expected a string", ""},
      {R"({"added":"x"})", std::nullopt, "unknown variant `added`, expected `Added` or `New`", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    if (c.want) {
      EXPECT_EQ(read_all<ClientToCheck>(c.in), *c.want);
      continue;
    }
    EXPECT_EQ(bare(text_outcome<ClientToCheck>(c.in)), c.text);
    EXPECT_EQ(value_outcome<ClientToCheck>(c.in), c.value.empty() ? c.text : c.value);
  }
  // The two-element array form of the parts, from text only.
  auto t = cj::from_text<GoogleClientSource>(R"({"Parts":["c","s"]})");
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(*t, Source(Source::Parts{"c", SecretText("s")}));
}

TEST(AccountInput, DebugTextHidesPasswordsAndClientSecrets) {
  AccountInput in = AccountInput::Imap{work_imap()};
  std::get<AccountInput::Imap>(in.v).value.password = SecretText("hunter2");
  const std::string d = cj::debug_text(in);
  EXPECT_EQ(d.find("hunter2"), std::string::npos) << d;
  EXPECT_NE(d.find("password: [secret]"), std::string::npos) << d;
  const ClientToCheck c = ClientToCheck::New{GoogleClientSource::Parts{"id", SecretText("GOCSPX-xyz")}};
  EXPECT_EQ(cj::debug_text(c).find("GOCSPX"), std::string::npos);
}

TEST(AccountInput, LocalOnlyByKind) {
  struct Case {
    std::string_view name;
    AccountInput in;
    bool want;
  };
  ImapInput ca = work_imap();
  ca.test_ca = "/tmp/ca.pem";
  ImapInput fixture = work_imap();
  fixture.fixture_secret_file = true;
  const MicrosoftInput ms{"Home", MicrosoftClient::BuiltIn{}, false, std::nullopt, std::nullopt, std::nullopt,
                          std::nullopt};
  MicrosoftInput ms_ca = ms;
  ms_ca.test_ca = "/tmp/ca.pem";
  MicrosoftInput ms_servers = ms;
  ms_servers.imap = HostPort{"127.0.0.1", 1993};
  ms_servers.authority = "http://127.0.0.1:1";
  const MailIdentity ann{"Ann", "ann@example.com"};
  const std::vector<Case> cases = {
      {"imap", AccountInput::Imap{work_imap()}, false},
      {"imap with test ca", AccountInput::Imap{ca}, true},
      {"imap from fixture secret file", AccountInput::Imap{fixture}, true},
      {"identity", AccountInput::ImapWithIdentity{work_imap(), ann}, false},
      {"identity with test ca", AccountInput::ImapWithIdentity{ca, ann}, true},
      {"identity from fixture secret file", AccountInput::ImapWithIdentity{fixture, ann}, true},
      {"google", AccountInput::Google{{"Mine", "builtin:google", std::nullopt, false}}, true},
      {"google client", AccountInput::GoogleClient{{"Mine", "c1", "http://127.0.0.1:1", true}}, false},
      {"microsoft", AccountInput::Microsoft{ms}, false},
      {"microsoft with test servers only", AccountInput::Microsoft{ms_servers}, false},
      {"microsoft with test ca", AccountInput::Microsoft{ms_ca}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(local_only(c.in), c.want);
  }
  EXPECT_FALSE(local_only(work_imap()));
  EXPECT_TRUE(local_only(ca));
  EXPECT_TRUE(local_only(fixture));
}

}  // namespace
}  // namespace orvel_api::accounts
