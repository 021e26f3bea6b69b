#include "source_imap/facts/open.hpp"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <iterator>

#include "orvel_text/ascii.hpp"
#include "source_imap/common.hpp"
#include "source_imap/facts/io.hpp"
#include "source_imap/facts/within.hpp"
#include "source_imap/tls_client.hpp"

namespace source_imap::facts {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using orvel_core::Err;

// A name TLS can verify: a DNS name of letters, digits, hyphens and
// underscores in labels of 1 to 63, at most 253 in all (a final dot
// allowed), no label beginning or ending with a hyphen.
bool dns_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t dot = std::min(name.find('.', start), name.size());
    const std::string_view label = name.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (const char c : label) {
      const bool fine = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!fine) return false;
    }
    start = dot + 1;
  }
  return true;
}

// The greeting: one item within the limit, as text.
asio::awaitable<orvel_core::Result<std::string, Message>> greet(Conn& conn, const Limits& limits) {
  std::optional<Conn::Outcome<std::string>> item;
  const bool ended = co_await within(
      limits.greeting, [&]() -> asio::awaitable<void> { item.emplace(co_await conn.read()); }());
  if (!ended) co_return Err(kNoGreeting);
  if (!*item) co_return Err(item->error());
  co_return text(**item);
}

}  // namespace

asio::awaitable<orvel_core::Result<std::unique_ptr<Io>, Message>> tls(tcp::socket socket,
                                                                      const Config& config,
                                                                      const Limits& limits) {
  if (config.test_ca && (!config.test_profile || !loopback(config.host))) co_return Err(kTestCaMisplaced);
  auto made = tls_client(config.test_ca);
  if (!made) co_return Err(made.error() == TlsSetup::Unreadable ? kTestCaUnreadable : kTlsSetupFailed);
  std::shared_ptr<asio::ssl::context> context = std::move(*made);

  // The name as written, never the address it was reached by.
  const std::string& name = config.host;
  boost::system::error_code not_ip;
  const auto ip = asio::ip::make_address(name, not_ip);
  if (not_ip && !dns_name(name)) co_return Err(kHostUnusable);

  auto stream = std::make_unique<TlsStream>(std::move(socket), *context);
  SSL* ssl = stream->native_handle();
  if (not_ip) {
    if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1 || SSL_set1_host(ssl, name.c_str()) != 1) {
      co_return Err(kTlsSetupFailed);
    }
  } else if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), ip.to_string().c_str()) != 1) {
    co_return Err(kTlsSetupFailed);
  }

  boost::system::error_code shaken;
  const bool ended = co_await within(limits.tls, [&]() -> asio::awaitable<void> {
    auto [e] = co_await stream->async_handshake(asio::ssl::stream_base::client,
                                                asio::as_tuple(asio::use_awaitable));
    shaken = e;
  }());
  if (!ended) co_return Err(kTlsTimedOut);
  if (shaken) co_return Err(kTlsFailed);
  co_return tls_io(std::move(context), std::move(*stream));
}

asio::awaitable<orvel_core::Result<Opened, Message>> open(const Config& config,
                                                          const Limits& limits) {
  const auto ex = co_await asio::this_coro::executor;
  const std::string name =
      orvel_text::ascii_iequals(config.host, "localhost") ? std::string("127.0.0.1") : config.host;

  tcp::socket socket(ex);
  bool connected = false;
  const bool in_time = co_await within(limits.connect, [&]() -> asio::awaitable<void> {
    std::vector<tcp::endpoint> targets = config.pinned;
    if (targets.empty()) {
      tcp::resolver resolver(ex);
      auto [e, found] = co_await resolver.async_resolve(name, std::to_string(config.port),
                                                        asio::as_tuple(asio::use_awaitable));
      if (e) co_return;
      for (const auto& entry : found) targets.push_back(entry.endpoint());
    }
    auto [e, reached] =
        co_await asio::async_connect(socket, targets, asio::as_tuple(asio::use_awaitable));
    (void)reached;
    connected = !e;
  }());
  if (!in_time) co_return Err(kConnectTimedOut);
  if (!connected) co_return Err(kConnectFailed);

  std::optional<std::string> before;
  std::string greeting;
  if (config.starttls) {
    Conn plain(socket_io(socket), limits.command);
    auto greeted = co_await greet(plain, limits);
    if (!greeted) co_return Err(greeted.error());
    greeting = std::move(*greeted);
    auto caps = co_await plain.capability();
    if (!caps) co_return Err(caps.error());
    before = joined(*caps);
    if (!has(*caps, "STARTTLS")) co_return Err(kNoStarttls);
    auto started = co_await plain.cmd(command_args(Arg::raw("STARTTLS")));
    if (!started) co_return Err(started.error());
    if (!ok(*started)) co_return Err(kStarttlsRefused);
    // What came with the answer was not protected by TLS: never read it as if it were.
    if (plain.buffered() > 0) co_return Err(kDataAfterStarttls);
  }

  auto io = co_await tls(std::move(socket), config, limits);
  if (!io) co_return Err(io.error());
  Conn conn(std::move(*io), limits.command);
  if (!config.starttls) {
    auto greeted = co_await greet(conn, limits);
    if (!greeted) co_return Err(greeted.error());
    greeting = std::move(*greeted);
  }
  co_return Opened{std::move(conn), std::move(greeting), std::move(before)};
}

std::string xoauth2_response(std::string_view user, std::string_view token) {
  std::string plain;
  plain.reserve(user.size() + token.size() + 32);
  plain += "user=";
  plain += user;
  plain += '\x01';
  plain += "auth=Bearer ";
  plain += token;
  plain += "\x01\x01";
  std::string out = base64(plain);
  orvel_core::wipe_bytes(plain.data(), plain.size());
  return out;
}

asio::awaitable<SignIn> sign_in(Conn& conn, const Config& config, std::string_view secret,
                                const std::vector<std::string>& capabilities) {
  Conn::Outcome<Resp> answer = Err(kNoAnswer);
  if (config.oauth) {
    std::string initial = xoauth2_response(config.user, secret);
    if (has(capabilities, "SASL-IR")) {
      answer =
          co_await conn.cmd(command_args(Arg::raw("AUTHENTICATE XOAUTH2 "), Arg::raw(initial)));
    } else {
      std::vector<orvel_core::SecretText> replies;
      replies.emplace_back(initial);
      answer = co_await conn.cmd(command_args(Arg::raw("AUTHENTICATE XOAUTH2")), replies);
    }
    orvel_core::wipe_bytes(initial.data(), initial.size());
  } else {
    if (has(capabilities, "LOGINDISABLED")) co_return LoginDisabled{};
    answer = co_await conn.cmd(
        command_args(Arg::raw("LOGIN "), Arg::str(config.user), Arg::raw(" "), Arg::str(secret)));
  }
  if (!answer) co_return Failed{answer.error()};
  co_return Answered{std::move(*answer)};
}

}  // namespace source_imap::facts
