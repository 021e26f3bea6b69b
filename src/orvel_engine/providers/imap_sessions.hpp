#pragma once

// IMAP sessions over the program's own IMAP connection: each one signs in
// within the account's connection slots and reads the server's
// capabilities. It brings no mail source yet, so work that needs one
// answers Offline; the connection is logged out before the session is
// handed back.

#include "orvel_engine/worker/accounts/imap_open.hpp"

namespace source_imap {
struct Config;
}

namespace orvel_engine::providers {

class WireSessions final : public worker::ImapSessions {
 public:
  // `quick` opens the connection in the small sizing mode.
  boost::asio::awaitable<orvel_core::Result<worker::ImapOpened, orvel_source::SourceError>> session(
      std::vector<worker::KnownEntry> known, const worker::ImapConfig& config, const orvel_core::SecretText& secret,
      bool quick) override;
};

// The connection settings of an engine session.
source_imap::Config wire_config(const worker::ImapConfig& config);

}  // namespace orvel_engine::providers
