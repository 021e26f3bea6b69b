#pragma once

// The mail providers' clients that the program hands the engine at start
// (`api::Options::providers`): IMAP sessions, Microsoft's token endpoint and
// the mail server discovery. The owner puts each one given in its accounts
// role; one left empty stays as the role has it (tests set stand-ins there,
// and an engine started without providers reaches none of these).

#include <memory>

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
};

// Puts the given clients in the accounts role. Owner thread, at start.
void apply(const Providers& given, worker::Accounts& accounts);

// The program's own clients: every one over the real network (the IMAP
// sessions of imap_sessions.hpp, the token endpoint of ms_tokens.hpp, the
// discovery of discoverer.hpp).
std::shared_ptr<const Providers> product();

}  // namespace orvel_engine::providers
