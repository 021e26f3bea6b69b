// Provider rows turned into discoveries, the answer without a network, the
// host-name test and the two table lookups.

#include "source_gmail/discover/provider_answer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "source_gmail/discover/testing.hpp"

namespace source_gmail::discover {
namespace {

using orvel_api::provider::AppPassword;
using orvel_api::provider::ProviderKind;
using orvel_api::provider::ServerSetting;
using orvel_api::provider::SignIn;
using orvel_api::provider::UsernameForm;
using testing::fixed;
using testing::password_row;
using testing::row_of_kind;

TEST(ProviderAnswer, RowsOfEachKind) {
  ProviderRow mailbox = password_row("example-mail", "Example Mail", "imap.example.net", "smtp.example.net");
  mailbox.username = LoginForm::LocalPart;
  mailbox.app_password = AppPasswordAdvice::NeededWithTwoFactor;
  mailbox.app_password_page = "https://example.net/app-passwords";

  ProviderRow google = row_of_kind(SignInKind::Google, "gmail", "Gmail");
  google.imap = fixed("imap.gmail.example", 993);
  google.smtp = fixed("smtp.gmail.example", 465);
  google.app_password = AppPasswordAdvice::NeededWithTwoFactor;

  ProviderRow microsoft = row_of_kind(SignInKind::Microsoft, "microsoft-365", "Microsoft 365");
  microsoft.imap = fixed("outlook.example", 993);  // never reported for this kind

  ProviderRow account = password_row("xserver", "XServer", "", "");
  account.imap = ProviderServer{AccountHost{}, 993, Security::Implicit};
  account.smtp = fixed("smtp.xserver.example", 587, Security::Starttls);
  account.username = LoginForm::EmptyLiteral;

  ProviderRow templ = password_row("siteground", "SiteGround", "", "");
  templ.imap = ProviderServer{HostTemplate{"imap.", ".hosting.example"}, 993, Security::Implicit};
  templ.smtp = ProviderServer{HostTemplate{"smtp.", ".hosting.example"}, 465, Security::Implicit};

  ProviderRow numeric = templ;
  numeric.imap = ProviderServer{HostTemplate{"10.0.0.", ""}, 993, Security::Implicit};
  numeric.smtp = ProviderServer{HostTemplate{"10.0.0.", ""}, 465, Security::Implicit};

  const ProviderRow bridge = row_of_kind(SignInKind::BridgeRequired, "proton", "Proton Mail");
  const ProviderRow no_imap = row_of_kind(SignInKind::NoImap, "hey", "HEY");

  auto setting = [](std::string host, std::uint16_t port, Security s, UsernameForm u) {
    return ServerSetting{std::move(host), port, s, std::move(u)};
  };
  struct Case {
    const char* name;
    const ProviderRow& row;
    std::string domain;
    bool named;
    Discovery want;
  } cases[] = {
      {"password with app-password advice", mailbox, "example.net", true,
       {"Ann@Example.net", ProviderKind::Imap, "Example Mail", "example-mail",
        SignIn::Password{AppPassword{"Example Mail", "https://example.net/app-passwords", true}},
        {setting("imap.example.net", 993, Security::Implicit, UsernameForm::LocalPart{})},
        {setting("smtp.example.net", 465, Security::Implicit, UsernameForm::LocalPart{})},
        DiscoverySource::KnownProvider, std::nullopt, true, std::nullopt}},
      {"google keeps its servers, no advice", google, "gmail.example", true,
       {"Ann@Example.net", ProviderKind::Google, "Gmail", "gmail", SignIn::Google{},
        {setting("imap.gmail.example", 993, Security::Implicit, UsernameForm::Address{})},
        {setting("smtp.gmail.example", 465, Security::Implicit, UsernameForm::Address{})},
        DiscoverySource::KnownProvider, std::nullopt, true, std::nullopt}},
      {"microsoft: no servers", microsoft, "example.net", true,
       {"Ann@Example.net", ProviderKind::Microsoft, "Microsoft 365", "microsoft-365", SignIn::Microsoft{}, {}, {},
        DiscoverySource::KnownProvider, std::nullopt, true, std::nullopt}},
      {"account server: no IMAP setting, SMTP kept", account, "example.net", true,
       {"Ann@Example.net", ProviderKind::Imap, "XServer", "xserver", SignIn::Password{}, {},
        {setting("smtp.xserver.example", 587, Security::Starttls, UsernameForm::Literal{})},
        DiscoverySource::KnownProvider, std::nullopt, true, kAccountServer}},
      {"host template filled with the domain, unnamed", templ, "b\xC3\xBC" "cher.example", false,
       {"Ann@Example.net", ProviderKind::Imap, std::nullopt, std::nullopt, SignIn::Password{},
        {setting("imap.xn--bcher-kva.example.hosting.example", 993, Security::Implicit, UsernameForm::Address{})},
        {setting("smtp.xn--bcher-kva.example.hosting.example", 465, Security::Implicit, UsernameForm::Address{})},
        DiscoverySource::KnownProvider, std::nullopt, true, std::nullopt}},
      {"host template giving an IPv4 address", numeric, "1", true,
       {"Ann@Example.net", ProviderKind::Imap, "SiteGround", "siteground", SignIn::Password{}, {}, {},
        DiscoverySource::KnownProvider, std::nullopt, false, kNotFound}},
      {"bridge", bridge, "proton.example", true,
       {"Ann@Example.net", ProviderKind::Unknown, "Proton Mail", "proton", SignIn::Password{}, {}, {},
        DiscoverySource::KnownProvider, std::nullopt, true, kBridgeRequired}},
      {"no IMAP", no_imap, "hey.example", true,
       {"Ann@Example.net", ProviderKind::Unknown, "HEY", "hey", SignIn::Password{}, {}, {},
        DiscoverySource::KnownProvider, std::nullopt, true, kNoImap}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answer("Ann@Example.net", c.domain, c.row, DiscoverySource::KnownProvider, c.named), c.want);
  }
}

TEST(ProviderAnswer, ValidHost) {
  const std::string part63(63, 'a');
  const std::string name253 = part63 + "." + part63 + "." + part63 + "." + std::string(61, 'b');
  struct Case {
    std::string host;
    bool valid;
  } cases[] = {
      {"localhost", true},        {"LOCALHOST", false},          {"mail.example.com", true},
      {"Mail.example.com", false}, {"mail.example.com.", false}, {"a.b", true},
      {"nodot", false},           {"-a.example", false},         {"a-.example", false},
      {"a-b.example", true},      {"a_b.example", false},        {part63 + ".example", true},
      {std::string(64, 'a') + ".example", false},                 {name253, true},
      {name253 + "b", false},     {"", false},                   {"a..b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(valid_host(c.host), c.valid);
  }
}

ProviderTables sample_tables() {
  std::vector<ProviderRow> rows = {
      password_row("example-mail", "Example Mail", "imap.example.net", "smtp.example.net"),
      row_of_kind(SignInKind::Microsoft, "microsoft-365", "Microsoft 365"),
      password_row("shared-host", "Shared Host", "imap.shared.example", "smtp.shared.example"),
  };
  rows[2].from_autoconfig = true;
  return ProviderTables(std::move(rows), {{"example.net", 0}, {"auto.example", 2}},
                        {{"mail.protection.example", MxEntry::Match::Named, 1},
                         {"shared.example", MxEntry::Match::Unnamed, 2},
                         {"stop.shared.example", MxEntry::Match::Shared, 0}});
}

TEST(ProviderTablesLookup, ByDomainAndByMx) {
  const ProviderTables t = sample_tables();
  EXPECT_EQ(t.by_domain(" Example.NET.. ")->id, "example-mail");
  EXPECT_EQ(t.by_domain("sub.example.net"), nullptr);
  EXPECT_EQ(t.by_domain(""), nullptr);

  auto mx = t.by_mx("Tenant-01.MAIL.protection.example.");
  ASSERT_TRUE(mx.has_value());
  EXPECT_EQ(mx->first->id, "microsoft-365");
  EXPECT_TRUE(mx->second);
  auto unnamed = t.by_mx("mx3.shared.example");
  ASSERT_TRUE(unnamed.has_value());
  EXPECT_EQ(unnamed->first->id, "shared-host");
  EXPECT_FALSE(unnamed->second);
  // A shared suffix stops the search: the shorter suffix is not tried.
  EXPECT_EQ(t.by_mx("a.stop.shared.example"), std::nullopt);
  EXPECT_EQ(t.by_mx("mx.unknown.example"), std::nullopt);
  EXPECT_EQ(t.by_mx(""), std::nullopt);
}

TEST(ProviderTablesLookup, Offline) {
  const ProviderTables t = sample_tables();
  Discovery known = offline("  Ann@Example.NET. ", t);
  EXPECT_EQ(known.address, "Ann@Example.NET.");
  EXPECT_EQ(known.provider_id, "example-mail");
  EXPECT_EQ(known.source, DiscoverySource::KnownProvider);
  EXPECT_EQ(known.imap.size(), 1u);

  EXPECT_EQ(offline("ann@auto.example", t).source, DiscoverySource::Autoconfig);

  for (std::string address : {"no-at-sign", "ann@unknown.example"}) {
    SCOPED_TRACE(address);
    const Discovery d = offline(address, t);
    EXPECT_EQ(d.address, address);
    EXPECT_EQ(d.provider, ProviderKind::Unknown);
    EXPECT_EQ(d.sign_in, SignIn(SignIn::Password{}));
    EXPECT_TRUE(d.imap.empty());
    EXPECT_EQ(d.source, DiscoverySource::Guess);
    EXPECT_FALSE(d.complete);
    EXPECT_EQ(d.reason, std::optional<Kept>(kOffline));
  }
}

// The program's own table, as discovery reads it.
TEST(ProviderTablesLookup, BuiltInRecords) {
  const Discovery gmail = offline("ann@Gmail.com");
  EXPECT_EQ(gmail.provider, ProviderKind::Google);
  EXPECT_EQ(gmail.provider_id, "gmail");
  EXPECT_EQ(gmail.provider_name, "Gmail");
  EXPECT_EQ(gmail.sign_in, SignIn(SignIn::Google{}));
  EXPECT_EQ(gmail.imap, (std::vector<ServerSetting>{{"imap.gmail.com", 993, Security::Implicit, UsernameForm::Address{}}}));
  EXPECT_EQ(gmail.smtp, (std::vector<ServerSetting>{{"smtp.gmail.com", 465, Security::Implicit, UsernameForm::Address{}}}));
  EXPECT_EQ(gmail.source, DiscoverySource::KnownProvider);
  EXPECT_TRUE(gmail.complete);
  EXPECT_EQ(gmail.reason, std::nullopt);

  const Discovery att = offline("bob@att.net");
  EXPECT_EQ(att.provider, ProviderKind::Imap);
  const auto* password = std::get_if<SignIn::Password>(&att.sign_in.v);
  ASSERT_NE(password, nullptr);
  ASSERT_TRUE(password->app_password.has_value());
  EXPECT_EQ(password->app_password->provider, "AT&T");
  EXPECT_FALSE(password->app_password->needs_two_factor);
  EXPECT_FALSE(password->app_password->page.empty());

  const Discovery icloud = offline("cy@icloud.com");
  const auto* two_factor = std::get_if<SignIn::Password>(&icloud.sign_in.v);
  ASSERT_NE(two_factor, nullptr);
  ASSERT_TRUE(two_factor->app_password.has_value());
  EXPECT_TRUE(two_factor->app_password->needs_two_factor);

  const Discovery microsoft = offline("dee@hotmail.com");
  EXPECT_EQ(microsoft.provider, ProviderKind::Microsoft);
  EXPECT_EQ(microsoft.sign_in, SignIn(SignIn::Microsoft{}));
  EXPECT_TRUE(microsoft.imap.empty());

  const Discovery telus = offline("ed@telus.net");
  EXPECT_EQ(telus.provider, ProviderKind::Google);
  EXPECT_TRUE(telus.imap.empty());
  EXPECT_EQ(telus.source, DiscoverySource::KnownProvider);

  const std::vector<std::pair<std::string, Kept>> unusable = {{"fay@proton.me", kBridgeRequired}, {"gus@hey.com", kNoImap}};
  for (const auto& [address, reason] : unusable) {
    SCOPED_TRACE(address);
    const Discovery d = offline(address);
    EXPECT_EQ(d.provider, ProviderKind::Unknown);
    EXPECT_EQ(d.sign_in, SignIn(SignIn::Password{}));
    EXPECT_TRUE(d.imap.empty());
    EXPECT_TRUE(d.smtp.empty());
    EXPECT_EQ(d.reason, std::optional<Kept>(reason));
    EXPECT_TRUE(d.provider_id.has_value());
  }

  const Discovery sakura = offline("hal@sakura.ne.jp");
  EXPECT_EQ(sakura.provider, ProviderKind::Imap);
  EXPECT_TRUE(sakura.imap.empty());
  EXPECT_EQ(sakura.reason, std::optional<Kept>(kAccountServer));

  // A record whose settings came from the public database.
  EXPECT_EQ(offline("ida@a1.net").source, DiscoverySource::Autoconfig);
  // Login-name forms.
  EXPECT_EQ(offline("jo@naver.com").imap.at(0).username, UsernameForm(UsernameForm::LocalPart{}));
  EXPECT_EQ(offline("kay@nifty.com").imap.at(0).username, UsernameForm(UsernameForm::Literal{}));
  // Not listed: nothing without the network.
  EXPECT_EQ(offline("lu@unlisted.example").reason, std::optional<Kept>(kOffline));
}

TEST(ProviderTablesLookup, BuiltInMxRows) {
  const ProviderTables& t = ProviderTables::built_in();
  auto workspace = t.by_mx("ALT1.ASPMX.L.GOOGLE.COM.");
  ASSERT_TRUE(workspace.has_value());
  EXPECT_EQ(workspace->first->id, "google-workspace");
  EXPECT_TRUE(workspace->second);
  EXPECT_EQ(t.by_mx("mxs.mail.ru"), std::nullopt);

  // An unnamed row gives the servers but no name.
  auto reg = t.by_mx("mx0.123-reg.co.uk");
  ASSERT_TRUE(reg.has_value());
  EXPECT_FALSE(reg->second);
  const Discovery d = answer("mo@shop.example", "shop.example", *reg->first, DiscoverySource::Mx, reg->second);
  EXPECT_EQ(d.provider, ProviderKind::Imap);
  EXPECT_EQ(d.provider_id, std::nullopt);
  EXPECT_EQ(d.provider_name, std::nullopt);
  ASSERT_EQ(d.imap.size(), 1u);
  EXPECT_EQ(d.imap[0].host, "imap.123-reg.co.uk");

  // Hosts made from the address's domain.
  auto made = t.by_mx("mx.green.ch");
  ASSERT_TRUE(made.has_value());
  const Discovery green = answer("ned@shop.example", "shop.example", *made->first, DiscoverySource::Mx, made->second);
  ASSERT_EQ(green.imap.size(), 1u);
  EXPECT_EQ(green.imap[0].host, "imap.shop.example.green.ch");
  EXPECT_EQ(green.smtp.at(0).host, "smtp.shop.example.green.ch");
  const Discovery unformed = answer("ned@[10.0.0.1]", "[10.0.0.1]", *made->first, DiscoverySource::Mx, made->second);
  EXPECT_TRUE(unformed.imap.empty());
  EXPECT_FALSE(unformed.complete);
  EXPECT_EQ(unformed.reason, std::optional<Kept>(kNotFound));
}

}  // namespace
}  // namespace source_gmail::discover
