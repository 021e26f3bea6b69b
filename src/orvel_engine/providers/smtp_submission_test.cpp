// An account's outgoing server tested through the engine's own command with
// the program's providers: the sign-in and size limit against a real
// Postfix, the look at the Sent mailbox against a real Dovecot.

#include "orvel_engine/providers/smtp_submission.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_engine/providers/providers.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/accounts/testing.hpp"
#include "orvel_testing/servers.hpp"
#include "source_imap/entry_id.hpp"
#include "source_imap/smtp.hpp"

namespace orvel_engine::providers {
namespace smtp_submission_test {

namespace cmd = orvel_api::command;
using orvel_api::answer::Answer;
using orvel_api::fault::Fault;
using orvel_api::provider::Tls;
using orvel_core::SecretText;
using orvel_source::SourceError;
using worker::Outcome;

constexpr std::string_view kHandle = "88888888-1111-4222-8333-444444444444";

class SmtpPostfix : public ::testing::Test {
 protected:
  orvel_testing::TestAuthority authority_;
  orvel_testing::Postfix postfix_{&authority_};
  orvel_testing::Dovecot dovecot_{&authority_};
};

// The account "mail", alice on the Dovecot with her password stored, its
// Sent mailbox and one the server does not have, and the program's
// providers in the accounts role.
struct Rig : worker::testing::ImapAccountRig {
  explicit Rig(const orvel_testing::Dovecot& dovecot) {
    const std::string sent = source_imap::folder_id("mail", "Sent");
    EXPECT_TRUE(rig.sql(
        "INSERT INTO accounts VALUES('mail','Work','imap','Alice','alice@example.org',0,'folders',1);"
        "INSERT INTO imap_accounts(a,host,port,tls,username,test_ca,credential,fixture_file,server_caps) "
        "VALUES('mail','" + dovecot.host() + "'," + std::to_string(dovecot.imaps_port()) +
        ",'implicit','alice',NULL,'" + std::string(kHandle) + "',0,'IMAP4rev1');"
        "INSERT INTO collections VALUES('mail','" + sent + "','Sent','sent'),('mail','" +
        source_imap::folder_id("mail", "Nowhere") + "','Nowhere','custom');"));
    put(kHandle, "secret", dovecot.host());
    w().accounts().track("mail");
    apply(*product(), w().accounts());
  }
  std::string settings_line() {
    return text("SELECT host||' '||port||' '||starttls||' '||username||' '||(credential IS NOT NULL)||' '||"
                "(sent='" + source_imap::folder_id("mail", "Sent") + "')||' '||append_copy FROM smtp_settings");
  }
};

TEST_F(SmtpPostfix, AnOutgoingServerTestSignsInAndLooksAtTheSentMailbox) {
  ASSERT_TRUE(authority_.ok());
  ASSERT_TRUE(postfix_.ok()) << postfix_.error();
  ASSERT_TRUE(dovecot_.ok()) << dovecot_.error();
  struct Case {
    std::string name;
    Tls tls;
    std::string password;
    std::optional<std::string> sent;
    bool append;
    Outcome answer;
  };
  const Outcome configured = Outcome(Answer(Answer::Configured{}));
  const std::vector<Case> cases = {
      {"implicit TLS, appending copies", Tls::Implicit, "secret", std::nullopt, true, configured},
      {"STARTTLS, the server filing copies", Tls::Starttls, "secret", std::nullopt, false, configured},
      {"a wrong password", Tls::Implicit, "Wr0ng-Passw0rd-4e2a", std::nullopt, true,
       orvel_core::Err(Fault(Fault::AuthRequired{}))},
      {"a Sent mailbox the server does not list", Tls::Starttls, "secret", "Nowhere", false,
       orvel_core::Err(Fault::from(SourceError(SourceError::Gone{})))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(dovecot_);
    cmd::TestSmtp t;
    t.account = "mail";
    t.host = postfix_.host();
    t.tls = c.tls;
    t.port = c.tls == Tls::Implicit ? postfix_.submissions_port() : postfix_.submission_port();
    t.password = SecretText(c.password);
    t.sent = c.sent;
    t.append = c.append;
    const std::uint16_t port = t.port;
    const Outcome got = r.run(cmd::Command(std::move(t)));
    EXPECT_EQ(got, c.answer);
    if (!got) {
      EXPECT_EQ(got.error().message().find(c.password), std::string::npos);
      EXPECT_EQ(r.count("SELECT count(*) FROM smtp_settings"), 0);
      EXPECT_EQ(r.count("SELECT count(*) FROM smtp_size"), 0);
      continue;
    }
    const std::string starttls = c.tls == Tls::Starttls ? "1" : "0";
    EXPECT_EQ(r.settings_line(),
              postfix_.host() + " " + std::to_string(port) + " " + starttls + " alice 1 1 " + (c.append ? "1" : "2"));
    EXPECT_EQ(r.count("SELECT size FROM smtp_size WHERE a='mail'"),
              static_cast<std::int64_t>(orvel_testing::Postfix::kSizeLimit));
  }
}

// The connector reads the client's own failures; one it did not describe
// is a refusal with a reply code, else uncertain.
TEST(SmtpSubmission, ClassifiesTheClientsFailures) {
  using source_imap::smtp::ClientError;
  const SmtpSubmission connector;
  struct Case {
    std::string name;
    worker::smtp::SmtpError error;
    SourceError want;
  };
  auto from_client = [](ClientError::Kind kind, std::optional<std::uint16_t> code, bool certificate = false) {
    ClientError e;
    e.kind = kind;
    e.code = code;
    e.certificate = certificate;
    return worker::smtp::SmtpError{code, "text", e};
  };
  const std::vector<Case> cases = {
      {"never connected", from_client(ClientError::Kind::Connection, std::nullopt), SourceError::NotSent{}},
      {"a refused certificate", from_client(ClientError::Kind::Network, std::nullopt, true), SourceError::Tls{}},
      {"a permanent refusal", from_client(ClientError::Kind::Permanent, 554), SourceError::Refused{}},
      {"a broken connection", from_client(ClientError::Kind::Network, std::nullopt), SourceError::Uncertain{}},
      {"another client's refusal", worker::smtp::SmtpError{421, "busy", {}}, SourceError::Refused{}},
      {"another client's failure", worker::smtp::SmtpError{std::nullopt, "gone", {}}, SourceError::Uncertain{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(connector.classify(c.error), c.want);
  }
  // Settings the client refuses never reach the network.
  worker::smtp::SmtpOptions bad;
  bad.host = "smtp.example.com";
  bad.port = 465;
  bad.pinned = "not an address";
  auto opened = connector.open(bad);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), SourceError(SourceError::Unsupported{}));
}

}  // namespace smtp_submission_test
}  // namespace orvel_engine::providers
