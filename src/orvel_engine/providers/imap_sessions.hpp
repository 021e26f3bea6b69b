#pragma once

// IMAP sessions over the program's own IMAP source: each one signs in
// within the account's connection slots, reads the server's capabilities
// and folders, and hands back the account's mail source holding the
// connection (told what the profile already holds of the account), with the
// calls such a session offers beyond the mail source.

#include "orvel_engine/worker/accounts/imap_open.hpp"

namespace source_imap {
struct Config;
}

namespace orvel_engine::providers {

class WireSessions final : public worker::ImapSessions {
 public:
  // A table that is the mail source's own lookup tables, built as the rows
  // come; its session's `quick` opens the connection in the small sizing mode.
  std::shared_ptr<worker::KnownTable> known_table() override;
  // OpenSSL's set-up and the platform's trust store.
  void prepare() override;
  // The calls of a session this client opened, over its IMAP source.
  std::unique_ptr<worker::ImapCalls> calls(orvel_source::Source& source) override;
  // The IMAP source's facts probe.
  boost::asio::awaitable<worker::FactsReport> provider_facts(worker::ImapConfig config, worker::FactsSecret secret,
                                                             std::optional<worker::FactsSmtp> smtp,
                                                             std::string own_domain) override;
};

// The connection settings of an engine session.
source_imap::Config wire_config(const worker::ImapConfig& config);

}  // namespace orvel_engine::providers
