// Discovery over a scripted name server and stand-in document downloads:
// the address test, the short cut of the tables, and how the sources are
// merged or guessed from.

#include "source_gmail/discover/discover.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orvel_core/task/runtime.hpp"
#include "orvel_core/task/select.hpp"
#include "source_gmail/discover/dns/scripted_testing.hpp"
#include "source_gmail/discover/provider_answer.hpp"
#include "source_gmail/discover/testing.hpp"

namespace source_gmail::discover {
namespace {

using dns::Bytes;
using dns::testing::answer_to;
using dns::testing::AnswerShape;
using dns::testing::mx_rdata;
using dns::testing::rr;
using dns::testing::ScriptedServer;
using dns::testing::srv_rdata;
using orvel_api::provider::DiscoverySource;
using orvel_api::provider::ProviderKind;
using orvel_api::provider::Security;
using orvel_api::provider::ServerSetting;
using orvel_api::provider::UsernameForm;

// The question name of a query, lower-cased.
std::string asked_name(const Bytes& q) {
  auto n = dns::wire::name(q, 12);
  std::string out = n ? n->first : "";
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::string doc(std::string_view display, std::string_view imap_host, std::string_view smtp_host) {
  std::string out = "<clientConfig version=\"1.1\"><emailProvider><displayName>" + std::string(display) +
                    "</displayName><incomingServer type=\"imap\"><hostname>" + std::string(imap_host) +
                    "</hostname><port>993</port><socketType>SSL</socketType></incomingServer>";
  if (!smtp_host.empty())
    out += "<outgoingServer type=\"smtp\"><hostname>" + std::string(smtp_host) +
           "</hostname><port>587</port><socketType>STARTTLS</socketType></outgoingServer>";
  return out + "</emailProvider></clientConfig>";
}

// What the stand-in download gives for a URL; a URL not listed is Absent.
struct Download {
  enum class Kind { Text, Unanswered, Hang } kind = Kind::Text;
  std::string text;
};

class Discover : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = orvel_core::task::Runtime::build({});
    ASSERT_TRUE(built.has_value());
    rt_ = std::move(*built);
    std::vector<ProviderRow> rows = {
        testing::password_row("final-mail", "Final Mail", "imap.final.example", "smtp.final.example"),
        testing::password_row("checked-host", "Checked Host", "imap.checked.example", "smtp.checked.example"),
        testing::row_of_kind(SignInKind::Microsoft, "microsoft-365", "Microsoft 365"),
    };
    rows[1].from_autoconfig = true;
    tables_ = ProviderTables(std::move(rows), {{"final.example", 0}, {"checked.example", 1}},
                             {{"protection.outlook.example", MxEntry::Match::Named, 2}});
  }

  // Answers each name as `zone` says; names not in it do not exist.
  void serve(std::map<std::string, AnswerShape> zone) {
    server_ = std::make_unique<ScriptedServer>([zone = std::move(zone)](const Bytes& q, bool) -> std::optional<Bytes> {
      auto it = zone.find(asked_name(q));
      return answer_to(q, it == zone.end() ? AnswerShape{3, false, {}} : it->second);
    });
  }

  Discovery run(std::string address, bool public_only = false) {
    Sources s;
    s.tables = &tables_;
    s.database_origin = "https://db.example";
    auto servers = server_ ? dns::Resolver::Servers{server_->endpoint()} : dns::Resolver::Servers{};
    s.resolver = [servers] { return std::make_shared<dns::Resolver>(servers); };
    s.fetch = [this](std::string url, bool p) -> boost::asio::awaitable<orvel_core::Result<std::string, Fail>> {
      Download d;
      {
        std::lock_guard lk(m_);
        fetched_.push_back(url);
        public_only_seen_.push_back(p);
        auto it = downloads_.find(url);
        if (it == downloads_.end()) co_return orvel_core::Err(Fail::Absent);
        d = it->second;
      }
      if (d.kind == Download::Kind::Unanswered) co_return orvel_core::Err(Fail::Unanswered);
      if (d.kind == Download::Kind::Hang) co_await orvel_core::task::sleep(std::chrono::seconds(3));
      co_return d.text;
    };
    return rt_->block_on(discover(std::move(address), public_only, std::move(s)));
  }

  std::size_t fetches() {
    std::lock_guard lk(m_);
    return fetched_.size();
  }

  std::unique_ptr<orvel_core::task::Runtime> rt_;
  ProviderTables tables_;
  std::unique_ptr<ScriptedServer> server_;
  std::mutex m_;
  std::map<std::string, Download> downloads_;
  std::vector<std::string> fetched_;
  std::vector<bool> public_only_seen_;
};

const std::string kDoc1 = "https://autoconfig.example.com/mail/config-v1.1.xml?emailaddress=ann%40example.com";
const std::string kDoc2 = "https://example.com/.well-known/autoconfig/mail/config-v1.1.xml";
const std::string kDoc3 = "https://db.example/v1.1/example.com";

ServerSetting at(std::string host, std::uint16_t port, Security s) {
  return ServerSetting{std::move(host), port, s, UsernameForm::Address{}};
}

const std::vector<ServerSetting> kGuessedImap = {at("imap.example.com", 993, Security::Implicit),
                                                 at("mail.example.com", 993, Security::Implicit)};
const std::vector<ServerSetting> kGuessedSmtp = {at("smtp.example.com", 465, Security::Implicit),
                                                 at("smtp.example.com", 587, Security::Starttls),
                                                 at("mail.example.com", 465, Security::Implicit)};

TEST_F(Discover, InvalidAddressesAskNothing) {
  serve({});
  for (std::string address : {"ann@b@example.com", "@example.com", "ann@", "ann@example", "ann@exa_mple.com",
                              "ann@exa mple.com", "", "no-at.example.com"}) {
    SCOPED_TRACE(address);
    const Discovery d = run(address);
    EXPECT_EQ(d.provider, ProviderKind::Unknown);
    EXPECT_EQ(d.source, DiscoverySource::Guess);
    EXPECT_TRUE(d.complete);
    EXPECT_EQ(d.reason, std::optional<Kept>(kInvalidAddress));
    EXPECT_TRUE(d.imap.empty());
  }
  EXPECT_EQ(server_->udp_queries(), 0);
  EXPECT_EQ(fetches(), 0u);
}

TEST_F(Discover, AFinalRowAnswersWithoutTheNetwork) {
  serve({});
  const Discovery d = run("  Ann@Final.EXAMPLE.  ");
  EXPECT_EQ(d.address, "Ann@Final.EXAMPLE.");
  EXPECT_EQ(d.source, DiscoverySource::KnownProvider);
  EXPECT_EQ(d.provider_id, "final-mail");
  EXPECT_EQ(server_->udp_queries(), 0);
  EXPECT_EQ(fetches(), 0u);
}

TEST_F(Discover, ThePlanAsksAboutTheLowerCaseDomain) {
  serve({});
  const Discovery d = run(" Ann@Example.COM.. ", true);
  EXPECT_EQ(d.address, "Ann@Example.COM..");
  std::vector<std::string> urls;
  {
    std::lock_guard lk(m_);
    urls = fetched_;
    for (bool p : public_only_seen_) EXPECT_TRUE(p);
  }
  std::sort(urls.begin(), urls.end());
  std::vector<std::string> want = {
      "https://autoconfig.example.com/mail/config-v1.1.xml?emailaddress=Ann%40Example.COM..", kDoc2, kDoc3};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(urls, want);
  // Four service names and the MX question.
  EXPECT_EQ(server_->udp_queries(), 5);
}

TEST_F(Discover, DomainsOfOtherScriptsAndATrailingDot) {
  serve({});
  struct Case {
    const char* address;
    std::string well_known;  // the second document's URL
  } cases[] = {
      {"ann@B\xC3\x9C" "cher.Example", "https://b\xC3\x9C" "cher.example/.well-known/autoconfig/mail/config-v1.1.xml"},
      {"ann@LocalDomain.", "https://localdomain/.well-known/autoconfig/mail/config-v1.1.xml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    {
      std::lock_guard lk(m_);
      fetched_.clear();
    }
    const Discovery d = run(c.address);
    EXPECT_NE(d.reason, std::optional<Kept>(kInvalidAddress));
    std::lock_guard lk(m_);
    EXPECT_NE(std::find(fetched_.begin(), fetched_.end(), c.well_known), fetched_.end());
  }
}

TEST_F(Discover, NothingFound) {
  struct Case {
    const char* name;
    bool dns_reachable;
    std::map<std::string, Download> downloads;
    bool complete;
    Kept reason;
  } cases[] = {
      {"every lookup unreachable", false,
       {{kDoc1, {Download::Kind::Unanswered}}, {kDoc2, {Download::Kind::Unanswered}}, {kDoc3, {Download::Kind::Unanswered}}},
       false, kOffline},
      {"one lookup timed out", true, {{kDoc2, {Download::Kind::Hang}}}, false, kTimeout},
      {"every lookup answered", true, {}, true, kNotFound},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.reset();
    if (c.dns_reachable) serve({});
    downloads_ = c.downloads;
    const Discovery d = run("ann@example.com");
    EXPECT_EQ(d.source, DiscoverySource::Guess);
    EXPECT_EQ(d.complete, c.complete);
    EXPECT_EQ(d.reason, std::optional<Kept>(c.reason));
    if (c.reason == kOffline) {
      EXPECT_EQ(d.provider, ProviderKind::Unknown);
      EXPECT_TRUE(d.imap.empty());
      EXPECT_TRUE(d.smtp.empty());
    } else {
      EXPECT_EQ(d.provider, ProviderKind::Imap);
      EXPECT_EQ(d.imap, kGuessedImap);
      EXPECT_EQ(d.smtp, kGuessedSmtp);
    }
  }
}

TEST_F(Discover, ServiceRecordsWinOverOtherSources) {
  const AnswerShape imaps{0, false, {rr("_imaps._tcp.example.com", dns::kSrv, srv_rdata(0, 0, 993, "imap.srv.example"))}};
  const AnswerShape submission{
      0, false, {rr("_submission._tcp.example.com", dns::kSrv, srv_rdata(0, 0, 587, "smtp.srv.example"))}};

  // Outgoing records only: the incoming side is guessed.
  serve({{"_submission._tcp.example.com", submission}});
  Discovery d = run("ann@example.com");
  EXPECT_EQ(d.source, DiscoverySource::Guess);
  EXPECT_EQ(d.imap, kGuessedImap);
  EXPECT_EQ(d.smtp, (std::vector<ServerSetting>{at("smtp.srv.example", 587, Security::Starttls)}));
  EXPECT_EQ(d.smtp_source, DiscoverySource::Srv);
  EXPECT_EQ(d.reason, std::optional<Kept>(kNotFound));

  // Incoming records and a document with both lists.
  serve({{"_imaps._tcp.example.com", imaps}});
  downloads_ = {{kDoc1, {Download::Kind::Text, doc("Example Mail", "imap.doc.example", "smtp.doc.example")}}};
  d = run("ann@example.com");
  EXPECT_EQ(d.source, DiscoverySource::Srv);
  EXPECT_EQ(d.imap, (std::vector<ServerSetting>{at("imap.srv.example", 993, Security::Implicit)}));
  EXPECT_EQ(d.smtp, (std::vector<ServerSetting>{at("smtp.doc.example", 587, Security::Starttls)}));
  EXPECT_EQ(d.smtp_source, DiscoverySource::Autoconfig);
  EXPECT_EQ(d.provider_name, "Example Mail");
  EXPECT_TRUE(d.complete);
  EXPECT_EQ(d.reason, std::nullopt);

  // Both sides: the documents are not waited for.
  serve({{"_imaps._tcp.example.com", imaps}, {"_submission._tcp.example.com", submission}});
  downloads_ = {{kDoc1, {Download::Kind::Hang}}};
  d = run("ann@example.com");
  EXPECT_EQ(d.source, DiscoverySource::Srv);
  EXPECT_EQ(d.smtp_source, std::nullopt);
  EXPECT_EQ(d.imap.size(), 1u);
  EXPECT_EQ(d.smtp.size(), 1u);
  EXPECT_TRUE(d.complete);
}

TEST_F(Discover, DocumentsAndMailExchangers) {
  // The first document that reads wins.
  serve({});
  downloads_ = {{kDoc1, {Download::Kind::Text, doc("First", "imap.first.example", "")}},
                {kDoc3, {Download::Kind::Text, doc("Third", "imap.third.example", "smtp.third.example")}}};
  Discovery d = run("ann@example.com");
  EXPECT_EQ(d.source, DiscoverySource::Autoconfig);
  EXPECT_EQ(d.provider_name, "First");
  EXPECT_EQ(d.imap, (std::vector<ServerSetting>{at("imap.first.example", 993, Security::Implicit)}));
  EXPECT_TRUE(d.smtp.empty());
  EXPECT_EQ(d.smtp_source, std::nullopt);

  // A Microsoft mail exchanger outweighs a document.
  serve({{"example.com", {0, false, {rr("example.com", dns::kMx, mx_rdata(0, "tenant.mail.protection.outlook.example"))}}}});
  d = run("ann@example.com");
  EXPECT_EQ(d.source, DiscoverySource::Mx);
  EXPECT_EQ(d.provider, ProviderKind::Microsoft);
  EXPECT_EQ(d.provider_id, "microsoft-365");
  EXPECT_TRUE(d.imap.empty());

  // A row taken from the database is checked against the network: a
  // document replaces its servers but keeps its name.
  serve({});
  downloads_ = {{"https://autoconfig.checked.example/mail/config-v1.1.xml?emailaddress=ann%40checked.example",
                 {Download::Kind::Text, doc("Other Name", "imap.fresh.example", "smtp.fresh.example")}}};
  d = run("ann@checked.example");
  EXPECT_EQ(d.source, DiscoverySource::Autoconfig);
  EXPECT_EQ(d.provider_id, "checked-host");
  EXPECT_EQ(d.provider_name, "Checked Host");
  EXPECT_EQ(d.imap, (std::vector<ServerSetting>{at("imap.fresh.example", 993, Security::Implicit)}));

  // Without a document such a row stands as it is.
  downloads_.clear();
  d = run("ann@checked.example");
  EXPECT_EQ(d.source, DiscoverySource::Autoconfig);
  EXPECT_EQ(d.imap, (std::vector<ServerSetting>{at("imap.checked.example", 993, Security::Implicit)}));
}

TEST_F(Discover, WithoutADatabaseOriginThatDocumentHasNoAnswer) {
  server_.reset();  // no name server either
  downloads_ = {{kDoc1, {Download::Kind::Unanswered}}, {kDoc2, {Download::Kind::Unanswered}}};
  Sources s;
  s.tables = &tables_;
  s.resolver = [] { return std::make_shared<dns::Resolver>(dns::Resolver::Servers{}); };
  s.fetch = [this](std::string url, bool) -> boost::asio::awaitable<orvel_core::Result<std::string, Fail>> {
    {
      std::lock_guard lk(m_);
      fetched_.push_back(url);
    }
    co_return orvel_core::Err(Fail::Unanswered);
  };
  const Discovery d = rt_->block_on(discover("ann@example.com", false, std::move(s)));
  EXPECT_EQ(d.reason, std::optional<Kept>(kOffline));
  EXPECT_EQ(fetches(), 2u);
}

TEST_F(Discover, FormEncoding) {
  EXPECT_EQ(form_encoded("Ann B+c@ex-a_m.p*le"), "Ann+B%2Bc%40ex-a_m.p*le");
  EXPECT_EQ(form_encoded("b\xC3\xBC"), "b%C3%BC");
}

}  // namespace
}  // namespace source_gmail::discover
