// The payloads of the account and provider commands: every kind's fields,
// their classes and order, read alike from JSON text, JSON bytes and a parsed
// value; the exact refusals; and the secrets they hold.

#include "orvel_api/command/accounts.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "orvel_api/command/testing.hpp"
#include "orvel_core/json/json.hpp"

namespace orvel_api::command::testing {
namespace {

namespace cj = orvel_core::json;
using orvel_api::provider::Tls;
using orvel_core::SecretText;

// The account kinds as alternatives of a command set tagged like the engine's.
struct Command {
  using Variant =
      std::variant<RenameAccount, TestSmtp, ConnectMorvane, SetMorvaneModel, Discover, DiscoverAccount,
                   AddGoogleClient, RenameGoogleClient, RemoveGoogleClient, CheckGoogleClient, MoveGoogleAccount,
                   NoteIdentityCheck, CheckStep, ProviderFacts, SetDefaultFrom, AdoptClientNow, RevokeOldGrant,
                   KeepOldGrant, QuotaProbe, SetMailboxRole, ConfigureImapWrites, PrepareImap, SetImapPassword,
                   SetImapIdentity, CompareGoogleStar, StarGoogleMessage, DisableGoogleWrites, DownloadAnyway,
                   AuthorizeGoogleModify, CancelGoogle, KeepSignIn, GoogleRedirect>;
  Variant v;
  Command() = default;
  template <class A>
    requires std::is_constructible_v<Variant, A&&>
  Command(A&& a) : v(std::forward<A>(a)) {}
  bool operator==(const Command&) const = default;
};
ORVEL_SUM(Command)

constexpr std::string_view kImap =
    R"({"name":"Work","host":"imap.example.com","user":"ann","port":993,"tls":"Implicit","password":"pw",)"
    R"("fixture_secret_file":false})";
constexpr std::string_view kIdentity = R"({"name":"Ann","address":"ann@example.com"})";

const std::vector<Kind>& kinds() {
  using enum Cls;
  static const std::vector<Kind> all = {
      {"RenameAccount", {{"account", R"("a1")", Required}, {"name", R"("Work")", Required}}},
      {"TestSmtp",
       {{"account", R"("a1")", Required},
        {"host", R"("smtp.example.com")", Required},
        {"port", "587", Required},
        {"tls", R"("Starttls")", Tagged},
        {"user", R"("ann")", Optional},
        {"password", R"("pw")", Optional},
        {"sent", R"("Sent")", Optional},
        {"append", "true", Required}}},
      {"ConnectMorvane", {{"address", R"("http://127.0.0.1:4100")", Optional}, {"password", R"("pw")", Optional}}},
      {"SetMorvaneModel", {{"provider", R"("p")", Required}, {"id", R"("m")", Required}}},
      {"Discover", {{"address", R"("ann@example.com")", Required}}},
      {"DiscoverAccount", {{"address", R"("ann@example.com")", Required}}},
      {"AddGoogleClient",
       {{"name", R"("Mine")", Required},
        {"source", R"({"Parts":{"client_id":"c","secret":"s"}})", Tagged},
        {"domain", R"("example.com")", Optional},
        {"api_base", R"("http://127.0.0.1:8080")", Optional}}},
      {"RenameGoogleClient", {{"client", R"("c1")", Required}, {"name", R"("Work")", Required}}},
      {"RemoveGoogleClient", {{"client", R"("c1")", Required}}},
      {"CheckGoogleClient",
       {{"client", R"({"Added":"Work"})", Tagged}, {"api_base", R"("http://127.0.0.1:8080")", Optional}}},
      {"MoveGoogleAccount",
       {{"account", R"("a1")", Required}, {"client", R"("builtin:google")", Required}, {"paste", "true", Required}}},
      {"NoteIdentityCheck",
       {{"account", R"("a1")", Required},
        {"address", R"("ann@example.com")", Required},
        {"passed", "false", Required},
        {"why", R"("refused")", Optional}}},
      {"CheckStep", {{"account", R"("a1")", Required}}},
      {"ProviderFacts", {{"account", R"("a1")", Required}}},
      {"SetDefaultFrom", {{"account", R"("a1")", Required}, {"address", R"("ann@example.com")", Optional}}},
      {"AdoptClientNow", {{"account", R"("a1")", Required}}},
      {"RevokeOldGrant", {{"account", R"("a1")", Required}}},
      {"KeepOldGrant", {{"account", R"("a1")", Required}}},
      {"QuotaProbe", {{"account", R"("a1")", Required}, {"max_units_per_s", "400", Required}}},
      {"SetMailboxRole",
       {{"account", R"("a1")", Required}, {"role", R"("trash")", Required}, {"mailbox", R"("Bin")", Optional}}},
      {"ConfigureImapWrites",
       {{"account", R"("a1")", Required}, {"archive", R"("Archive")", Optional}, {"trash", R"("Trash")", Optional}}},
      {"PrepareImap", {{"connection", kImap, Required}, {"identity", kIdentity, Optional}}},
      {"SetImapPassword", {{"account", R"("a1")", Required}, {"password", R"("new pw")", Required}}},
      {"SetImapIdentity", {{"account", R"("a1")", Required}, {"identity", kIdentity, Required}}},
      {"CompareGoogleStar", {{"account", R"("a1")", Required}, {"message", R"("m1")", Required}}},
      {"StarGoogleMessage", {{"account", R"("a1")", Required}, {"message", R"("m1")", Required}}},
      {"DisableGoogleWrites", {{"account", R"("a1")", Required}}},
      {"DownloadAnyway", {{"on", "true", Required}}},
      {"AuthorizeGoogleModify", {{"account", R"("a1")", Required}, {"paste", "false", Required}}},
      {"CancelGoogle", {{"request", "7", Required}}},
      {"KeepSignIn", {{"request", "8", Required}}},
      {"GoogleRedirect",
       {{"request", "9", Required}, {"url", R"("http://127.0.0.1:5000/?code=4/x&state=s")", Required}}},
  };
  return all;
}

std::string full_of(std::string_view name) { return testing::full_of(kinds(), name); }

TEST(AccountCommands, EveryKindReadsAlikeInBothFormsAndFromEverySource) {
  ASSERT_EQ(kinds().size(), std::variant_size_v<Command::Variant>);
  every_kind_reads_alike<Command>(kinds());
}

TEST(AccountCommands, MissingRequiredFieldsAreNamedInDeclaredOrder) {
  missing_required_fields_are_named_in_order<Command>(kinds());
}

TEST(AccountCommands, ArraysHoldExactlyOneElementPerField) {
  arrays_name_the_kind<Command>(kinds(), "Command");
  for (const auto& k : kinds()) {
    SCOPED_TRACE(k.name);
    // Optional fields too need their element, null standing for none.
    std::string nulls = "{\"" + std::string(k.name) + "\":[";
    for (size_t i = 0; i < k.fields.size(); ++i)
      nulls += std::string(i ? "," : "") + std::string(k.fields[i].cls == Cls::Optional ? "null" : k.fields[i].json);
    EXPECT_EQ(text_outcome<Command>(nulls + "]}"), "(read)") << nulls;
  }
}

TEST(AccountCommands, NullIsAbsenceOnlyForOptionalFields) {
  null_is_absence_only_for_optional_fields<Command>(kinds());
}

TEST(AccountCommands, AFieldGivenTwiceIsRefusedFromText) {
  a_field_given_twice_is_refused<Command>(kinds());
}

accounts::ImapInput work_imap() {
  accounts::ImapInput in;
  in.name = "Work";
  in.host = "imap.example.com";
  in.user = "ann";
  in.port = 993;
  in.password = SecretText("pw");
  return in;
}

TEST(AccountCommands, FieldsHoldTheirValues) {
  using accounts::ClientToCheck;
  using accounts::GoogleClientSource;
  const accounts::MailIdentity ann{"Ann", "ann@example.com"};
  const std::vector<ReadCase<Command>> cases = {
      {R"({"RenameAccount":{"name":"Work","account":"a1"}})", RenameAccount{"a1", "Work"}},
      {R"({"RenameAccount":["a1","Work"]})", RenameAccount{"a1", "Work"}},
      {R"({"TestSmtp":{"account":"a1","host":"h","port":587,"tls":"Starttls","append":false}})",
       TestSmtp{"a1", "h", 587, Tls::Starttls, std::nullopt, std::nullopt, std::nullopt, false}},
      {R"({"TestSmtp":{"account":"a1","host":"h","port":587,"tls":"Starttls","user":null,"append":false}})",
       TestSmtp{"a1", "h", 587, Tls::Starttls, std::nullopt, std::nullopt, std::nullopt, false}},
      {full_of("TestSmtp"),
       TestSmtp{"a1", "smtp.example.com", 587, Tls::Starttls, "ann", SecretText("pw"), "Sent", true}},
      {R"({"TestSmtp":["a1","h",65535,{"Implicit":null},null,"",null,true]})",
       TestSmtp{"a1", "h", 65535, Tls::Implicit, std::nullopt, SecretText(""), std::nullopt, true}},
      {R"({"ConnectMorvane":{}})", ConnectMorvane{std::nullopt, std::nullopt}},
      {R"({"ConnectMorvane":[null,null]})", ConnectMorvane{std::nullopt, std::nullopt}},
      {full_of("ConnectMorvane"), ConnectMorvane{"http://127.0.0.1:4100", SecretText("pw")}},
      {R"({"SetMorvaneModel":["p","m"]})", SetMorvaneModel{"p", "m"}},
      {R"({"SetMorvaneModel":{"id":"m","provider":"p"}})", SetMorvaneModel{"p", "m"}},
      {R"({"Discover":{"address":""}})", Discover{""}},
      {full_of("DiscoverAccount"), DiscoverAccount{"ann@example.com"}},
      {R"({"AddGoogleClient":{"name":"Mine","source":{"Download":"{}"}}})",
       AddGoogleClient{"Mine", GoogleClientSource::Download{SecretText("{}")}, std::nullopt, std::nullopt}},
      {R"({"AddGoogleClient":{"name":"Mine","source":{"Download":"{}"},"domain":null}})",
       AddGoogleClient{"Mine", GoogleClientSource::Download{SecretText("{}")}, std::nullopt, std::nullopt}},
      {R"({"AddGoogleClient":["Mine",{"Parts":["c","s"]},null,null]})",
       AddGoogleClient{"Mine", GoogleClientSource::Parts{"c", SecretText("s")}, std::nullopt, std::nullopt}},
      {full_of("AddGoogleClient"), AddGoogleClient{"Mine", GoogleClientSource::Parts{"c", SecretText("s")},
                                                   "example.com", "http://127.0.0.1:8080"}},
      {R"({"RenameGoogleClient":{"client":"c1","name":""}})", RenameGoogleClient{"c1", ""}},
      {R"({"RemoveGoogleClient":["c1"]})", RemoveGoogleClient{"c1"}},
      {R"({"CheckGoogleClient":{"client":{"Added":"Work"}}})",
       CheckGoogleClient{ClientToCheck::Added{"Work"}, std::nullopt}},
      {R"({"CheckGoogleClient":{"client":{"New":{"Parts":{"client_id":"c","secret":"s"}}},"api_base":"x"}})",
       CheckGoogleClient{ClientToCheck::New{GoogleClientSource::Parts{"c", SecretText("s")}}, "x"}},
      {R"({"MoveGoogleAccount":["a","c",true]})", MoveGoogleAccount{"a", "c", true}},
      {R"({"NoteIdentityCheck":{"account":"a1","address":"x@y","passed":true}})",
       NoteIdentityCheck{"a1", "x@y", true, std::nullopt}},
      {R"({"NoteIdentityCheck":["a1","x@y",false,null]})", NoteIdentityCheck{"a1", "x@y", false, std::nullopt}},
      {full_of("NoteIdentityCheck"), NoteIdentityCheck{"a1", "ann@example.com", false, "refused"}},
      {R"({"CheckStep":{"account":"a1","extra":{"x":[1,2]}}})", CheckStep{"a1"}},
      {R"({"CheckStep":{"account":"a1","address":"x@y"}})", CheckStep{"a1"}},
      {R"({"ProviderFacts":{"account":"a1"}})", ProviderFacts{"a1"}},
      {R"({"SetDefaultFrom":{"account":"a1"}})", SetDefaultFrom{"a1", std::nullopt}},
      {R"({"SetDefaultFrom":{"account":"a1","address":null}})", SetDefaultFrom{"a1", std::nullopt}},
      {R"({"SetDefaultFrom":["a1",null]})", SetDefaultFrom{"a1", std::nullopt}},
      {R"({"SetDefaultFrom":["a1","ann@example.com"]})", SetDefaultFrom{"a1", "ann@example.com"}},
      {R"({"AdoptClientNow":{"account":"a1"}})", AdoptClientNow{"a1"}},
      {R"({"RevokeOldGrant":{"account":"a1"}})", RevokeOldGrant{"a1"}},
      {R"({"KeepOldGrant":{"account":"a1","note":[1,{"a":null}]}})", KeepOldGrant{"a1"}},
      {R"({"QuotaProbe":{"account":"a1","max_units_per_s":400}})", QuotaProbe{"a1", 400}},
      {R"({"QuotaProbe":{"account":"a1","max_units_per_s":4294967295}})", QuotaProbe{"a1", UINT32_MAX}},
      {R"({"SetMailboxRole":["acct","trash",null]})", SetMailboxRole{"acct", "trash", std::nullopt}},
      {full_of("SetMailboxRole"), SetMailboxRole{"a1", "trash", "Bin"}},
      {R"({"ConfigureImapWrites":{"account":"a1","trash":"Deleted"}})",
       ConfigureImapWrites{"a1", std::nullopt, "Deleted"}},
      {full_of("PrepareImap"), PrepareImap{work_imap(), ann}},
      {R"({"PrepareImap":{"connection":)" + std::string(kImap) + R"(,"identity":null}})",
       PrepareImap{work_imap(), std::nullopt}},
      {R"({"PrepareImap":{"connection":["Work","imap.example.com","ann",993,"Implicit","pw",null,false]}})",
       PrepareImap{work_imap(), std::nullopt}},
      {R"({"SetImapPassword":["a1","p\"w"]})", SetImapPassword{"a1", SecretText("p\"w")}},
      {R"({"SetImapIdentity":{"account":"a1","identity":["Ann","ann@example.com"]}})", SetImapIdentity{"a1", ann}},
      {full_of("CompareGoogleStar"), CompareGoogleStar{"a1", "m1"}},
      {full_of("StarGoogleMessage"), StarGoogleMessage{"a1", "m1"}},
      {R"({"DisableGoogleWrites":["a1"]})", DisableGoogleWrites{"a1"}},
      {R"({"DownloadAnyway":{"on":false}})", DownloadAnyway{false}},
      {R"({"AuthorizeGoogleModify":{"account":"a1","paste":true}})", AuthorizeGoogleModify{"a1", true}},
      {R"({"CancelGoogle":{"request":7}})", CancelGoogle{7}},
      {R"({"CancelGoogle":{"request":18446744073709551615}})", CancelGoogle{UINT64_MAX}},
      {R"({"KeepSignIn":[0]})", KeepSignIn{0}},
      {full_of("GoogleRedirect"), GoogleRedirect{9, SecretText("http://127.0.0.1:5000/?code=4/x&state=s")}},
  };
  each_reads_as(cases);
}

TEST(AccountCommands, ValuesOfTheWrongKindAreRefused) {
  const std::string smtp = R"("account":"a1","host":"h","tls":"Starttls","append":false)";
  const std::vector<Refusal> cases = {
      {R"({"TestSmtp":{)" + smtp + R"(,"port":70000}})", "invalid value: integer `70000`, expected u16", ""},
      {R"({"TestSmtp":{)" + smtp + R"(,"port":587.5}})", "invalid type: floating point `587.5`, expected u16", ""},
      {R"({"TestSmtp":{)" + smtp + R"(,"port":-1}})", "invalid value: integer `-1`, expected u16", ""},
      {R"({"TestSmtp":{)" + smtp + R"(,"Port":587}})", "missing field `port`", ""},
      {R"({"TestSmtp":{"account":"a1","host":"h","port":587,"tls":"Starttls"}})", "missing field `append`", ""},
      {R"({"TestSmtp":{"account":"a1","host":"h","port":587,"tls":"starttls","append":false}})",
       "unknown variant `starttls`, expected `Implicit` or `Starttls`", ""},
      {R"({"TestSmtp":{)" + smtp + R"(,"port":587,"password":1}})", "invalid type: integer `1`, expected a string",
       ""},
      // Text reads in document order, a parsed value in key order.
      {R"({"TestSmtp":{"port":"587","host":5,"account":"a1","tls":"Starttls","append":false}})",
       R"(invalid type: string "587", expected u16)", "invalid type: integer `5`, expected a string"},
      {R"({"RenameAccount":{"Account":"a1","name":"n"}})", "missing field `account`", ""},
      {R"({"RenameAccount":{}})", "missing field `account`", ""},
      {R"({"Discover":{"address":5}})", "invalid type: integer `5`, expected a string", ""},
      {R"({"NoteIdentityCheck":{"account":"a1","address":"x@y","passed":"yes"}})",
       R"(invalid type: string "yes", expected a boolean)", ""},
      {R"({"NoteIdentityCheck":{"account":"a1","address":"x@y"}})", "missing field `passed`", ""},
      {R"({"SetMorvaneModel":{"provider":"p"}})", "missing field `id`", ""},
      {R"({"QuotaProbe":{"account":"a1","max_units_per_second":300}})", "missing field `max_units_per_s`", ""},
      {R"({"QuotaProbe":{"account":"a1","max_units_per_s":4294967296}})",
       "invalid value: integer `4294967296`, expected u32", ""},
      {R"({"CancelGoogle":{"request":-1}})", "invalid value: integer `-1`, expected u64", ""},
      {R"({"CancelGoogle":{"request":1.5}})", "invalid type: floating point `1.5`, expected u64", ""},
      {R"({"CancelGoogle":{"request":"7"}})", R"(invalid type: string "7", expected u64)", ""},
      {R"({"CancelGoogle":{}})", "missing field `request`", ""},
      {R"({"AuthorizeGoogleModify":{"account":"a1"}})", "missing field `paste`", ""},
      {R"({"DownloadAnyway":{"on":1}})", "invalid type: integer `1`, expected a boolean", ""},
      {R"({"AddGoogleClient":{"name":"Mine"}})", "missing field `source`", ""},
      {R"({"AddGoogleClient":{"name":"Mine","source":{"Parts":{"client_id":"c"}}}})", "missing field `secret`", ""},
      {R"({"AddGoogleClient":{"name":"Mine","source":{"Download":"{}"},"domain":5}})",
       "invalid type: integer `5`, expected a string", ""},
      {R"({"CheckGoogleClient":{"client":"Work"}})", "unknown variant `Work`, expected `Added` or `New`", ""},
      {R"({"CheckGoogleClient":{"client":"Added"}})", "invalid type: unit variant, expected newtype variant", ""},
      {R"({"RemoveGoogleClient":{"client":5}})", "invalid type: integer `5`, expected a string", ""},
      {R"({"PrepareImap":{"connection":5}})", "invalid type: integer `5`, expected struct ImapInput", ""},
      {R"({"PrepareImap":{"connection":{"name":"n"}}})", "missing field `host`", ""},
      {R"({"SetImapIdentity":{"account":"a1","identity":{"name":"Ann"}}})", "missing field `address`", ""},
      {R"({"SetImapPassword":{"password":"pw"}})", "missing field `account`", ""},
      {R"({"GoogleRedirect":{"request":1,"url":null}})", "invalid type: null, expected a string", ""},
  };
  each_is_refused<Command>(cases);
}

TEST(AccountCommands, APayloadMustBeAnObjectOrFromTextAnArray) {
  struct Case {
    std::string_view in;
    std::string_view text;   // without the position
    std::string_view value;  // empty: as from text
  };
  const std::vector<Case> cases = {
      {R"({"CheckStep":"a1"})", R"(invalid type: string "a1", expected struct variant Command::CheckStep)",
       R"(invalid type: string "a1", expected struct variant)"},
      {R"({"DisableGoogleWrites":"a1"})",
       R"(invalid type: string "a1", expected struct variant Command::DisableGoogleWrites)",
       R"(invalid type: string "a1", expected struct variant)"},
      {R"({"CancelGoogle":7})", "invalid type: integer `7`, expected struct variant Command::CancelGoogle",
       "invalid type: integer `7`, expected struct variant"},
      {R"({"ConnectMorvane":null})", "invalid type: null, expected struct variant Command::ConnectMorvane",
       "invalid type: null, expected struct variant"},
      {R"({"RenameAccount":["a1","Work"]})", "(read)", "invalid type: sequence, expected struct variant"},
      {R"({"CheckStep":[]})", "invalid length 0, expected struct variant Command::CheckStep with 1 element",
       "invalid type: sequence, expected struct variant"},
      {R"({"ConnectMorvane":[]})", "invalid length 0, expected struct variant Command::ConnectMorvane with 2 elements",
       "invalid type: sequence, expected struct variant"},
      {R"({"MoveGoogleAccount":["a","c"]})",
       "invalid length 2, expected struct variant Command::MoveGoogleAccount with 3 elements",
       "invalid type: sequence, expected struct variant"},
      {R"({"CheckStep":["a1","a2"]})", "trailing characters", "invalid type: sequence, expected struct variant"},
      {R"({"CheckStep":["a1",]})", "trailing comma", "(not JSON)"},
      {R"({"CheckStep":["a1")", "EOF while parsing a list", "(not JSON)"},
      {R"({"CheckStep":{"account":"a1")", "EOF while parsing an object", "(not JSON)"},
      {R"({"CheckStep":)", "EOF while parsing a value", "(not JSON)"},
      {R"({"CheckStep":x})", "expected value", "(not JSON)"},
      {R"("CheckStep")", "invalid type: unit variant, expected struct variant", ""},
      {R"("GoogleRedirect")", "invalid type: unit variant, expected struct variant", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(bare(text_outcome<Command>(c.in)), c.text);
    std::string v = value_outcome<Command>(c.in);
    if (c.value == "(not JSON)") {
      EXPECT_FALSE(cj::parse(c.in)) << "the case is meant for text only";
      continue;
    }
    EXPECT_EQ(v, c.value.empty() ? c.text : c.value);
  }
}

TEST(AccountCommands, SecretsAreHeldApartAndHiddenFromDebugText) {
  struct Case {
    std::string in;
    std::string_view secret;
  };
  const std::vector<Case> cases = {
      {full_of("TestSmtp"), "pw"},
      {full_of("ConnectMorvane"), "pw"},
      {full_of("SetImapPassword"), "new pw"},
      {full_of("GoogleRedirect"), "code=4/x"},
      {full_of("PrepareImap"), "\"pw\""},
      {full_of("AddGoogleClient"), "secret: \"s\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = cj::from_text<Command>(c.in);
    ASSERT_TRUE(t) << t.error().text();
    const std::string d = cj::debug_text(*t);
    EXPECT_EQ(d.find(c.secret), std::string::npos) << d;
    EXPECT_NE(d.find("[secret]"), std::string::npos) << d;
  }
  // A command moves through the engine's queues; moving it takes the secret's
  // buffer along and leaves no copy behind.
  auto t = cj::from_text<Command>(full_of("SetImapPassword"));
  ASSERT_TRUE(t);
  auto& from = std::get<SetImapPassword>(t->v);
  const char* bytes = from.password.expose().data();
  Command moved = std::move(*t);
  EXPECT_TRUE(from.password.empty());  // NOLINT(bugprone-use-after-move): moved-from is specified empty
  EXPECT_EQ(std::get<SetImapPassword>(moved.v).password.expose().data(), bytes);
  EXPECT_EQ(std::get<SetImapPassword>(moved.v).password.expose(), "new pw");
}

}  // namespace
}  // namespace orvel_api::command::testing
