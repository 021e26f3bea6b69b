// The automatic outgoing-server set-up: which servers an attempt tries, which
// accounts the tick starts an attempt for, the waits between attempts, and
// whole attempts against a real Postfix with the program's SMTP client.

#include "orvel_engine/worker/sending/setup.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "orvel_engine/api.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/providers/providers.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/accounts/discover.hpp"
#include "orvel_engine/worker/accounts/smtp_setup.hpp"
#include "orvel_engine/worker/accounts/testing.hpp"
#include "orvel_engine/worker/sync/demo_testing.hpp"
#include "orvel_testing/servers.hpp"

namespace orvel_engine::worker {
namespace send_setup_test {

using orvel_api::accounts::SmtpServer;
using orvel_api::provider::Tls;
using sending::Candidate;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kHandle = "77777777-1111-4222-8333-444444444444";

// A loopback port that nothing listens on: bound once, then let go.
std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A provider lookup that answers the outgoing servers it was given.
class ListedServers : public Discoverer {
 public:
  explicit ListedServers(std::vector<orvel_api::provider::ServerSetting> smtp) : smtp_(std::move(smtp)) {}
  boost::asio::awaitable<orvel_api::provider::Discovery> discover(std::string address, bool) override {
    asked.push_back(address);
    orvel_api::provider::Discovery d;
    d.address = std::move(address);
    d.smtp = smtp_;
    d.complete = true;
    co_return d;
  }
  orvel_api::provider::Discovery offline(std::string_view) const override { return {}; }
  std::vector<std::string> asked;

 private:
  std::vector<orvel_api::provider::ServerSetting> smtp_;
};

// IMAP account "mail" (alice@example.org, user alice on 127.0.0.1) without
// outgoing settings, its IMAP password stored, watched. `rows` is run after
// the account's rows.
struct Rig : testing::ImapAccountRig {
  explicit Rig(std::string_view password = "secret", std::string_view rows = "") {
    EXPECT_TRUE(rig.sql(
        "INSERT INTO accounts VALUES('mail','Work','imap','Alice','alice@example.org',0,'folders',1);"
        "INSERT INTO imap_accounts(a,host,port,tls,username,test_ca,credential,fixture_file,server_caps) "
        "VALUES('mail','127.0.0.1',993,'implicit','alice',NULL,'" + std::string(kHandle) + "',0,'IMAP4rev1');"
        "INSERT INTO collections VALUES('mail','mail:inbox','Inbox','inbox'),('mail','mail:sent','Sent','sent');"));
    if (!rows.empty()) {
      EXPECT_TRUE(rig.sql(rows));
    }
    put(kHandle, password, "127.0.0.1");
    w().accounts().track("mail");
  }
  sending::Setup& setup() { return w().accounts().outgoing(); }
  void tick(Clock::time_point now) {
    rt->block_on([](Worker& w, Clock::time_point at) -> boost::asio::awaitable<void> {
      sending::tick(w, at);
      co_return;
    }(w(), now));
  }
  bool running() {
    auto it = setup().checks.find("mail");
    return it != setup().checks.end() && it->second.running;
  }
  // The program's SMTP client (and nothing else of its providers).
  void real_smtp() {
    providers::Providers only;
    only.smtp = providers::product()->smtp;
    providers::apply(only, w().accounts());
  }
  std::string settings_line() {
    return text("SELECT host||' '||port||' '||starttls||' '||username||' '||(credential IS NULL)||' '||sent||' '||"
                "append_copy FROM smtp_settings WHERE a='mail'");
  }
  static std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const auto& l : log::recent_log())
      if (l.label == "outgoing server") out.push_back(l.detail);
    return out;
  }
  static std::string last_line() {
    auto all = lines();
    return all.empty() ? std::string() : all.back();
  }
};

TEST(SendSetupCandidates, OnlyAcceptableServersAreTakenAndAtMostThree) {
  const Candidate other1{"smtp.other.net", 587, true};
  const Candidate other2{"mail.elsewhere.org", 465, false};
  const Candidate own1{"smtp.example.com", 587, true};
  const Candidate own2{"mail.example.com", 465, false};
  const Candidate own3{"out.example.com", 25, true};
  const Candidate near{"localhost", 2525, true};
  struct Case {
    std::string name;
    std::vector<Candidate> offered;
    bool chosen;
    std::string imap_host;
    bool fixture;
    std::vector<Candidate> want;
  };
  const std::vector<Case> cases = {
      {"five offered, the first four off the IMAP server", {other1, other2, other1, other2, own1}, false,
       "imap.example.com", false, {own1}},
      {"no more than three acceptable ones", {own1, other1, own2, own3, own1}, false, "imap.example.com", false,
       {own1, own2, own3}},
      {"a chosen server off the IMAP server", {other1}, true, "imap.example.com", false, {other1}},
      {"a suggestion off the IMAP server", {other1}, false, "imap.example.com", false, {}},
      {"a test profile drops servers off this computer, which still count", {own1, own2, own3, near}, false,
       "imap.example.com", true, {}},
      {"a test profile keeps loopback servers", {near}, false, "127.0.0.1", true, {near}},
      {"nothing offered", {}, false, "imap.example.com", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sending::to_try(c.offered, c.chosen, c.imap_host, c.fixture), c.want);
  }
}

// Which accounts the tick starts an attempt for. In a test profile without
// a hint no server is tried, so every attempt started fails at once with
// "smtpNotFound" without any network.
TEST(SendSetupTick, StartsAnAttemptOnlyForAPlainImapAccountThatNeedsOne) {
  struct Case {
    std::string name;
    std::string rows;
    std::function<void(Rig&)> before;
    bool starts;
  };
  const std::vector<Case> cases = {
      {"an account without outgoing settings", "", {}, true},
      {"stored outgoing settings",
       "INSERT INTO smtp_settings VALUES('mail','127.0.0.1',587,1,'alice',NULL,'mail:sent',0);", {}, false},
      {"a Google account", "", [](Rig& r) { testing::add_google_record(r.w(), "mail"); }, false},
      {"an account that signs in with OAuth", "UPDATE imap_accounts SET oauth='microsoft' WHERE a='mail';", {},
       false},
      {"an account that only receives mail", "UPDATE imap_accounts SET public_only=4 WHERE a='mail';", {}, false},
      {"no own address", "UPDATE accounts SET endpoint=NULL WHERE id='mail';", {}, false},
      {"the network offline", "",
       [](Rig& r) { r.w().connectivity.assume(orvel_api::accounts::NetworkPath::Offline); }, false},
      {"an account no longer watched", "", [](Rig& r) { r.w().sync().runs().watches.erase("mail"); }, false},
      {"nothing asked for a pass", "", [](Rig& r) { r.w().send_setup = false; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r("secret", c.rows);
    r.w().settings.fixture = true;
    r.w().send_setup = true;
    if (c.before) c.before(r);
    r.tick(Clock::now());
    EXPECT_EQ(r.running(), c.starts);
    EXPECT_EQ(r.setup().tried.contains("mail"), c.starts);
    if (!c.starts) continue;
    EXPECT_EQ(r.last_line(), "mail: setting up its outgoing server");
    EXPECT_EQ(r.setup().attempts.at("mail"), 0u);
    r.drain();
    const auto& check = r.setup().checks.at("mail");
    EXPECT_FALSE(check.running);
    EXPECT_EQ(check.attempts, 1u);
    EXPECT_NE(r.last_line().find("smtpNotFound"), std::string::npos) << r.last_line();
    EXPECT_EQ(r.count("SELECT count(*) FROM smtp_settings"), 0);
  }
}

TEST(SendSetupTick, TheAccountPassRunsAtMostOnceASecond) {
  Rig r;
  r.w().settings.fixture = true;
  r.w().send_setup = true;
  const auto t0 = Clock::now();
  r.tick(t0);
  ASSERT_TRUE(r.running());
  EXPECT_FALSE(r.w().send_setup);
  r.drain();  // fails; asks for another pass
  // A new hint would start an attempt at once, but not within the second.
  r.setup().hint("mail", SmtpServer{"127.0.0.1", closed_port(), Tls::Starttls, false});
  r.tick(t0 + std::chrono::milliseconds(999));
  EXPECT_FALSE(r.running());
  EXPECT_TRUE(r.w().send_setup);  // left for the next pass
  r.tick(t0 + std::chrono::seconds(1));
  EXPECT_TRUE(r.running());
  EXPECT_FALSE(r.w().send_setup);
  EXPECT_FALSE(r.setup().hints.contains("mail"));  // a suggestion is used once
}

TEST(SendSetupTick, AnnouncingChangedAccountsAsksForAPass) {
  Rig r;
  struct Case {
    std::string name;
    std::vector<std::string> accounts;
    Changed what;
    bool asks;
  };
  const std::vector<Case> cases = {
      {"an account", {"mail"}, Changed{}, true},
      {"the directory", {}, Changed{.directory = true}, true},
      {"neither", {}, Changed{.list = true}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    r.w().send_setup = false;
    ASSERT_TRUE(r.w().changed(c.accounts, {}, c.what));
    EXPECT_EQ(r.w().send_setup, c.asks);
  }
}

TEST(SendSetupTick, AProfileCopyNeverStartsAnAttempt) {
  Rig r;
  r.w().settings.fixture = true;
  r.w().send_setup = true;
  api::set_profile_copy("elsewhere");
  r.tick(Clock::now());
  api::set_profile_copy(std::nullopt);
  EXPECT_FALSE(r.running());
  EXPECT_FALSE(r.setup().tried.contains("mail"));
}

TEST(SendSetupTick, ADueRetryWaitsForTheNetworkToComeBack) {
  Rig r;
  r.w().settings.fixture = true;
  r.setup().tried.insert("mail");
  const auto t0 = Clock::now();
  r.setup().checks["mail"] = sending::Check{false, 2, t0};
  r.w().connectivity.assume(orvel_api::accounts::NetworkPath::Offline);
  r.tick(t0);
  EXPECT_FALSE(r.running());
  r.w().connectivity.assume(orvel_api::accounts::NetworkPath::Unmetered);
  r.tick(t0 + std::chrono::seconds(1));
  EXPECT_TRUE(r.running());
  EXPECT_EQ(r.setup().attempts.at("mail"), 2u);
  r.drain();
  EXPECT_EQ(r.setup().checks.at("mail").attempts, 3u);
}

// Each failed attempt waits twice as long as the one before, up to half an
// hour; between them nothing starts, though the completion asks for a pass.
// The tick's clock is the test's: each tick comes at the instant the last
// completion set. A chosen hint stays for every attempt.
TEST(SendSetupTick, FailedAttemptsWaitLongerEachTime) {
  Rig r;
  r.real_smtp();
  const SmtpServer nobody{"127.0.0.1", closed_port(), Tls::Starttls, true};
  r.setup().hint("mail", nobody);
  r.w().send_setup = true;
  auto at = Clock::now();
  const std::vector<std::int64_t> waits = {30, 60, 120, 240, 480, 960, 1800};
  for (std::size_t i = 0; i < waits.size(); ++i) {
    SCOPED_TRACE(i + 1);
    r.tick(at);
    ASSERT_TRUE(r.running());
    EXPECT_EQ(r.setup().attempts.at("mail"), i);
    const auto before = Clock::now();
    r.drain();
    const auto after = Clock::now();
    const auto check = r.setup().checks.at("mail");
    ASSERT_FALSE(check.running);
    EXPECT_EQ(check.attempts, i + 1);
    EXPECT_GE(check.next, before + std::chrono::seconds(waits[i]));
    EXPECT_LE(check.next, after + std::chrono::seconds(waits[i]));
    EXPECT_TRUE(r.setup().hints.contains("mail"));
    const std::string line = r.last_line();
    EXPECT_EQ(line.rfind("mail: no outgoing server set up (", 0), 0u) << line;
    EXPECT_NE(line.find("again in " + std::to_string(waits[i]) + " s"), std::string::npos) << line;
    // Asked for a pass, but the retry is not due yet.
    EXPECT_TRUE(r.w().send_setup);
    r.tick(check.next - std::chrono::seconds(2));
    EXPECT_FALSE(r.running());
    EXPECT_FALSE(r.w().send_setup);
    at = check.next;
  }
  EXPECT_EQ(r.count("SELECT count(*) FROM smtp_settings"), 0);
}

class SendSetupPostfix : public ::testing::Test {
 protected:
  orvel_testing::TestAuthority authority_;
  orvel_testing::Postfix postfix_{&authority_};
};

// A server that takes the IMAP password is stored with the size it
// announces, whether it came as a hint or from the provider lookup.
TEST_F(SendSetupPostfix, TheFirstServerThatSignsInIsStored) {
  ASSERT_TRUE(authority_.ok());
  ASSERT_TRUE(postfix_.ok()) << postfix_.error();
  using orvel_api::provider::Security;
  using orvel_api::provider::ServerSetting;
  const std::uint16_t nobody = closed_port();
  struct Case {
    std::string name;
    std::optional<SmtpServer> hint;
    std::vector<ServerSetting> listed;  // what the provider lookup finds
    bool fixture;
    std::uint16_t port;
    bool starttls;
  };
  const std::vector<Case> cases = {
      {"a suggested server on STARTTLS",
       SmtpServer{"127.0.0.1", postfix_.submission_port(), Tls::Starttls, false}, {}, false,
       postfix_.submission_port(), true},
      {"a chosen server with TLS from the start",
       SmtpServer{"127.0.0.1", postfix_.submissions_port(), Tls::Implicit, true}, {}, false,
       postfix_.submissions_port(), false},
      {"the lookup's second server after one that does not answer and one off the IMAP server",
       std::nullopt,
       {ServerSetting{"smtp.other.net", 587, Security::Starttls, {}},
        ServerSetting{"localhost", nobody, Security::Starttls, {}},
        ServerSetting{"127.0.0.1", postfix_.submissions_port(), Security::Implicit, {}}},
       false, postfix_.submissions_port(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.real_smtp();
    auto lookup = std::make_shared<ListedServers>(c.listed);
    r.w().accounts().setup().discoverer = lookup;
    r.w().settings.fixture = c.fixture;
    if (c.hint) r.setup().hint("mail", *c.hint);
    r.w().send_setup = true;
    r.tick(Clock::now());
    ASSERT_TRUE(r.running());
    r.drain();
    EXPECT_EQ(r.settings_line(), "127.0.0.1 " + std::to_string(c.port) + (c.starttls ? " 1" : " 0") +
                                     " alice 1 mail:sent 0");
    EXPECT_EQ(r.count("SELECT size FROM smtp_size WHERE a='mail'"),
              static_cast<std::int64_t>(orvel_testing::Postfix::kSizeLimit));
    EXPECT_FALSE(r.setup().checks.contains("mail"));
    EXPECT_FALSE(r.setup().attempts.contains("mail"));
    EXPECT_FALSE(r.setup().hints.contains("mail"));
    EXPECT_EQ(r.last_line(), "mail: outgoing server set up");
    EXPECT_EQ(lookup->asked, c.hint ? std::vector<std::string>{} : std::vector<std::string>{"alice@example.org"});
    // Once stored, the account needs no more attempts.
    r.w().send_setup = true;
    r.tick(Clock::now() + std::chrono::seconds(2));
    EXPECT_FALSE(r.running());
  }
}

// A refused sign-in and a server that does not answer are failed attempts:
// nothing is stored, the next one waits, and the password is not logged.
TEST_F(SendSetupPostfix, AFailedAttemptStoresNothing) {
  ASSERT_TRUE(authority_.ok());
  ASSERT_TRUE(postfix_.ok()) << postfix_.error();
  const std::string wrong = "Wr0ng-Passw0rd-71c9";
  struct Case {
    std::string name;
    std::string password;
    std::uint16_t port;
    std::string fault;
  };
  const std::vector<Case> cases = {
      {"the server refuses the sign-in", wrong, postfix_.submission_port(), "AuthRequired"},
      {"nothing answers", "secret", closed_port(), "Offline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(c.password);
    r.real_smtp();
    r.setup().hint("mail", SmtpServer{"127.0.0.1", c.port, Tls::Starttls, false});
    r.w().send_setup = true;
    r.tick(Clock::now());
    ASSERT_TRUE(r.running());
    r.drain();
    EXPECT_EQ(r.count("SELECT count(*) FROM smtp_settings"), 0);
    EXPECT_EQ(r.count("SELECT count(*) FROM smtp_size"), 0);
    const auto& check = r.setup().checks.at("mail");
    EXPECT_FALSE(check.running);
    EXPECT_EQ(check.attempts, 1u);
    const std::string line = r.last_line();
    EXPECT_NE(line.find(c.fault), std::string::npos) << line;
    EXPECT_NE(line.find("again in 30 s"), std::string::npos) << line;
    for (const auto& l : log::recent_log()) EXPECT_EQ(l.detail.find(wrong), std::string::npos) << l.detail;
    // The suggestion was used once: without it and before the retry, no attempt.
    EXPECT_FALSE(r.setup().hints.contains("mail"));
    r.tick(Clock::now() + std::chrono::seconds(2));
    EXPECT_FALSE(r.running());
  }
}

}  // namespace send_setup_test
}  // namespace orvel_engine::worker
