#pragma once

// The mail providers' clients that the program hands the engine at start
// (`api::Options::providers`): IMAP sessions, Microsoft's token endpoint,
// the mail server discovery, the outgoing-server client and the look at an
// outgoing server's Sent mailbox. The owner puts each one given in its accounts
// role; one left empty stays as the role has it (tests set stand-ins there,
// and an engine started without providers reaches none of these).

#include <memory>
#include <string>
#include <string_view>

#include "orvel_engine/worker/accounts/smtp_client.hpp"

namespace orvel_engine::worker {
class Accounts;
class Discoverer;
class ImapSessions;
namespace microsoft {
class TokenEndpoint;
}
}  // namespace orvel_engine::worker

namespace orvel_engine::providers {

struct Providers {
  std::shared_ptr<worker::ImapSessions> sessions;
  std::shared_ptr<worker::microsoft::TokenEndpoint> tokens;
  std::shared_ptr<worker::Discoverer> discoverer;
  std::shared_ptr<const worker::smtp::SmtpConnector> smtp;
  worker::smtp::SentCheck sent_check;
};

// Puts the given clients in the accounts role. Owner thread, at start.
void apply(const Providers& given, worker::Accounts& accounts);

// The program's own clients: every one over the real network (the IMAP
// sessions of imap_sessions.hpp, the token endpoint of ms_tokens.hpp, the
// discovery of discoverer.hpp, the SMTP client and Sent mailbox check of
// smtp_submission.hpp).
std::shared_ptr<const Providers> product();

// The conversation key the IMAP provider gives a message by its bare
// Message-ID, for a message sent over SMTP that belongs to no conversation
// yet: the account, ":t:" and the identifier in URL-safe base64 without
// padding.
std::string imap_conversation(std::string_view account, std::string_view mid);

}  // namespace orvel_engine::providers
