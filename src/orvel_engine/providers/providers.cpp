#include "orvel_engine/providers/providers.hpp"

#include <filesystem>
#include <utility>

#include "orvel_engine/providers/discoverer.hpp"
#include "orvel_engine/providers/imap_sessions.hpp"
#include "orvel_engine/providers/ms_tokens.hpp"
#include "orvel_engine/providers/smtp_submission.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "source_imap/config.hpp"
#include "source_imap/facts/facts.hpp"
#include "source_imap/idle_inbox.hpp"
#include "source_imap/imap.hpp"
#include "source_imap/mime/header_text.hpp"
#include "source_imap/tls_client.hpp"
#include "source_imap/wire/command.hpp"
#include "source_imap/wire/wire.hpp"

namespace orvel_engine::providers {

void apply(const Providers& given, worker::Accounts& accounts) {
  if (given.sessions) accounts.providers().sessions = given.sessions;
  if (given.tokens) accounts.providers().tokens = given.tokens;
  if (given.discoverer) accounts.setup().discoverer = given.discoverer;
  if (given.smtp) accounts.setup().smtp = given.smtp;
  if (given.sent_check) accounts.setup().sent_check = given.sent_check;
}

std::shared_ptr<const Providers> product() {
  auto out = std::make_shared<Providers>();
  out->sessions = std::make_shared<WireSessions>();
  out->tokens = std::make_shared<MicrosoftTokens>();
  out->discoverer = std::make_shared<MailDiscoverer>();
  out->smtp = std::make_shared<SmtpSubmission>();
  out->sent_check = check_sent_mailbox;
  return out;
}

std::string imap_conversation(std::string_view account, std::string_view mid) {
  return source_imap::mime::alias_key(account, mid);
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
  out.writable = config.writable;
  return out;
}

namespace {

// The answer of an opened connection: its capabilities and the source.
template <class Opening>
orvel_core::Result<worker::ImapOpened, orvel_source::SourceError> opened_session(Opening imap) {
  if (!imap) return orvel_core::Err(std::move(imap).error());
  worker::ImapOpened out;
  out.capabilities = (*imap)->capabilities;
  out.source = std::move(*imap);
  return out;
}

boost::asio::awaitable<orvel_core::Result<worker::ImapOpened, orvel_source::SourceError>> open_session(
    source_imap::Imap::Lookups known, const worker::ImapConfig& config, const orvel_core::SecretText& secret,
    bool quick) {
  auto opening = source_imap::Imap::open_with(std::move(known), wire_config(config), secret, quick);
  auto imap = co_await std::move(opening);
  co_return opened_session(std::move(imap));
}

// The mail source's tables, built as the store's rows come.
class WireKnown final : public worker::KnownTable {
 public:
  void row(std::string_view place, std::string_view id, bool unread, bool starred,
           std::optional<std::string_view> entry) override {
    lookups_.add(place, std::string(id), unread, starred, entry);
  }
  boost::asio::awaitable<orvel_core::Result<worker::ImapOpened, orvel_source::SourceError>> session(
      const worker::ImapConfig& config, const orvel_core::SecretText& secret, bool quick) override {
    return open_session(std::move(lookups_), config, secret, quick);
  }
  // The connection opens while the rows come; its tables are taken once
  // they are all in.
  boost::asio::awaitable<orvel_core::Result<worker::ImapOpened, orvel_source::SourceError>> session_while(
      const worker::ImapConfig& config, const orvel_core::SecretText& secret, Filled filled) override {
    // Both kept in the table, which outlives the opening: no coroutine
    // holds a copy of them.
    filled_ = std::move(filled);
    later_ = [this] { return take(); };
    source_imap::Config wire = wire_config(config);
    auto opening = source_imap::Imap::open_then(later_, std::move(wire), secret, false);
    auto imap = co_await std::move(opening);
    co_return opened_session(std::move(imap));
  }

 private:
  // The tables once `filled_` says the rows are all in; none without them.
  boost::asio::awaitable<std::optional<source_imap::Imap::Lookups>> take() {
    auto waiting = filled_();
    const bool in = co_await std::move(waiting);
    if (!in) co_return std::nullopt;
    co_return std::move(lookups_);
  }

  source_imap::Imap::Lookups lookups_;
  Filled filled_;
  source_imap::Imap::LaterLookups later_;
};

}  // namespace

std::shared_ptr<worker::KnownTable> WireSessions::known_table() { return std::make_shared<WireKnown>(); }

void WireSessions::prepare() { source_imap::warm_tls(); }

namespace {

class WireCalls final : public worker::ImapCalls {
 public:
  explicit WireCalls(source_imap::Imap& imap) : imap_(imap) {}

  boost::asio::awaitable<std::vector<orvel_core::Result<std::string, orvel_source::SourceError>>> snippets(
      std::span<const std::pair<std::string, std::string>> wanted) override {
    return imap_.snippets(wanted);
  }

  orvel_source::Pending<void> ensure_snooze_folder() override { return imap_.ensure_snooze_folder(); }

  orvel_source::Pending<bool> idle_inbox(std::optional<worker::InboxHeld> held) override {
    std::optional<source_imap::wire::MailboxState> state;
    if (held) state = source_imap::wire::MailboxState{held->uidvalidity, held->count, held->modseq};
    return source_imap::idle_inbox(imap_, source_imap::kIdleWindow, std::move(state));
  }

  orvel_source::Pending<void> append_seen(std::string_view box, std::string_view message) override {
    using orvel_source::SourceError;
    const auto found = imap_.folders.find(std::string(box));
    if (found == imap_.folders.end()) co_return orvel_core::Err(SourceError(SourceError::Gone{}));
    if (auto allowed = imap_.check_append(message.size()); !allowed) co_return orvel_core::Err(std::move(allowed).error());
    auto body = source_imap::wire::CommandBody::append(found->second.name, "\\Seen", message);
    if (!body) co_return orvel_core::Err(SourceError(SourceError::Protocol{}));
    auto state = co_await imap_.lock_state();
    auto reply = co_await state->wire.command(std::move(*body));
    if (!reply) co_return orvel_core::Err(std::move(reply).error());
    co_return orvel_core::Result<void, SourceError>{};
  }

 private:
  source_imap::Imap& imap_;
};

}  // namespace

std::unique_ptr<worker::ImapCalls> WireSessions::calls(orvel_source::Source& source) {
  auto* imap = dynamic_cast<source_imap::Imap*>(&source);
  if (!imap) return nullptr;
  return std::make_unique<WireCalls>(*imap);
}

namespace {

source_imap::facts::ProbeSecret probe_secret(worker::FactsSecret secret) {
  if (!secret) return source_imap::facts::ProbeSecret::missing(std::move(secret).error());
  return source_imap::facts::ProbeSecret::of(std::move(*secret));
}

}  // namespace

boost::asio::awaitable<worker::FactsReport> WireSessions::provider_facts(worker::ImapConfig config,
                                                                         worker::FactsSecret secret,
                                                                         std::optional<worker::FactsSmtp> smtp,
                                                                         std::string own_domain) {
  std::optional<source_imap::facts::SmtpTarget> target;
  if (smtp)
    target = source_imap::facts::SmtpTarget{std::move(smtp->host), std::move(smtp->user), smtp->port, smtp->starttls,
                                            probe_secret(std::move(smtp->secret)), smtp->pinned};
  co_return co_await source_imap::facts::provider_facts(wire_config(config), probe_secret(std::move(secret)),
                                                        std::move(target), std::move(own_domain));
}

}  // namespace orvel_engine::providers
