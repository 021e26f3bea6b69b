// Connecting with IMAP settings the person entered: the checks before any
// network work, the connection job, and what its end makes of the account
// (a tested connection, or a set-up kept for a later add).

#include <arpa/inet.h>

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>

#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/accounts/hosts.hpp"
#include "orvel_engine/worker/accounts/imap_open.hpp"
#include "orvel_engine/worker/accounts/smtp_dial.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/error.hpp"
#include "orvel_text/ascii.hpp"
#include "orvel_text/space.hpp"

namespace orvel_engine::worker {

namespace asio = boost::asio;
using orvel_api::answer::Answer;
using orvel_core::Err;
using orvel_core::Result;

namespace {

constexpr std::size_t kMaxDialField = 4096;

Fault dial_refused() { return Fault(Fault::Invalid{}); }

// A password goes into the server's login command as the user name does:
// one that could end the command line or hold a NUL is unusable.
bool usable_secret(std::string_view s) {
  return !s.empty() && s.size() <= kMaxDialField &&
         s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

orvel_api::accounts::TestedImap fresh_key() {
  const boost::uuids::uuid u = boost::uuids::random_generator()();
  orvel_api::accounts::TestedImap key;
  std::copy(u.begin(), u.end(), key.uuid.begin());
  return key;
}

// The names the account sends as: the identity given with the settings,
// else the user name when it is a mail address.
void adjust_names(orvel_source::Discovery& discovery, const orvel_api::accounts::ImapInput& input,
                  const std::optional<orvel_api::accounts::MailIdentity>& identity) {
  if (identity) {
    discovery.identity.name = identity->name;
    discovery.identity.address = identity->address;
  } else if (Accounts::mailbox_address(input.user)) {
    discovery.identity.address = input.user;
  }
}

}  // namespace

namespace dial_detail {

// The settings of the connection a dial tries, under the new account's key:
// none of it is stored yet, so it signs in with the given password and
// keeps no secret file.
ImapConfig dial_config(const orvel_api::accounts::ImapInput& input, const std::string& key, bool fixture) {
  ImapConfig c;
  c.account = key;
  c.host = input.host;
  c.username = input.user;
  c.test_ca = input.test_ca;
  c.port = input.port;
  c.implicit_tls = input.tls == orvel_api::provider::Tls::Implicit;
  c.fixture = fixture;
  return c;
}

// Signs in with the settings (for an outside asker, only to the host's
// public addresses), lists the folders and discovers the account. A failure
// is the fault of its step as it is.
asio::awaitable<Result<ImapDialed, Fault>> dial_imap(const ImapProviders& providers,
                                                     const orvel_api::accounts::ImapInput& input,
                                                     const std::string& key, bool fixture, bool public_only) {
  ImapConfig config = dial_config(input, key, fixture);
  if (public_only) {
    if (!providers.resolver) co_return Err(Fault(Fault::Offline{}));
    auto addresses = co_await providers.resolver->public_addresses(input.host, input.port);
    if (!addresses) co_return Err(std::move(addresses).error());
    config.pinned = std::move(*addresses);
  }
  // Without an IMAP client the server is as good as unreachable.
  if (!providers.sessions) co_return Err(Fault(Fault::Offline{}));
  auto known = providers.sessions->known_table();  // a new account: the profile holds none of it
  auto opened = co_await known->session(config, input.password, false);
  if (!opened) co_return Err(Fault::from(opened.error()));
  if (!opened->source) co_return Err(Fault(Fault::Offline{}));
  auto discovery = co_await opened->source->discover();
  if (!discovery) co_return Err(Fault::from(discovery.error()));
  ImapDialed out;
  out.discovery = std::move(*discovery);
  out.caps = capability_text(opened->capabilities);
  co_return out;
}

// The connection job: the IMAP side, then the outgoing server when one is
// to be tried; its failure, mapped, replaces what the IMAP side found.
asio::awaitable<Done> connection_job(std::uint64_t id, std::uint8_t mode, bool public_only, bool fixture,
                                     ImapProviders providers, std::shared_ptr<const smtp::SmtpConnector> smtp,
                                     std::optional<orvel_api::accounts::SmtpServer> outgoing,
                                     std::shared_ptr<DialedImap> dialed) {
  dialed->found = co_await dial_imap(providers, dialed->input, dialed->key, fixture, public_only);
  if (dialed->found) {
    // The account is known by the key chosen before connecting.
    dialed->found->discovery.account = dialed->key;
    adjust_names(dialed->found->discovery, dialed->input, dialed->identity);
  }
  if (dialed->found && outgoing) {
    auto found = co_await dial_smtp(std::move(smtp), providers.resolver, dialed->input, *outgoing,
                                    dialed->found->discovery, public_only, fixture);
    if (found)
      dialed->found->smtp = std::move(*found);
    else
      dialed->found = Err(std::move(found).error());
  }
  Outcome outcome = dialed->found ? Outcome(Answer(Answer::Connected{})) : Outcome(Err(dialed->found.error()));
  co_return Done(Done::ImapAccount{id, mode, public_only, std::move(outcome), std::move(dialed)});
}

}  // namespace dial_detail

namespace {

bool usable_name(std::string_view name) {
  return name.size() <= kMaxDialField && name.find('\0') == std::string_view::npos &&
         !orvel_text::trim_white_space(name).empty();
}

}  // namespace

bool loopback_host(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (orvel_text::ascii_iequals(host, "localhost")) return true;
  const std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

Result<void, Fault> Accounts::dial(std::uint64_t id, orvel_api::accounts::ImapInput settings, DialMode mode,
                                   std::optional<orvel_api::accounts::MailIdentity> identity, bool public_only) {
  if (mode == DialMode::Prepare) {
    account_setup.expire_prepared(std::chrono::steady_clock::now());
    if (account_setup.prepared_count() >= kPreparedLimit) return Err(Fault(Fault::Full{}));
  }
  if (!usable_name(settings.name)) return Err(dial_refused());
  if (identity) ORVEL_TRY(Accounts::identity(*identity));
  // A user name goes into the server's login command: one that could end
  // the command line or hold a NUL is refused before anything is sent.
  if (settings.port == 0 || settings.host.empty() || settings.user.empty() ||
      settings.user.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos ||
      !usable_secret(settings.password.expose()))
    return Err(dial_refused());
  if (owner_.settings().fixture) {
    if (!loopback_host(settings.host)) return Err(dial_refused());
  } else if (settings.test_ca || settings.fixture_secret_file) {
    return Err(dial_refused());
  }
  std::string key;
  if (mode != DialMode::Test) {
    ORVEL_TRY_ASSIGN(auto google, google_config(settings.name));
    if (google) return Err(dial_refused());
    for (const auto& [request, pending] : sign_ins.pending())
      if (pending.input.name == settings.name) return Err(dial_refused());
    auto all = owner_.store().account_book().imap_accounts();
    if (!all) return Err(orvel_store::to_fault(all.error()));
    for (const auto& a : *all)
      if (a.a == settings.name || a.name == settings.name) return Err(dial_refused());
  }
  ORVEL_TRY_ASSIGN(key, account_key("imap", settings.name));
  if (settings.smtp && settings.smtp->chosen &&
      !outgoing_host(settings.smtp->host, settings.smtp->port, owner_.settings().fixture))
    return Err(dial_refused());
  auto outgoing = smtp_to_try(settings, mode == DialMode::Test, owner_.settings().fixture);
  auto* rt = orvel_core::task::Runtime::current();
  if (!rt) return Err(Fault(Fault::Closed{}));
  auto dialed = std::make_shared<DialedImap>(
      DialedImap{std::move(settings), std::move(identity), Err(Fault(Fault::Closed{})), std::move(key)});
  owner_.jobs().spawn(rt->executor(), dial_detail::connection_job(
                                          id, static_cast<std::uint8_t>(mode), public_only, owner_.settings().fixture,
                                          imap_providers, account_setup.smtp, std::move(outgoing), std::move(dialed)));
  return {};
}

void Accounts::finish_imap_account(Done::ImapAccount& done) {
  // The settings, with their password, end with this value whichever way
  // it goes.
  std::shared_ptr<DialedImap> dialed = std::move(done.dialed);
  const auto mode = static_cast<DialMode>(done.mode);
  if (done.outcome && mode != DialMode::Test && (!dialed || !dialed->found)) done.outcome = Err(Fault(Fault::Closed{}));
  if (!done.outcome || mode == DialMode::Test) {
    if (mode == DialMode::Add) needs_.note_sign_in("imap", done.outcome);
    owner_.reply(done.request, std::move(done.outcome));
    return;
  }
  if (mode == DialMode::Add) {
    ImapDialed& found = *dialed->found;
    Outcome saved = Outcome(Answer(Answer::Connected{}));
    if (auto r = save(std::move(dialed->input), found.discovery, found.caps, done.public_only); !r)
      saved = Err(std::move(r).error());
    else if (auto s = smtp_with_add(found.discovery.account, done.public_only, std::move(found.smtp)); !s)
      saved = Err(std::move(s).error());
    needs_.note_sign_in("imap", saved);
    owner_.reply(done.request, std::move(saved));
    return;
  }
  const Instant now = std::chrono::steady_clock::now();
  account_setup.expire_prepared(now);
  if (account_setup.prepared_count() >= kPreparedLimit) {
    owner_.reply(done.request, Outcome(Err(Fault(Fault::Full{}))));
    return;
  }
  auto key = fresh_key();
  Prepared kept;
  kept.input = std::move(dialed->input);
  kept.dialed = std::move(*dialed->found);
  kept.public_only = done.public_only;
  account_setup.keep_prepared(key, now + kPreparedLife, std::move(kept));
  owner_.reply(done.request, Outcome(Answer(Answer::Prepared{key})));
}

}  // namespace orvel_engine::worker
