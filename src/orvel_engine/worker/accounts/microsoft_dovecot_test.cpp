// The Microsoft road against real servers: a loopback stand-in of
// Microsoft's identity platform over HTTPS (tests/servers/ms_identity.py, its
// own process) and Dovecot taking the stand-in's access token for XOAUTH2:
// a stored Microsoft account's provider facts say how the token endpoint
// refuses.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "orvel_core/task/select.hpp"
#include "orvel_engine/providers/providers.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/accounts/imap_open.hpp"
#include "orvel_engine/worker/accounts/secrets.hpp"
#include "orvel_engine/worker/accounts/testing.hpp"
#include "orvel_testing/servers.hpp"
#include "orvel_testing/temp_dir.hpp"
#include "source_gmail/microsoft_flow.hpp"

namespace orvel_engine::worker {
namespace microsoft_dovecot_test {

namespace cmd = orvel_api::command;
using orvel_api::accounts::AccountInput;
using orvel_api::accounts::MicrosoftClient;
using orvel_api::accounts::MicrosoftInput;
using orvel_api::answer::Answer;
using orvel_api::answer::Event;
using orvel_core::SecretText;

constexpr std::string_view kApp = "0123abcd-4567-89ef-abcd-0123456789ab";
constexpr std::string_view kHandle = "77777777-1111-4222-8333-444444444444";
constexpr std::string_view kSeed = "M.R-seed-refresh-token";

std::string script() { return (orvel_testing::source_root() / "tests/servers/ms_identity.py").string(); }

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// ms_identity.py serving with the test authority's server certificate.
class MsIdentity {
 public:
  explicit MsIdentity(const orvel_testing::TestAuthority& ca) {
    std::filesystem::copy_file(ca.server_pem(), dir_.path() / "server.pem");
    std::filesystem::copy_file(ca.server_key(), dir_.path() / "server.key");
    pid_ = ::fork();
    if (pid_ == 0) {
      // The stand-in ends with this process however it ends, and never
      // holds the test's own output open.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      const int log = ::open((dir_.path() / "log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (log >= 0) {
        ::dup2(log, 1);
        ::dup2(log, 2);
        ::close(log);
      }
      ::setenv("MS_REFRESH", std::string(kSeed).c_str(), 1);
      ::execl("/usr/bin/python3", "python3", script().c_str(), "serve", dir_.path().c_str(), nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 200 && !std::filesystem::exists(dir_.path() / "port"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (std::filesystem::exists(dir_.path() / "port")) port_ = std::stoi(read_all(dir_.path() / "port"));
  }
  ~MsIdentity() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // One JSON line per request, in order.
  std::string requests() const { return read_all(dir_.path() / "requests"); }

 private:
  orvel_testing::TempDir dir_{"orvel-ms-identity"};
  pid_t pid_ = -1;
  int port_ = 0;
};

struct Servers {
  orvel_testing::TestAuthority ca;
  orvel_testing::Dovecot dovecot{&ca};
  MsIdentity identity{ca};
};

std::string registration(const MsIdentity& identity) {
  return R"({"app":")" + std::string(kApp) + R"(","tenant":"common","base":")" + identity.base() +
         R"(","source":"own"})";
}

class Rig : public testing::ImapAccountRig {
 public:
  explicit Rig(const Servers& s) {
    EXPECT_TRUE(w().store.schema_steps().init_ms_registrations());
    providers::apply(*providers::product(), w().accounts());
    (void)s;
  }
  // Account "ms": alice on Dovecot, signing in through the stand-in's grant.
  void stored_account(const Servers& s) {
    EXPECT_TRUE(rig.sql("INSERT INTO accounts VALUES('ms','Outlook','imap','Alice','alice@localhost',0,'folders',1);"
                        "INSERT INTO imap_accounts(a,host,port,tls,username,test_ca,credential,fixture_file,"
                        "server_caps,oauth) VALUES('ms','127.0.0.1'," +
                        std::to_string(s.dovecot.imaps_port()) + ",'implicit','alice@localhost',NULL,'" +
                        std::string(kHandle) + "',0,'IMAP4rev1','" + registration(s.identity) + "');"));
    put(kHandle, kSeed, "127.0.0.1");
  }
  orvel_store::imap::ImapAccount account() {
    auto all = w().store.account_book().imap_accounts();
    EXPECT_TRUE(all);
    for (auto& a : *all)
      if (a.a == "ms") return a;
    return {};
  }

  // Drives the owner until `done` holds (a hang bound, not a measure).
  bool drive_until(std::function<bool()> done) {
    return rt->block_on([](Rig& r, std::function<bool()> done) -> boost::asio::awaitable<bool> {
      namespace task = orvel_core::task;
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) co_return false;
        auto got = co_await task::select(task::recv(*r.rig.pushes), task::join_next(r.w().jobs),
                                         task::sleep_for(std::chrono::milliseconds(50)));
        if (got.index() == 0) {
          if (auto push = std::move(std::get<0>(got))) co_await r.w().push_page(std::move(*push));
        } else if (got.index() == 1) {
          if (auto job = std::move(std::get<1>(got)); job && *job) co_await r.w().finish(std::move(**job));
        }
      }
      co_return true;
    }(*this, std::move(done)));
  }
};

TEST(MicrosoftDovecot, TheProviderFactsTellHowTheTokenEndpointRefuses) {
  Servers s;
  ASSERT_TRUE(s.dovecot.ok()) << s.dovecot.error();
  ASSERT_NE(s.identity.port(), 0);
  Rig r(s);
  r.stored_account(s);
  microsoft::forget_access("ms");
  auto facts = r.run(cmd::Command(cmd::ProviderFacts{"ms"}));
  ASSERT_TRUE(facts) << facts.error();
  const auto* report = std::get_if<Answer::ProviderFacts>(&facts->v);
  ASSERT_TRUE(report);
  const auto& pairs = report->value;
  ASSERT_GE(pairs.size(), 5u);
  const std::vector<std::pair<std::string, std::string>> tail(pairs.end() - 5, pairs.end());
  EXPECT_EQ(tail, (std::vector<std::pair<std::string, std::string>>{{"sent.server_files", "unknown (no SMTP settings)"},
                                                                    {"token.status", "400"},
                                                                    {"token.error", "invalid_grant"},
                                                                    {"token.aadsts", "AADSTS70000"},
                                                                    {"token.error_codes", "70000"}}));
  EXPECT_NE(s.identity.requests().find(std::string(source_gmail::microsoft::kFactsRefresh)), std::string::npos);
  microsoft::forget_access("ms");
}

TEST(MicrosoftDovecot, AStoredAccountRenewsItsTokenAndSignsIn) {
  Servers s;
  ASSERT_TRUE(s.dovecot.ok()) << s.dovecot.error();
  ASSERT_NE(s.identity.port(), 0);
  Rig r(s);
  r.stored_account(s);
  microsoft::forget_access("ms");
  // One session, opened and closed on one loop: its sockets belong to it.
  auto open = [&r]() {
    return r.rt->block_on([](Rig& r) -> boost::asio::awaitable<orvel_core::Result<bool, orvel_api::fault::Fault>> {
      auto opened = co_await connect(r.w().accounts().providers(), r.account(), r.w().profile, nullptr, false, true);
      if (!opened) co_return orvel_core::Err(std::move(opened).error());
      const bool source = static_cast<bool>(opened->source);
      opened->source.reset();
      co_return source;
    }(r));
  };
  auto opened = open();
  ASSERT_TRUE(opened) << opened.error() << "\n" << read_all(s.dovecot.dir() / "dovecot.log");
  EXPECT_TRUE(*opened);
  EXPECT_TRUE(microsoft::access_expiry("ms"));
  const std::string asked = s.identity.requests();
  EXPECT_NE(asked.find(R"("grant_type": "refresh_token")"), std::string::npos) << asked;
  EXPECT_NE(asked.find(std::string(kSeed)), std::string::npos) << asked;
  // The stand-in took the seed once; the rotated refresh token was kept.
  auto item = secrets::open(r.w().profile, kHandle, "127.0.0.1", false, false);
  ASSERT_TRUE(item);
  auto kept = (*item)->get();
  ASSERT_TRUE(kept);
  EXPECT_NE(kept->expose(), kSeed);
  EXPECT_TRUE(kept->expose().starts_with("M.R-"));

  // The next session signs in with the cached token, asking the endpoint nothing.
  ASSERT_TRUE(open());
  EXPECT_EQ(s.identity.requests(), asked);
  microsoft::forget_access("ms");
}

}  // namespace microsoft_dovecot_test
}  // namespace orvel_engine::worker
