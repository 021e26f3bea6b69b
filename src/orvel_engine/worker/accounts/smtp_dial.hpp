#pragma once

// The outgoing server while an IMAP account is set up or its outgoing
// server is tested: which hosts may serve, which given server a dial
// tries, signing in to it, and the fault a failed try answers with. The
// rules are pure; the sign-ins run on the task runtime and use only what
// they are given.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "orvel_api/accounts_input.hpp"
#include "orvel_api/fault.hpp"
#include "orvel_core/result.hpp"
#include "orvel_engine/worker/accounts/resolver.hpp"
#include "orvel_engine/worker/accounts/setup.hpp"
#include "orvel_engine/worker/accounts/smtp_client.hpp"
#include "orvel_store/accounts/account_keys.hpp"
#include "orvel_store/accounts/smtp_settings.hpp"

namespace orvel_engine::worker {

namespace submission {

// Whether two host names name the same server: equal (trailing dots and
// ASCII case aside), both loopback, or under one registrable domain.
bool same_server(std::string_view a, std::string_view b);

// Whether `host` is the account's own outgoing server, which it may use
// without a password of its own: its IMAP server's, the stored one that
// signs in with the IMAP password, or Microsoft's for a Microsoft account.
bool own_server(const orvel_store::imap::ImapAccount& account,
                const std::optional<orvel_store::submission::SmtpSettings>& stored, std::string_view host);

}  // namespace submission

// Whether `host` and `port` may serve as an outgoing server; in a test
// profile only loopback hosts may.
bool outgoing_host(std::string_view host, std::uint16_t port, bool fixture);

// The outgoing server given with IMAP settings that a dial tries: never in
// a test; a chosen one always; a suggestion only on the IMAP server's own
// domain, and then only in a test profile or on this computer.
std::optional<orvel_api::accounts::SmtpServer> smtp_to_try(const orvel_api::accounts::ImapInput& input, bool test,
                                                           bool fixture);

// Signs in with `options` and reads the size limit (a failure to read it
// gives none). A server that could not be used is Offline; a refused
// sign-in (530, 534, 535, 538) is Authorization. Without a connector the
// server could not be used.
boost::asio::awaitable<orvel_core::Result<std::optional<std::uint64_t>, orvel_source::SourceError>> smtp_sign_in(
    std::shared_ptr<const smtp::SmtpConnector> connector, smtp::SmtpOptions options);

// The fault a dial answers for a failed outgoing-server step.
orvel_api::fault::Fault smtp_dial_fault(const orvel_api::fault::Fault& failure);

// Tries `server` once the IMAP side of a dial found the account: signs in
// with the IMAP user and password and gives the settings to keep (filing
// into the first Sent collection of `discovery`) with the size the server
// announced; a failure is the mapped fault. For an outside asker outside a
// test profile the server's first public address, from `resolver`, is the
// one connected to.
boost::asio::awaitable<orvel_core::Result<SmtpFound, orvel_api::fault::Fault>> dial_smtp(
    std::shared_ptr<const smtp::SmtpConnector> connector, std::shared_ptr<const network::Resolver> resolver,
    const orvel_api::accounts::ImapInput& input, const orvel_api::accounts::SmtpServer& server,
    const orvel_source::Discovery& discovery, bool public_only, bool fixture);

}  // namespace orvel_engine::worker
