// Discovery against a real name server: dnsmasq on loopback in a network
// namespace of its own (tests/servers/dns.sh), with /etc/resolv.conf naming
// it. Skipped outside that namespace.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "orvel_core/task/runtime.hpp"
#include "source_gmail/discover/discover.hpp"
#include "source_gmail/discover/dns/resolver.hpp"
#include "source_gmail/discover/fetch.hpp"
#include "source_gmail/discover/https_testing.hpp"
#include "source_gmail/discover/lookups.hpp"

extern char** environ;

namespace source_gmail::discover {
namespace {

using orvel_api::provider::DiscoverySource;
using orvel_api::provider::Security;
using orvel_api::provider::ServerSetting;
using orvel_api::provider::UsernameForm;

constexpr std::size_t kManyExchangers = 40;

// The zone every live test is served.
std::string zone() {
  std::string c =
      "port=53\nlisten-address=127.0.0.1\nbind-interfaces\nno-resolv\nno-hosts\nno-negcache\n"
      "mx-host=example.test,mx2.example.test,20\n"
      "mx-host=example.test,mx1.example.test,10\n"
      "srv-host=_imaps._tcp.example.test,imap.example.test,993,0,5\n"
      "srv-host=_submission._tcp.example.test,smtp.example.test,587,0,5\n"
      "srv-host=_imaps._tcp.half.example.test,imap.half.example.test,993\n"
      "local=/nothing-here.test/\n"
      "local=/example.test/\n"
      "address=/private.example.test/127.0.0.1\n"
      "address=/autoconfig.example.test/127.0.0.1\n"
      "address=/example.test/127.0.0.1\n";
  // Too many for one datagram without EDNS: the answer comes truncated.
  for (std::size_t i = 0; i < kManyExchangers; ++i)
    c += "mx-host=big.example.test,exchanger-number-" + std::to_string(i) + ".mail.big.example.test," +
         std::to_string(i) + "\n";
  return c;
}

class DnsLive : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("ORVEL_DNS_NAMESPACE")) GTEST_SKIP() << "runs under tests/servers/dns.sh";
    auto built = orvel_core::task::Runtime::build({});
    ASSERT_TRUE(built.has_value());
    rt_ = std::move(*built);
    char tmpl[] = "/tmp/orvel-dns-live-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::ofstream(dir_ / "dnsmasq.conf") << zone();
    start_dnsmasq();
    set_resolv_conf("nameserver 127.0.0.1\n");
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  void start_dnsmasq() {
    const std::string bin = std::getenv("ORVEL_DNSMASQ") ? std::getenv("ORVEL_DNSMASQ") : "/usr/sbin/dnsmasq";
    const std::string conf = "--conf-file=" + (dir_ / "dnsmasq.conf").string();
    std::vector<std::string> args = {bin, "--no-daemon", "--pid-file=", "--log-facility=" + (dir_ / "dnsmasq.log").string(), conf};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(::posix_spawn(&pid_, bin.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    // Ready once it answers.
    dns::Resolver probe({boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 53)});
    for (int i = 0; i < 100; ++i) {
      if (rt_->block_on(probe.query("example.test", dns::kMx))) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    FAIL() << "dnsmasq did not start";
  }

  void set_resolv_conf(const std::string& text) {
    const char* path = std::getenv("ORVEL_RESOLV_CONF");
    ASSERT_NE(path, nullptr);
    std::ofstream(path, std::ios::trunc) << text;
  }

  std::unique_ptr<orvel_core::task::Runtime> rt_;
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

TEST_F(DnsLive, MailExchangersAndServiceRecordsFromTheSystemsNameServer) {
  auto resolver = std::make_shared<dns::Resolver>();
  EXPECT_EQ(rt_->block_on(lookup_mx(resolver, "Example.TEST.")),
            (orvel_core::Result<std::vector<std::string>, Fail>(std::vector<std::string>{"mx1.example.test",
                                                                                          "mx2.example.test"})));
  auto srv = rt_->block_on(lookup_srv(resolver, "_imaps._tcp.example.test", Security::Implicit));
  ASSERT_TRUE(srv.has_value());
  EXPECT_EQ(*srv, (std::vector<ServerSetting>{{"imap.example.test", 993, Security::Implicit, UsernameForm::Address{}}}));
  EXPECT_EQ(rt_->block_on(resolver->query("nothing-here.test", dns::kMx)),
            (orvel_core::Result<std::vector<dns::Record>, Fail>(orvel_core::Err(Fail::Absent))));
}

TEST_F(DnsLive, ATruncatedAnswerIsReadOverTcp) {
  auto resolver = std::make_shared<dns::Resolver>();
  auto got = rt_->block_on(lookup_mx(resolver, "big.example.test"));
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), kManyExchangers);
  EXPECT_EQ(got->front(), "exchanger-number-0.mail.big.example.test");
}

TEST_F(DnsLive, AResolverReadsTheServerListOnce) {
  dns::Resolver resolver;
  ASSERT_TRUE(rt_->block_on(resolver.query("example.test", dns::kMx)));
  set_resolv_conf("nameserver 127.0.0.9\n");
  // Still the server it read first; a new resolver reads the file again.
  EXPECT_TRUE(rt_->block_on(resolver.query("example.test", dns::kMx)));
  dns::Resolver fresh;
  EXPECT_EQ(rt_->block_on(fresh.query("example.test", dns::kMx)),
            (orvel_core::Result<std::vector<dns::Record>, Fail>(orvel_core::Err(Fail::Unanswered))));
}

TEST_F(DnsLive, AServerWithNothingBehindItIsPassedOver) {
  set_resolv_conf("nameserver 127.0.0.9\nnameserver 127.0.0.1\n");
  dns::Resolver resolver;
  auto got = rt_->block_on(resolver.query("example.test", dns::kMx));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 2u);

  set_resolv_conf("nameserver 127.0.0.9\n");
  dns::Resolver nobody;
  EXPECT_EQ(rt_->block_on(nobody.query("example.test", dns::kMx)),
            (orvel_core::Result<std::vector<dns::Record>, Fail>(orvel_core::Err(Fail::Unanswered))));
}

// Counts the connections made to 127.0.0.1:443 and closes them.
class Port443 {
 public:
  Port443() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(443);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0) std::abort();
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        ++connections_;
        ::close(c);
      }
    });
  }
  ~Port443() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int connections() const { return connections_.load(); }

 private:
  int fd_ = -1;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

TEST_F(DnsLive, APublicOnlyFetchRefusesANameOfAPrivateAddress) {
  Port443 port;
  using Got = orvel_core::Result<std::string, Fail>;
  EXPECT_EQ(rt_->block_on(fetch("https://autoconfig.private.example.test/mail/config-v1.1.xml", true)),
            Got(orvel_core::Err(Fail::Unanswered)));
  EXPECT_EQ(port.connections(), 0);
  // Without the restriction the same request goes out (and fails in TLS).
  EXPECT_EQ(rt_->block_on(fetch("https://autoconfig.private.example.test/mail/config-v1.1.xml", false)),
            Got(orvel_core::Err(Fail::Unanswered)));
  EXPECT_GE(port.connections(), 1);
}

TEST_F(DnsLive, DiscoveryTakesServiceRecordsOfBothSides) {
  const Discovery d = rt_->block_on(discover(" Ann@Example.test ", true));
  EXPECT_EQ(d.address, "Ann@Example.test");
  EXPECT_EQ(d.source, DiscoverySource::Srv);
  EXPECT_EQ(d.smtp_source, std::nullopt);
  EXPECT_EQ(d.imap, (std::vector<ServerSetting>{{"imap.example.test", 993, Security::Implicit, UsernameForm::Address{}}}));
  EXPECT_EQ(d.smtp,
            (std::vector<ServerSetting>{{"smtp.example.test", 587, Security::Starttls, UsernameForm::Address{}}}));
  EXPECT_TRUE(d.complete);
}

TEST_F(DnsLive, DiscoveryWithIncomingServiceRecordsOnly) {
  // The documents' hosts resolve to a private address and there is no MX
  // record: nothing fills the outgoing side.
  const Discovery d = rt_->block_on(discover("ann@half.example.test", true));
  EXPECT_EQ(d.source, DiscoverySource::Srv);
  EXPECT_EQ(d.imap,
            (std::vector<ServerSetting>{{"imap.half.example.test", 993, Security::Implicit, UsernameForm::Address{}}}));
  EXPECT_TRUE(d.smtp.empty());
  EXPECT_TRUE(d.complete);
}

}  // namespace
}  // namespace source_gmail::discover

namespace source_gmail::discover {
namespace {

TEST_F(DnsLive, DiscoveryReadsTheDocumentOfTheAutoconfigHost) {
  ASSERT_TRUE(testing::make_authority(dir_ / "ca", "autoconfig.doc.example.test doc.example.test"));
  ::setenv("SSL_CERT_FILE", (dir_ / "ca" / "ca.pem").c_str(), 1);
  {
    testing::DocumentServer server(dir_ / "ca", 443);
    server.route("/mail/config-v1.1.xml?emailaddress=ann%40doc.example.test",
                 {"200 OK", "",
                  "<clientConfig version=\"1.1\"><emailProvider><displayName>Doc Mail</displayName>"
                  "<incomingServer type=\"imap\"><hostname>imap.doc.example.test</hostname><port>993</port>"
                  "<socketType>SSL</socketType></incomingServer>"
                  "<outgoingServer type=\"smtp\"><hostname>smtp.doc.example.test</hostname><port>465</port>"
                  "<socketType>SSL</socketType><username>%EMAILLOCALPART%</username></outgoingServer>"
                  "</emailProvider></clientConfig>"});
    // The autoconfig host is private here, so only an unrestricted run reaches it.
    const Discovery d = rt_->block_on(discover("ann@doc.example.test", false));
    EXPECT_EQ(d.source, DiscoverySource::Autoconfig);
    EXPECT_EQ(d.provider_name, "Doc Mail");
    EXPECT_EQ(d.imap,
              (std::vector<ServerSetting>{{"imap.doc.example.test", 993, Security::Implicit, UsernameForm::Address{}}}));
    EXPECT_EQ(d.smtp, (std::vector<ServerSetting>{
                          {"smtp.doc.example.test", 465, Security::Implicit, UsernameForm::LocalPart{}}}));
    EXPECT_TRUE(d.complete);
    EXPECT_EQ(d.reason, std::nullopt);

    const Discovery restricted = rt_->block_on(discover("ann@doc.example.test", true));
    EXPECT_EQ(restricted.source, DiscoverySource::Guess);
    ASSERT_FALSE(restricted.imap.empty());
    EXPECT_EQ(restricted.imap.front().host, "imap.doc.example.test");
  }
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace source_gmail::discover
