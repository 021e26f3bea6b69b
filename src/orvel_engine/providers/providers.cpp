#include "orvel_engine/providers/providers.hpp"

#include <filesystem>
#include <utility>

#include "orvel_engine/providers/discoverer.hpp"
#include "orvel_engine/providers/imap_sessions.hpp"
#include "orvel_engine/providers/ms_tokens.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "source_imap/config.hpp"
#include "source_imap/wire/wire.hpp"

namespace orvel_engine::providers {

void apply(const Providers& given, worker::Accounts& accounts) {
  if (given.sessions) accounts.providers().sessions = given.sessions;
  if (given.tokens) accounts.providers().tokens = given.tokens;
  if (given.discoverer) accounts.setup().discoverer = given.discoverer;
}

std::shared_ptr<const Providers> product() {
  auto out = std::make_shared<Providers>();
  out->sessions = std::make_shared<WireSessions>();
  out->tokens = std::make_shared<MicrosoftTokens>();
  out->discoverer = std::make_shared<MailDiscoverer>();
  return out;
}

// ---- IMAP sessions (imap_sessions.hpp)

source_imap::Config wire_config(const worker::ImapConfig& config) {
  source_imap::Config out;
  out.account = config.account;
  out.host = config.host;
  out.user = config.username;
  out.pinned = config.pinned;
  if (config.test_ca) out.test_ca = std::filesystem::path(*config.test_ca);
  out.port = config.port;
  out.starttls = !config.implicit_tls;
  out.test_profile = config.fixture;
  out.oauth = config.oauth;
  return out;
}

boost::asio::awaitable<orvel_core::Result<worker::ImapOpened, orvel_source::SourceError>> WireSessions::session(
    std::vector<worker::KnownEntry> known, const worker::ImapConfig& config, const orvel_core::SecretText& secret,
    bool quick) {
  // Nothing reads the known entries until there is a mail source to hold them.
  known.clear();
  const source_imap::Config settings = wire_config(config);
  auto connecting = source_imap::wire::Wire::connect(settings, secret, quick);
  auto opened = co_await std::move(connecting);
  if (!opened) co_return orvel_core::Err(std::move(opened).error());
  worker::ImapOpened out;
  out.capabilities = std::move(opened->capabilities);
  co_await opened->wire.logout();
  co_return out;
}

}  // namespace orvel_engine::providers
