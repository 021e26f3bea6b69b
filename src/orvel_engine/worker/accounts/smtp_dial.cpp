// Trying an outgoing server while IMAP settings are tried, and the host
// rules that decide which servers may be tried at all.

#include "orvel_engine/worker/accounts/smtp_dial.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include "orvel_api/fault_client.hpp"
#include "orvel_domain/hosts.hpp"
#include "orvel_engine/worker/accounts/hosts.hpp"
#include "orvel_engine/worker/worker.hpp"
#include "orvel_store/accounts/smtp_settings.hpp"
#include "orvel_text/ascii.hpp"

namespace orvel_engine::worker {

namespace asio = boost::asio;
using orvel_api::fault::Fault;
using orvel_core::Err;
using orvel_core::Result;
using orvel_source::FailureKind;
using orvel_source::SourceError;

namespace {

// Where a Microsoft account that signs in with OAuth hands its mail over.
constexpr std::string_view kMicrosoftSubmission = "smtp.office365.com";

std::string_view without_trailing_dots(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return host;
}

bool ip_address(std::string_view host) {
  const std::string text(host);
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, text.c_str(), &v4) == 1 || inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

// The reply codes of a refused sign-in.
bool sign_in_refused(std::uint16_t code) { return code == 530 || code == 534 || code == 535 || code == 538; }

Fault smtp_failure(FailureKind kind, orvel_domain::statics::Kept reason) {
  return orvel_api::fault::client_fault(kind, reason);
}

// The Sent collection a found server files into: the first one discovered.
std::string sent_collection(const orvel_source::Discovery& discovery) {
  for (const auto& c : discovery.collections)
    if (c.role == orvel_source::CollectionRole::Sent) return c.id;
  return {};
}

}  // namespace

namespace submission {

bool same_server(std::string_view a, std::string_view b) {
  a = without_trailing_dots(a);
  b = without_trailing_dots(b);
  if (orvel_text::ascii_iequals(a, b)) return true;
  if (loopback_host(a) && loopback_host(b)) return true;
  auto ra = orvel_domain::registrable(a);
  auto rb = orvel_domain::registrable(b);
  return ra && rb && *ra == *rb;
}

bool own_server(const orvel_store::imap::ImapAccount& account,
                const std::optional<orvel_store::submission::SmtpSettings>& stored, std::string_view host) {
  if (same_server(host, account.host)) return true;
  if (stored && !stored->credential && orvel_text::ascii_iequals(stored->host, host)) return true;
  return account.oauth.has_value() && orvel_text::ascii_iequals(host, kMicrosoftSubmission);
}

}  // namespace submission

bool outgoing_host(std::string_view host, std::uint16_t port, bool fixture) {
  if (host.empty() || host.size() > 253 || port == 0) return false;
  if (host.find_first_of("\n\r/:@") != std::string_view::npos && !ip_address(host)) return false;
  return !fixture || loopback_host(host);
}

std::optional<orvel_api::accounts::SmtpServer> smtp_to_try(const orvel_api::accounts::ImapInput& input, bool test,
                                                           bool fixture) {
  if (test || !input.smtp) return std::nullopt;
  const auto& server = *input.smtp;
  if (server.chosen) return server;
  if (submission::same_server(server.host, input.host) && (fixture || loopback_host(server.host))) return server;
  return std::nullopt;
}

asio::awaitable<Result<std::optional<std::uint64_t>, SourceError>> smtp_sign_in(
    std::shared_ptr<const smtp::SmtpConnector> connector, smtp::SmtpOptions options) {
  if (!connector) co_return Err(SourceError(SourceError::Offline{}));
  auto client = connector->open(std::move(options));
  if (!client) co_return Err(std::move(client).error());
  auto signed_in = co_await (*client)->test();
  if (!signed_in) {
    const auto& e = signed_in.error();
    if (e.code && sign_in_refused(*e.code)) co_return Err(SourceError(SourceError::Authorization{}));
    co_return Err(connector->classify(e));
  }
  if (!*signed_in) co_return Err(SourceError(SourceError::Offline{}));
  auto size = co_await (*client)->size_limit();
  co_return size ? *size : std::nullopt;
}

Fault smtp_dial_fault(const Fault& failure) {
  if (const auto* p = std::get_if<Fault::Provider>(&failure.v)) {
    if (p->value.reason == orvel_source::reasons::kServerNotPublic) return smtp_failure(FailureKind::Permission, "smtpNotPublic");
    return smtp_failure(FailureKind::Unavailable, "smtpNoAnswer");
  }
  if (std::holds_alternative<Fault::Offline>(failure.v)) return smtp_failure(FailureKind::Unavailable, "smtpOffline");
  if (std::holds_alternative<Fault::AuthRequired>(failure.v))
    return smtp_failure(FailureKind::Permission, "smtpSignIn");
  if (std::holds_alternative<Fault::Certificate>(failure.v))
    return smtp_failure(FailureKind::Refused, "smtpCertificate");
  if (std::holds_alternative<Fault::ServerRefused>(failure.v))
    return smtp_failure(FailureKind::Refused, "smtpRefused");
  return smtp_failure(FailureKind::Unavailable, "smtpNoAnswer");
}

asio::awaitable<Result<SmtpFound, Fault>> dial_smtp(std::shared_ptr<const smtp::SmtpConnector> connector,
                                                    std::shared_ptr<const network::Resolver> resolver,
                                                    const orvel_api::accounts::ImapInput& input,
                                                    const orvel_api::accounts::SmtpServer& server,
                                                    const orvel_source::Discovery& discovery, bool public_only,
                                                    bool fixture) {
  smtp::SmtpOptions options;
  options.host = server.host;
  options.port = server.port;
  options.tls = server.tls;
  options.user = input.user;
  options.password = input.password;
  options.test_ca = input.test_ca;
  options.fixture = fixture;
  if (public_only && !fixture && connector) {
    if (!resolver) co_return Err(smtp_dial_fault(Fault(Fault::Offline{})));
    auto addresses = co_await resolver->public_addresses(server.host, server.port);
    if (!addresses) co_return Err(smtp_dial_fault(addresses.error()));
    if (!addresses->empty()) options.pinned = addresses->front().address().to_string();
  }
  auto size = co_await smtp_sign_in(std::move(connector), std::move(options));
  if (!size) co_return Err(smtp_dial_fault(Fault::from(size.error())));
  SmtpFound found;
  found.settings.host = server.host;
  found.settings.port = server.port;
  found.settings.starttls = server.tls == orvel_api::provider::Tls::Starttls;
  found.settings.username = input.user;
  found.settings.sent = sent_collection(discovery);
  found.size = *size;
  co_return found;
}

}  // namespace orvel_engine::worker
