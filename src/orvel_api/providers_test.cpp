#include "orvel_api/providers.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvel_api::providers {
namespace {

using provider::DiscoverySource;
using provider::Security;

std::size_t count_if(auto&& pred) {
  std::size_t n = 0;
  for (const Provider& p : PROVIDERS)
    if (pred(p)) ++n;
  return n;
}

const Provider& by_id(std::string_view id) {
  for (const Provider& p : PROVIDERS)
    if (p.id == id) return p;
  ADD_FAILURE() << "no record " << id;
  return PROVIDERS[0];
}

std::size_t index_of(const Provider& p) { return static_cast<std::size_t>(&p - PROVIDERS.data()); }

// "fixed", "template", "account" or "none".
std::string form_of(const Provider& p) {
  if (!p.imap) return "none";
  switch (p.imap->host.v.index()) {
    case 0:
      return "fixed";
    case 1:
      return "template";
    default:
      return "account";
  }
}

bool is_lower_ascii_name(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  return true;
}

// A display name that is itself a domain name: labels joined by dots.
bool is_domain_name(std::string_view s) {
  if (s.find('.') == std::string_view::npos || s.front() == '.' || s.back() == '.') return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
      return false;
  return true;
}

std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

TEST(ProviderTable, RecordsAreSortedUniqueAndWellFormed) {
  ASSERT_EQ(PROVIDERS.size(), 339u);
  std::set<std::string_view> ids;
  std::map<std::string_view, int> names;
  for (std::size_t i = 0; i < PROVIDERS.size(); ++i) {
    const Provider& p = PROVIDERS[i];
    SCOPED_TRACE(std::string(p.id));
    EXPECT_TRUE(ids.insert(p.id).second);
    if (i > 0) {
      EXPECT_LT(PROVIDERS[i - 1].id, p.id);
    }
    EXPECT_LE(p.id.size(), 25u);
    for (char c : p.id) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
    EXPECT_LE(utf8_length(p.name), 31u);
    ++names[p.name];
    EXPECT_EQ(p.imap.has_value(), p.smtp.has_value());
    if (p.imap) {
      EXPECT_EQ(p.imap->host.v.index(), p.smtp->host.v.index());
    }
    if (p.access == Access::Microsoft || p.access == Access::Bridge || p.access == Access::NoImap) {
      EXPECT_FALSE(p.imap);
    }
    if (p.access == Access::Password) {
      EXPECT_TRUE(p.imap);
    }
    if (p.password == PasswordRule::NotUsed) {
      EXPECT_NE(p.access, Access::Password);
    }
    EXPECT_TRUE(p.source == DiscoverySource::KnownProvider || p.source == DiscoverySource::Autoconfig);
    if (p.note) {
      EXPECT_LE(utf8_length(*p.note), 91u);
    }
    if (p.color) {
      ASSERT_EQ(p.color->size(), 7u);
      EXPECT_EQ((*p.color)[0], '#');
      for (char c : p.color->substr(1)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
    }
    for (std::string_view d : p.domains) {
      EXPECT_TRUE(is_lower_ascii_name(d)) << d;
    }
    for (std::string_view m : p.mx) {
      EXPECT_TRUE(is_lower_ascii_name(m)) << m;
    }
  }
  std::vector<std::string_view> twice;
  for (const auto& [name, n] : names) {
    EXPECT_LE(n, 2) << name;
    if (n == 2) twice.push_back(name);
  }
  EXPECT_EQ(twice, (std::vector<std::string_view>{"GMX", "OVHcloud", "T-Online"}));
  EXPECT_EQ(count_if([](const Provider& p) { return is_domain_name(p.name); }), 38u);
}

TEST(ProviderTable, Counts) {
  const auto access = [](Access a) { return count_if([a](const Provider& p) { return p.access == a; }); };
  EXPECT_EQ(access(Access::Google), 3u);
  EXPECT_EQ(access(Access::Microsoft), 2u);
  EXPECT_EQ(access(Access::Password), 317u);
  EXPECT_EQ(access(Access::Bridge), 2u);
  EXPECT_EQ(access(Access::NoImap), 15u);

  const auto form = [](std::string f) { return count_if([f](const Provider& p) { return form_of(p) == f; }); };
  EXPECT_EQ(form("fixed"), 312u);
  EXPECT_EQ(form("template"), 4u);
  EXPECT_EQ(form("account"), 3u);
  EXPECT_EQ(form("none"), 20u);
  EXPECT_EQ(count_if([](const Provider& p) {
              if (!p.imap) return false;
              const auto* i = std::get_if<Host::Fixed>(&p.imap->host.v);
              const auto* s = std::get_if<Host::Fixed>(&p.smtp->host.v);
              const auto* it = std::get_if<Host::Template>(&p.imap->host.v);
              const auto* st = std::get_if<Host::Template>(&p.smtp->host.v);
              return (i && s && i->name == s->name) || (it && st && it->prefix == st->prefix && it->suffix == st->suffix);
            }),
            65u);

  std::map<std::pair<int, Security>, std::size_t> imap, smtp;
  for (const Provider& p : PROVIDERS) {
    if (!p.imap) continue;
    ++imap[{p.imap->port, p.imap->security}];
    ++smtp[{p.smtp->port, p.smtp->security}];
  }
  EXPECT_EQ(imap, (std::map<std::pair<int, Security>, std::size_t>{{{993, Security::Implicit}, 303},
                                                                    {{143, Security::Starttls}, 16}}));
  EXPECT_EQ(smtp, (std::map<std::pair<int, Security>, std::size_t>{{{465, Security::Implicit}, 245},
                                                                    {{587, Security::Starttls}, 62},
                                                                    {{25, Security::Starttls}, 10},
                                                                    {{994, Security::Implicit}, 1},
                                                                    {{587, Security::Implicit}, 1}}));

  const auto rule = [](PasswordRule r) { return count_if([r](const Provider& p) { return p.password == r; }); };
  EXPECT_EQ(rule(PasswordRule::Mailbox), 268u);
  EXPECT_EQ(rule(PasswordRule::AppPassword), 53u);
  EXPECT_EQ(rule(PasswordRule::AppPasswordTwoFactor), 13u);
  EXPECT_EQ(rule(PasswordRule::NotUsed), 5u);
  const auto page_on = [](PasswordRule r) {
    return count_if([r](const Provider& p) { return p.app_password_page && p.password == r; });
  };
  EXPECT_EQ(count_if([](const Provider& p) { return p.app_password_page.has_value(); }), 38u);
  EXPECT_EQ(page_on(PasswordRule::AppPassword), 30u);
  EXPECT_EQ(page_on(PasswordRule::AppPasswordTwoFactor), 8u);

  const auto login = [](Login l) { return count_if([l](const Provider& p) { return p.login == l; }); };
  EXPECT_EQ(login(Login::Address), 313u);
  EXPECT_EQ(login(Login::LocalPart), 20u);
  EXPECT_EQ(login(Login::Issued), 6u);

  EXPECT_EQ(count_if([](const Provider& p) { return p.source == DiscoverySource::KnownProvider; }), 305u);
  EXPECT_EQ(count_if([](const Provider& p) { return p.source == DiscoverySource::Autoconfig; }), 34u);
  EXPECT_EQ(count_if([](const Provider& p) { return p.imap_switch.has_value(); }), 48u);
  EXPECT_EQ(count_if([](const Provider& p) { return p.imap_switch && p.imap_switch->has_value(); }), 40u);
  EXPECT_EQ(count_if([](const Provider& p) { return p.note.has_value(); }), 261u);
  EXPECT_EQ(count_if([](const Provider& p) { return p.color.has_value(); }), 269u);
}

TEST(ProviderTable, DomainTableIsTheUnionOfTheRecordsDomains) {
  ASSERT_EQ(DOMAINS.size(), 963u);
  for (std::size_t i = 1; i < DOMAINS.size(); ++i) {
    EXPECT_LT(DOMAINS[i - 1].domain, DOMAINS[i].domain);
  }
  std::map<std::string_view, std::size_t> listed;
  for (std::size_t i = 0; i < PROVIDERS.size(); ++i)
    for (std::string_view d : PROVIDERS[i].domains) {
      EXPECT_TRUE(listed.emplace(d, i).second) << d;
    }
  std::map<std::string_view, std::size_t> table;
  for (const DomainRow& row : DOMAINS) table.emplace(row.domain, row.provider);
  EXPECT_EQ(table, listed);

  std::vector<std::size_t> sizes;
  for (const Provider& p : PROVIDERS)
    if (!p.domains.empty()) sizes.push_back(p.domains.size());
  EXPECT_EQ(sizes.size(), 278u);
  std::sort(sizes.rbegin(), sizes.rend());
  EXPECT_EQ(sizes[0], 143u);
  EXPECT_EQ(sizes[1], 100u);
  EXPECT_LT(sizes[2], 100u);
}

TEST(ProviderTable, MxTable) {
  ASSERT_EQ(MX.size(), 264u);
  for (std::size_t i = 1; i < MX.size(); ++i) {
    EXPECT_LT(MX[i - 1].suffix, MX[i].suffix);
  }
  std::map<MxMatch, std::size_t> kinds;
  std::set<std::size_t> reached;
  std::map<std::string_view, const MxRow*> rows;
  for (const MxRow& row : MX) {
    ++kinds[row.kind];
    EXPECT_TRUE(is_lower_ascii_name(row.suffix));
    rows.emplace(row.suffix, &row);
    if (row.kind == MxMatch::Shared) {
      EXPECT_EQ(row.provider, 0u);
    } else {
      ASSERT_LT(row.provider, PROVIDERS.size());
      reached.insert(row.provider);
    }
  }
  EXPECT_EQ(kinds, (std::map<MxMatch, std::size_t>{{MxMatch::Named, 252}, {MxMatch::Unnamed, 2}, {MxMatch::Shared, 10}}));
  EXPECT_EQ(reached.size(), 228u);

  std::map<std::string_view, std::vector<std::size_t>> listers;
  for (std::size_t i = 0; i < PROVIDERS.size(); ++i)
    for (std::string_view m : PROVIDERS[i].mx) listers[m].push_back(i);
  std::map<MxMatch, std::size_t> multi;
  for (const auto& [suffix, who] : listers) {
    ASSERT_TRUE(rows.count(suffix)) << suffix;
    const MxRow& row = *rows[suffix];
    if (who.size() == 1) {
      if (row.kind != MxMatch::Shared) {
        EXPECT_EQ(row.provider, who[0]) << suffix;
      }
      continue;
    }
    ++multi[row.kind];
    if (row.kind != MxMatch::Shared) {
      EXPECT_NE(std::find(who.begin(), who.end(), row.provider), who.end()) << suffix;
    }
  }
  EXPECT_EQ(multi, (std::map<MxMatch, std::size_t>{{MxMatch::Named, 7}, {MxMatch::Unnamed, 1}, {MxMatch::Shared, 9}}));
  std::size_t unlisted_shared = 0;
  for (const MxRow& row : MX)
    if (!listers.count(row.suffix)) {
      EXPECT_EQ(row.kind, MxMatch::Shared) << row.suffix;
      ++unlisted_shared;
    }
  EXPECT_EQ(unlisted_shared, 1u);
  EXPECT_EQ(count_if([](const Provider& p) { return p.mx.empty(); }), 78u);

  for (std::size_t i = 0; i < PROVIDERS.size(); ++i)
    EXPECT_TRUE(!PROVIDERS[i].domains.empty() || reached.count(i)) << PROVIDERS[i].id;
}

TEST(ProviderTable, TellingRecords) {
  const Provider& reg = by_id("123-reg");
  EXPECT_EQ(reg.name, "123 Reg");
  EXPECT_TRUE(reg.domains.empty());
  EXPECT_EQ(reg.color, "#0093D1");
  for (const MxRow& row : MX)
    if (row.kind != MxMatch::Shared && row.provider == index_of(reg)) {
      EXPECT_EQ(row.kind, MxMatch::Unnamed);
    }

  const Provider& mail139 = by_id("139-mail");
  EXPECT_EQ(mail139.password, PasswordRule::Mailbox);
  ASSERT_TRUE(mail139.imap_switch && mail139.imap_switch->has_value());
  EXPECT_EQ(mail139.note, "IMAP is off by default; turn it on in webmail settings first.");
  EXPECT_EQ(mail139.color, "#1385EE");

  const Provider& gmail = by_id("gmail");
  EXPECT_EQ(gmail.name, "Gmail");
  EXPECT_EQ(gmail.access, Access::Google);
  EXPECT_EQ(gmail.password, PasswordRule::AppPasswordTwoFactor);
  EXPECT_TRUE(gmail.app_password_page);
  EXPECT_EQ(gmail.domains.size(), 2u);
  EXPECT_TRUE(gmail.mx.empty());
  EXPECT_EQ(gmail.color, "#4285F4");
  ASSERT_TRUE(gmail.imap);
  EXPECT_EQ(gmail.imap->port, 993);
  EXPECT_EQ(gmail.smtp->port, 465);

  const Provider& workspace = by_id("google-workspace");
  EXPECT_EQ(workspace.access, Access::Google);
  EXPECT_TRUE(workspace.domains.empty());
  EXPECT_EQ(workspace.mx.size(), 2u);
  EXPECT_TRUE(workspace.app_password_page);

  const Provider& telus = by_id("telus");
  EXPECT_EQ(telus.access, Access::Google);
  EXPECT_FALSE(telus.imap);
  EXPECT_EQ(telus.password, PasswordRule::NotUsed);
  EXPECT_EQ(telus.note, "Mail runs on Google: sign in with your TELUS Google Account, not a mail password.");

  const Provider& outlook = by_id("microsoft-outlook");
  EXPECT_EQ(outlook.access, Access::Microsoft);
  EXPECT_EQ(outlook.domains.size(), 100u);
  ASSERT_TRUE(outlook.imap_switch);
  EXPECT_FALSE(outlook.imap_switch->has_value());
  EXPECT_TRUE(is_domain_name(outlook.name));

  const Provider& m365 = by_id("microsoft-365");
  EXPECT_TRUE(m365.domains.empty());
  EXPECT_EQ(m365.mx.size(), 4u);
  EXPECT_EQ(m365.color, "#00A4EF");

  const Provider& proton = by_id("proton");
  EXPECT_EQ(proton.access, Access::Bridge);
  EXPECT_EQ(proton.password, PasswordRule::AppPassword);
  EXPECT_EQ(proton.login, Login::Issued);
  EXPECT_EQ(proton.note, "Proton Mail needs Proton Mail Bridge running on this computer.");
  EXPECT_EQ(proton.color, "#6D4AFF");

  const Provider& hey = by_id("hey");
  EXPECT_EQ(hey.access, Access::NoImap);
  EXPECT_EQ(hey.note, "No IMAP or POP; HEY works only in its own apps and on the web.");

  const Provider& siteground = by_id("siteground");
  ASSERT_TRUE(siteground.imap);
  const auto* t = std::get_if<Host::Template>(&siteground.imap->host.v);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->suffix.empty());
  EXPECT_EQ(siteground.source, DiscoverySource::Autoconfig);
  EXPECT_TRUE(siteground.domains.empty());
  EXPECT_EQ(siteground.color, "#6164FF");

  const Provider& xserver = by_id("xserver");
  ASSERT_TRUE(xserver.imap);
  EXPECT_TRUE(std::holds_alternative<Host::Account>(xserver.imap->host.v));
  EXPECT_EQ(xserver.imap->port, 993);
  EXPECT_EQ(xserver.smtp->port, 465);
  EXPECT_EQ(xserver.source, DiscoverySource::Autoconfig);
  EXPECT_EQ(xserver.color, "#1B5FA6");
}

TEST(ProviderLookup, ByDomainTrimsFoldsAndMatchesWholeDomains) {
  const Provider* gmail = by_domain("gmail.com");
  ASSERT_NE(gmail, nullptr);
  EXPECT_EQ(gmail->id, "gmail");
  for (std::string_view text : {"  Gmail.COM ", "gmail.com.", "GMAIL.com...", "\tgmail.com\n", "\u00A0gmail.com\u3000"})
    EXPECT_EQ(by_domain(text), gmail) << text;
  for (std::string_view text : {"", "   ", "...", "mail.gmail.com", "xgmail.com", "gmail", "com", "gmail.co",
                                "gmail.com/", "gmail.c\xC3\xB6m"})
    EXPECT_EQ(by_domain(text), nullptr) << text;
  EXPECT_EQ(by_domain("hotmail.co.uk")->id, "microsoft-outlook");
}

TEST(ProviderLookup, ByMxTriesShorterSuffixesAtLabelBoundaries) {
  // The whole host is a listed suffix.
  auto whole = by_mx("google.com");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->first, MxMatch::Named);
  EXPECT_EQ(whole->second->id, "google-workspace");
  // Found after dropping leading labels, with case and trailing dots ignored.
  auto deep = by_mx(" ALT1.Aspmx.L.Google.COM.. ");
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->second, whole->second);
  // Inside a label does not count.
  EXPECT_FALSE(by_mx("notgoogle.com"));
  // A single unlisted label, and nothing at all.
  EXPECT_FALSE(by_mx("localhost"));
  EXPECT_FALSE(by_mx(""));
  EXPECT_FALSE(by_mx(" . "));
  // Non-ASCII bytes are compared unchanged, so they are never folded into a match.
  EXPECT_FALSE(by_mx("g\xC3\xB6ogle.com"));
  EXPECT_FALSE(by_mx("GOOGLE.\xC3\x87OM"));
}

TEST(ProviderLookup, SharedSuffixStopsTheSearch) {
  // mail.ru is listed by several records: no answer, although "ru" would be
  // tried next, and a host below it gets no answer either.
  EXPECT_FALSE(by_mx("mail.ru"));
  EXPECT_FALSE(by_mx("mxs.mail.ru"));
  // A longer listed suffix below a shared one still answers.
  auto work = by_mx("emx.biz.mail.ru");
  ASSERT_TRUE(work);
  EXPECT_EQ(work->second->id, "vk-workmail");
  // The shared suffix that no record lists.
  EXPECT_FALSE(by_mx("mx.amazonaws.com"));
  auto region = by_mx("inbound-smtp.eu-west-1.amazonaws.com");
  ASSERT_TRUE(region);
  EXPECT_EQ(region->second->id, "amazon-workmail-eu-west-1");
}

TEST(ProviderLookup, UnnamedAndChosenRows) {
  auto reg = by_mx("mx0.123-reg.co.uk");
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->first, MxMatch::Unnamed);
  EXPECT_EQ(reg->second->id, "123-reg");
  auto ionos = by_mx("mx00.kundenserver.de");
  ASSERT_TRUE(ionos);
  EXPECT_EQ(ionos->first, MxMatch::Unnamed);
  EXPECT_EQ(ionos->second->id, "ionos");
  auto proton = by_mx("mail.protonmail.ch");
  ASSERT_TRUE(proton);
  EXPECT_EQ(proton->first, MxMatch::Named);
  EXPECT_EQ(proton->second->id, "proton-business");
}

TEST(ProviderLookup, SearchesOverOtherTables) {
  const DomainRow domains[] = {{"a.example", 0}, {"b.example", 1}};
  const MxRow mx[] = {{"far.example", MxMatch::Named, 5}, {"x.example", MxMatch::Unnamed, 1}};
  EXPECT_EQ(find_domain(domains, "B.Example."), 1);
  EXPECT_FALSE(find_domain(domains, "c.example"));
  EXPECT_EQ(find_mx(mx, "m.x.example", 2), (std::pair{MxMatch::Unnamed, std::uint16_t{1}}));
  // A row whose provider is past the records answers nothing.
  EXPECT_FALSE(find_mx(mx, "far.example", 2));
}

// The first call fixes the answer for the rest of the process, so each case
// runs in a process of its own.
TEST(GoogleSignIn, OfferedOnlyForExactlyOne) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {nullptr, false}, {"", false}, {"true", false}, {"yes", false}, {"01", false}, {" 1", false}, {"1 ", false},
      {"1", true}};
  for (const auto& [value, offered] : cases) {
    SCOPED_TRACE(value ? value : "(unset)");
    EXPECT_EXIT(
        {
          if (value)
            setenv("TOVRA_GOOGLE_SIGN_IN", value, 1);
          else
            unsetenv("TOVRA_GOOGLE_SIGN_IN");
          std::_Exit(provider::google_sign_in_offered() ? 3 : 4);
        },
        ::testing::ExitedWithCode(offered ? 3 : 4), "");
  }
}

TEST(GoogleSignIn, KeepsItsFirstAnswer) {
  EXPECT_EXIT(
      {
        setenv("TOVRA_GOOGLE_SIGN_IN", "1", 1);
        const bool first = provider::google_sign_in_offered();
        unsetenv("TOVRA_GOOGLE_SIGN_IN");
        std::_Exit(first && provider::google_sign_in_offered() ? 3 : 4);
      },
      ::testing::ExitedWithCode(3), "");
  EXPECT_EXIT(
      {
        unsetenv("TOVRA_GOOGLE_SIGN_IN");
        const bool first = provider::google_sign_in_offered();
        setenv("TOVRA_GOOGLE_SIGN_IN", "1", 1);
        std::_Exit(!first && !provider::google_sign_in_offered() ? 3 : 4);
      },
      ::testing::ExitedWithCode(3), "");
}

}  // namespace
}  // namespace orvel_api::providers
