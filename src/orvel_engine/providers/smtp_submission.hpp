#pragma once

// The outgoing servers of IMAP accounts over the program's own SMTP client
// (source_imap::smtp): the connector the account set-up and the SMTP test
// sign in through and sending submits through, and the look at the Sent mailbox those tests file into,
// over the account's IMAP session.

#include "orvel_engine/worker/accounts/smtp_client.hpp"

namespace orvel_engine::providers {

class SmtpSubmission final : public worker::smtp::SmtpConnector {
 public:
  // Unsupported or Tls for settings the client refuses (source_imap's
  // Smtp::make), and for a pinned address that is no IP address.
  orvel_core::Result<std::unique_ptr<worker::smtp::SmtpClient>, orvel_source::SourceError> open(
      worker::smtp::SmtpOptions options) const override;
  // The client's own classification of its errors; a failure it did not
  // describe is a refusal when the server answered with a code, otherwise
  // uncertain.
  orvel_source::SourceError classify(const worker::smtp::SmtpError& error) const override;
};

// The Sent mailbox check of worker::smtp::SentCheck: one IMAP session of
// the account, the mailbox looked up among its folders by id, then SELECT
// (read-write required) or EXAMINE under the session's command lock.
boost::asio::awaitable<orvel_core::Result<void, orvel_api::fault::Fault>> check_sent_mailbox(
    const worker::ImapProviders& providers, const orvel_store::imap::ImapAccount& account,
    const std::filesystem::path& profile, bool fixture, const std::string& sent, bool append);

}  // namespace orvel_engine::providers
