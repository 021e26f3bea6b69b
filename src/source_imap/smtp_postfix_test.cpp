// The outgoing-server client against a real Postfix on loopback, which
// signs users in through Dovecot and delivers into Dovecot's INBOX: what
// arrives is what was submitted, byte for byte.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_mail/smtp_bytes.hpp"
#include "orvel_testing/servers.hpp"
#include "source_imap/facts/testing.hpp"
#include "source_imap/smtp.hpp"

namespace source_imap::smtp {
namespace {

using orvel_source::SendFailure;
using orvel_source::SourceError;
using Submitted = orvel_core::Result<void, SourceError>;

class SmtpPostfix : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(authority_.ok());
    ASSERT_TRUE(postfix_.ok()) << postfix_.error();
  }

  Smtp client(bool starttls, std::string_view password = "secret") {
    auto made = Smtp::make(
        "localhost", starttls ? postfix_.submission_port() : postfix_.submissions_port(), starttls,
        "alice", orvel_core::SecretText(std::string(password)), std::nullopt, false, false,
        std::nullopt);
    if (!made) std::abort();
    return std::move(*made);
  }

  orvel_testing::TestAuthority authority_;
  orvel_testing::Postfix postfix_{&authority_};
};

const std::string kDelivered =
    "From: Alice <alice@example.org>\r\n"
    "To: Bob <bob@example.org>\r\n"
    "Bcc: alice@example.org\r\n"
    "Subject: through Postfix\r\n"
    "Date: Mon, 28 Dec 2026 10:00:00 +0000\r\n"
    "Message-ID: <one@example.org>\r\n"
    "\r\n"
    ".a line that begins with a dot\r\n"
    ".\r\n"
    "..\r\n"
    "last line\r\n";

TEST_F(SmtpPostfix, DeliversTheMessageByteForByteOverBothPorts) {
  const std::string sent = *orvel_mail::smtp_bytes(kDelivered);
  const std::vector<std::string> to = {"bob@example.org", "alice@example.org"};
  std::size_t delivered = 0;
  for (const bool starttls : {false, true}) {
    SCOPED_TRACE(starttls ? "STARTTLS" : "implicit TLS");
    const Smtp smtp = client(starttls);
    const auto outcome = facts::testing::run<Submitted>(
        [&]() { return smtp.submit("alice@example.org", to, kDelivered); });
    ASSERT_TRUE(outcome) << outcome.error();
    ++delivered;
    for (const char* user : {"bob", "alice"}) {
      SCOPED_TRACE(user);
      const std::vector<std::string> inbox = postfix_.inbox(user, delivered);
      ASSERT_EQ(inbox.size(), delivered);
      // Delivery puts its trace fields in front; the rest is ours.
      const std::string& got = inbox.back();
      EXPECT_TRUE(got.ends_with(sent)) << got;
      EXPECT_EQ(got.find("Bcc:"), std::string::npos);
    }
  }
}

TEST_F(SmtpPostfix, TestsTheSettingsAndReadsTheSizeLimit) {
  for (const bool starttls : {false, true}) {
    SCOPED_TRACE(starttls ? "STARTTLS" : "implicit TLS");
    const Smtp smtp = client(starttls);
    const auto tested = facts::testing::run<Submitted>([&]() { return smtp.test(); });
    EXPECT_TRUE(tested) << tested.error();
    using Limit = orvel_core::Result<std::optional<std::uint64_t>, SourceError>;
    const auto limit = facts::testing::run<Limit>([&]() { return smtp.size_limit(); });
    ASSERT_TRUE(limit) << limit.error();
    EXPECT_EQ(*limit, std::optional<std::uint64_t>(orvel_testing::Postfix::kSizeLimit));

    const Smtp wrong = client(starttls, "not-the-password");
    const auto refused = facts::testing::run<Submitted>([&]() { return wrong.test(); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), SourceError(SourceError::Refused{}));
  }
}

TEST_F(SmtpPostfix, ReadsTheServersRefusals) {
  const std::vector<std::string> to = {"bob@example.org"};
  const Smtp wrong = client(true, "not-the-password");
  const auto signed_out = facts::testing::run<Submitted>(
      [&]() { return wrong.submit("alice@example.org", to, kDelivered); });
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error(), SourceError(SourceError::SendRejected{SendFailure::SignInNeeded{}}));

  const std::string large =
      kDelivered + std::string(orvel_testing::Postfix::kSizeLimit, 'x') + "\r\n";
  const Smtp smtp = client(false);
  const auto too_large =
      facts::testing::run<Submitted>([&]() { return smtp.submit("alice@example.org", to, large); });
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(),
            SourceError(SourceError::SendRejected{SendFailure::MessageTooLarge{}}));
  EXPECT_TRUE(postfix_.inbox("bob", 0).empty());
}

}  // namespace
}  // namespace source_imap::smtp
