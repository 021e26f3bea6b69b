#include "source_imap/smtp.hpp"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "orvel_text/ascii.hpp"
#include "orvel_text/control.hpp"
#include "orvel_text/space.hpp"
#include "orvel_text/utf8.hpp"
#include "orvel_mail/smtp_bytes.hpp"
#include "source_imap/common.hpp"
#include "source_imap/config.hpp"
#include "source_imap/facts/text.hpp"
#include "source_imap/facts/within.hpp"
#include "source_imap/tls_client.hpp"

namespace source_imap::smtp {

struct TlsConfig {
  std::shared_ptr<boost::asio::ssl::context> context;
};

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using orvel_core::Err;
using orvel_source::SourceError;
using Kind = ClientError::Kind;

constexpr std::string_view kHello = "EHLO [127.0.0.1]\r\n";

bool alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool unusable_host(std::string_view host) {
  for (std::size_t i = 0; i < host.size();) {
    const orvel_text::Decoded d = orvel_text::decode(host, i);
    if (d.c <= 0x20 || orvel_text::is_control(d.c) || orvel_text::is_white_space(d.c)) return true;
    i += d.len;
  }
  return false;
}

ClientError failure(Kind kind, std::string text) {
  ClientError e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}

// A negative or unexpected reply as the client's error.
ClientError refusal(const Reply& r) {
  ClientError e;
  e.kind = r.code >= 500 && r.code < 600   ? Kind::Permanent
           : r.code >= 400 && r.code < 500 ? Kind::Transient
                                           : Kind::Unreadable;
  if (e.kind != Kind::Unreadable) e.code = r.code;
  e.text = joined(r.lines);
  return e;
}

// One connection: the socket, then the TLS layer over it.
class Session {
 public:
  Session(asio::any_io_executor ex, const Smtp& smtp) : smtp_(smtp), socket_(ex) {}

  asio::awaitable<orvel_core::Result<void, ClientError>> connect() {
    const auto ex = co_await asio::this_coro::executor;
    const Probe& p = smtp_.probe;
    std::optional<ClientError> problem;
    const bool in_time = co_await facts::within(smtp_.timeout, [&]() -> asio::awaitable<void> {
      tcp::resolver resolver(ex);
      auto [e, found] = co_await resolver.async_resolve(p.address, std::to_string(p.port),
                                                        asio::as_tuple(asio::use_awaitable));
      if (e) {
        problem = failure(Kind::Connection, "address not resolved");
        co_return;
      }
      auto [c, reached] =
          co_await asio::async_connect(socket_, found, asio::as_tuple(asio::use_awaitable));
      (void)reached;
      if (c) problem = failure(Kind::Connection, "connection refused or unreachable");
      // A message goes out in several TLS records; with small writes held
      // back, the last one waits for the server's delayed acknowledgement
      // (about 40 ms a submission). Failing to turn that off costs only time.
      boost::system::error_code ignored;
      if (!c) socket_.set_option(tcp::no_delay(true), ignored);
    }());
    if (!in_time) co_return Err(failure(Kind::Connection, "connection timed out"));
    if (problem) co_return Err(std::move(*problem));
    co_return orvel_core::Result<void, ClientError>{};
  }

  asio::awaitable<orvel_core::Result<void, ClientError>> secure() {
    const Probe& p = smtp_.probe;
    tls_.emplace(socket_, *p.tls_config->context);
    SSL* ssl = tls_->native_handle();
    boost::system::error_code not_ip;
    const auto ip = asio::ip::make_address(p.server_name, not_ip);
    const bool named =
        not_ip ? SSL_set_tlsext_host_name(ssl, p.server_name.c_str()) == 1 &&
                     SSL_set1_host(ssl, p.server_name.c_str()) == 1
               : X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), ip.to_string().c_str()) == 1;
    if (!named) co_return Err(failure(Kind::Tls, "server name unusable for TLS"));
    boost::system::error_code shaken;
    const bool in_time = co_await facts::within(smtp_.timeout, [&]() -> asio::awaitable<void> {
      auto [e] = co_await tls_->async_handshake(asio::ssl::stream_base::client,
                                                asio::as_tuple(asio::use_awaitable));
      shaken = e;
    }());
    if (!in_time) co_return Err(failure(Kind::Tls, "TLS handshake timed out"));
    if (shaken) {
      const long verified = SSL_get_verify_result(ssl);
      ClientError e = failure(Kind::Tls, "TLS handshake failed");
      if (verified != X509_V_OK) {
        e.certificate = true;
        e.text += ": ";
        e.text += X509_verify_cert_error_string(verified);
      } else if (SSL_get0_peer_certificate(ssl) == nullptr && SSL_is_init_finished(ssl) == 1) {
        e.certificate = true;
      }
      co_return Err(std::move(e));
    }
    co_return orvel_core::Result<void, ClientError>{};
  }

  asio::awaitable<orvel_core::Result<void, ClientError>> send(std::string_view bytes) {
    boost::system::error_code ec;
    if (tls_) {
      auto [e, n] = co_await asio::async_write(*tls_, asio::buffer(bytes.data(), bytes.size()),
                                               asio::as_tuple(asio::use_awaitable));
      ec = e;
      (void)n;
    } else {
      auto [e, n] = co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                                               asio::as_tuple(asio::use_awaitable));
      ec = e;
      (void)n;
    }
    if (ec) co_return Err(failure(Kind::Network, "write failed"));
    co_return orvel_core::Result<void, ClientError>{};
  }

  // `send` within `limit`, for writes a server that stops reading could
  // hold up for good.
  asio::awaitable<orvel_core::Result<void, ClientError>> send_within(std::string_view bytes,
                                                                     std::chrono::milliseconds limit) {
    std::optional<orvel_core::Result<void, ClientError>> out;
    const bool in_time = co_await facts::within(
        limit, [&]() -> asio::awaitable<void> { out.emplace(co_await send(bytes)); }());
    if (!in_time) co_return Err(failure(Kind::Network, "write not done in time"));
    co_return std::move(*out);
  }

  // One whole reply, all its lines, within the time limit.
  asio::awaitable<orvel_core::Result<Reply, ClientError>> reply() { return reply_within(smtp_.timeout); }

  asio::awaitable<orvel_core::Result<Reply, ClientError>> reply_within(std::chrono::milliseconds limit) {
    std::optional<orvel_core::Result<Reply, ClientError>> out;
    const bool in_time = co_await facts::within(
        limit, [&]() -> asio::awaitable<void> { out.emplace(co_await read_reply()); }());
    if (!in_time) co_return Err(failure(Kind::Network, "no reply in time"));
    co_return std::move(*out);
  }

  // The reply must be positive (2xx).
  asio::awaitable<orvel_core::Result<Reply, ClientError>> expect(std::uint16_t code) {
    auto r = co_await reply();
    if (!r) co_return r;
    if (r->code != code) co_return Err(refusal(*r));
    co_return r;
  }

  bool drained() const { return start_ == in_.size(); }

 private:
  asio::awaitable<orvel_core::Result<Reply, ClientError>> read_reply() {
    for (;;) {
      std::size_t used = 0;
      if (auto r = take_reply(std::string_view(in_).substr(start_), used)) {
        start_ += used;
        co_return std::move(*r);
      }
      in_.erase(0, start_);
      start_ = 0;
      char chunk[2048];
      boost::system::error_code ec;
      std::size_t n = 0;
      if (tls_) {
        auto [e, got] = co_await tls_->async_read_some(asio::buffer(chunk),
                                                       asio::as_tuple(asio::use_awaitable));
        ec = e;
        n = got;
      } else {
        auto [e, got] = co_await socket_.async_read_some(asio::buffer(chunk),
                                                         asio::as_tuple(asio::use_awaitable));
        ec = e;
        n = got;
      }
      if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
        co_return Err(failure(Kind::Shutdown, "connection closed by the server"));
      }
      // Once the handshake is done a broken connection is a network failure,
      // over TLS or not: the server may have taken what was sent.
      if (ec) co_return Err(failure(Kind::Network, "read failed"));
      in_.append(chunk, n);
    }
  }

  const Smtp& smtp_;
  tcp::socket socket_;
  std::optional<asio::ssl::stream<tcp::socket&>> tls_;
  std::string in_;
  std::size_t start_ = 0;
};

// The mechanisms the EHLO reply offers, upper-cased.
std::vector<std::string> offered(const Reply& ehlo) {
  std::vector<std::string> out;
  for (const auto& l : ehlo.lines) {
    const auto words = orvel_text::split_white_space(l);
    if (words.empty()) continue;
    std::string_view first = words[0];
    std::size_t from = 1;
    if (orvel_text::ascii_iequals(first.substr(0, std::min<std::size_t>(first.size(), 5)),
                                  "AUTH=")) {
      out.push_back(orvel_text::ascii_lower(first.substr(5)));
    } else if (!orvel_text::ascii_iequals(first, "AUTH")) {
      continue;
    }
    for (std::size_t i = from; i < words.size(); ++i)
      out.push_back(orvel_text::ascii_lower(words[i]));
  }
  return out;
}

bool says(const Reply& ehlo, std::string_view keyword) {
  for (const auto& l : ehlo.lines) {
    const auto words = orvel_text::split_white_space(l);
    if (!words.empty() && orvel_text::ascii_iequals(words[0], keyword)) return true;
  }
  return false;
}

// Ours, in order of preference.
std::vector<std::string_view> mechanisms(bool oauth) {
  if (oauth) return {"xoauth2"};
  return {"plain", "login"};
}

// A line that carries a secret, wiped when dropped.
struct SecretLine {
  std::string bytes;
  ~SecretLine() { orvel_core::wipe_bytes(bytes.data(), bytes.size()); }
};

// `prefix`, the base64 of `raw` and a line end into `line`, leaving no
// unwiped copy behind.
void put_base64(SecretLine& line, std::string_view prefix, std::string_view raw) {
  SecretLine encoded;
  encoded.bytes = facts::base64(raw);
  line.bytes.reserve(prefix.size() + encoded.bytes.size() + 2);
  line.bytes += prefix;
  line.bytes += encoded.bytes;
  line.bytes += "\r\n";
}


// Opens and secures the connection: greeting, EHLO, in STARTTLS mode
// STARTTLS and EHLO again. The last EHLO reply.
asio::awaitable<orvel_core::Result<Reply, ClientError>> opened(Session& s, bool starttls) {
  {
    auto c = co_await s.connect();
    if (!c) co_return Err(std::move(c.error()));
  }
  if (!starttls) {
    auto t = co_await s.secure();
    if (!t) co_return Err(std::move(t.error()));
  }
  {
    auto g = co_await s.expect(220);
    if (!g) co_return g;
  }
  {
    auto w = co_await s.send(kHello);
    if (!w) co_return Err(std::move(w.error()));
  }
  auto hello = co_await s.expect(250);
  if (!hello || !starttls) co_return hello;
  if (!says(*hello, "STARTTLS")) co_return Err(failure(Kind::Client, "STARTTLS not offered"));
  {
    auto w = co_await s.send("STARTTLS\r\n");
    if (!w) co_return Err(std::move(w.error()));
  }
  {
    auto r = co_await s.expect(220);
    if (!r) co_return r;
  }
  // Bytes the server sent before the handshake would be read as if they
  // came over TLS.
  if (!s.drained()) co_return Err(failure(Kind::Unreadable, "data after STARTTLS"));
  {
    auto t = co_await s.secure();
    if (!t) co_return Err(std::move(t.error()));
  }
  {
    auto w = co_await s.send(kHello);
    if (!w) co_return Err(std::move(w.error()));
  }
  co_return co_await s.expect(250);
}

// AUTH with XOAUTH2 alone (`oauth`) or PLAIN, then LOGIN, whichever the
// server offers first.
asio::awaitable<Smtp::AuthOutcome> authenticate(Session& s, const Reply& ehlo,
                                                std::string_view user,
                                                const orvel_core::SecretText& secret,
                                                bool use_oauth) {
  const std::vector<std::string> server = offered(ehlo);
  std::string_view mechanism;
  for (const auto m : mechanisms(use_oauth)) {
    if (std::find(server.begin(), server.end(), m) != server.end()) {
      mechanism = m;
      break;
    }
  }
  if (mechanism.empty()) co_return Err(failure(Kind::Client, "no common sign-in mechanism"));
  SecretLine first;
  if (mechanism == "plain") {
    SecretLine plain;
    plain.bytes.reserve(user.size() + secret.size() + 2);
    plain.bytes += '\0';
    plain.bytes += user;
    plain.bytes += '\0';
    plain.bytes += secret.expose();
    put_base64(first, "AUTH PLAIN ", plain.bytes);
  } else if (mechanism == "login") {
    first.bytes = "AUTH LOGIN\r\n";
  } else {
    SecretLine plain;
    plain.bytes.reserve(user.size() + secret.size() + 24);
    plain.bytes += "user=";
    plain.bytes += user;
    plain.bytes += '\x01';
    plain.bytes += "auth=Bearer ";
    plain.bytes += secret.expose();
    plain.bytes += "\x01\x01";
    put_base64(first, "AUTH XOAUTH2 ", plain.bytes);
  }
  {
    auto w = co_await s.send(first.bytes);
    if (!w) co_return Err(std::move(w.error()));
  }
  for (int step = 0;; ++step) {
    auto r = co_await s.reply();
    if (!r) co_return r;
    if (r->code == 235) co_return r;
    if (r->code != 334 || step >= 3) co_return Err(refusal(*r));
    SecretLine next;
    if (mechanism == "login" && step == 0) {
      put_base64(next, "", user);
    } else if (mechanism == "login" && step == 1) {
      put_base64(next, "", secret.expose());
    } else {
      next.bytes = "\r\n";  // an error challenge: the server ends with its refusal
    }
    auto w = co_await s.send(next.bytes);
    if (!w) co_return Err(std::move(w.error()));
  }
}

// One command whose reply must carry `code` (or 251 for a recipient the
// server forwards).
asio::awaitable<orvel_core::Result<void, ClientError>> command(Session& s, std::string line,
                                                               std::uint16_t code) {
  {
    auto w = co_await s.send(line);
    if (!w) co_return w;
  }
  auto r = co_await s.reply();
  if (!r) co_return Err(std::move(r.error()));
  if (r->code != code && !(code == 250 && r->code == 251)) co_return Err(refusal(*r));
  co_return orvel_core::Result<void, ClientError>{};
}

// QUIT, whose outcome never matters.
asio::awaitable<void> quit(Session& s) {
  auto w = co_await s.send("QUIT\r\n");
  if (w) (void)co_await s.reply();
}

}  // namespace

orvel_core::Result<Smtp, SourceError> Smtp::make(
    std::string_view host, std::uint16_t port, bool starttls, std::string_view username,
    orvel_core::SecretText secret, const std::optional<std::filesystem::path>& test_ca,
    bool fixture, bool oauth, std::optional<asio::ip::address> address) {
  if (host.empty() || port == 0 || unusable_host(host))
    return Err(SourceError(SourceError::Unsupported{}));
  if (fixture ? !loopback(host) : test_ca.has_value())
    return Err(SourceError(SourceError::Unsupported{}));

  auto config = std::make_shared<TlsConfig>();
  auto context = tls_client(test_ca);
  if (!context) return Err(SourceError(SourceError::Tls{}));
  config->context = std::move(*context);

  Smtp out;
  out.username = std::string(username);
  out.secret = std::move(secret);
  out.oauth = oauth;
  out.probe.address = address ? address->to_string() : std::string(host);
  out.probe.server_name = std::string(host);
  out.probe.tls_config = std::move(config);
  out.probe.port = port;
  out.probe.starttls = starttls;
  return out;
}

asio::awaitable<orvel_core::Result<Smtp::AuthOutcome, SourceError>> Smtp::auth_reply(
    std::string_view user, const orvel_core::SecretText& secret, bool use_oauth) const {
  Session s(co_await asio::this_coro::executor, *this);
  auto ehlo = co_await opened(s, probe.starttls);
  if (!ehlo) co_return Err(classify(ehlo.error()));
  AuthOutcome outcome = co_await authenticate(s, *ehlo, user, secret, use_oauth);
  co_await quit(s);
  co_return outcome;
}

asio::awaitable<orvel_core::Result<void, SourceError>> Smtp::test() const {
  auto checked = co_await check();
  if (!checked) co_return Err(classify(checked.error()));
  if (!*checked) co_return Err(SourceError(SourceError::Offline{}));
  co_return orvel_core::Result<void, SourceError>{};
}

asio::awaitable<orvel_core::Result<bool, ClientError>> Smtp::check() const {
  Session s(co_await asio::this_coro::executor, *this);
  auto ehlo = co_await opened(s, probe.starttls);
  if (!ehlo) co_return Err(std::move(ehlo.error()));
  {
    auto signed_in = co_await authenticate(s, *ehlo, username, secret, oauth);
    if (!signed_in) co_return Err(std::move(signed_in.error()));
  }
  {
    auto w = co_await s.send("NOOP\r\n");
    if (!w) co_return false;
    auto r = co_await s.expect(250);
    if (!r) co_return false;
  }
  co_await quit(s);
  co_return true;
}

asio::awaitable<orvel_core::Result<std::optional<std::uint64_t>, SourceError>> Smtp::size_limit()
    const {
  Session s(co_await asio::this_coro::executor, *this);
  auto ehlo = co_await opened(s, probe.starttls);
  if (!ehlo) co_return Err(classify(ehlo.error()));
  {
    auto w = co_await s.send(kHello);
    if (!w) co_return Err(classify(w.error()));
  }
  auto kept = co_await s.expect(250);
  if (!kept) co_return Err(classify(kept.error()));
  co_await quit(s);
  co_return size_in(*kept);
}

asio::awaitable<orvel_core::Result<void, SourceError>> Smtp::submit(
    std::string_view from, const std::vector<std::string>& to, std::string_view raw,
    HandOver hand_over) const {
  if (!bare_address(from)) co_return Err(SourceError(SourceError::Protocol{}));
  for (const auto& rcpt : to) {
    if (!bare_address(rcpt)) co_return Err(SourceError(SourceError::Protocol{}));
  }
  if (to.empty()) co_return Err(SourceError(SourceError::Protocol{}));
  const std::optional<std::string> message = orvel_mail::smtp_bytes(raw);
  if (!message) co_return Err(SourceError(SourceError::Protocol{}));
  const std::string data = data_bytes(*message);

  Session s(co_await asio::this_coro::executor, *this);
  // Until DATA goes out the server holds no message it could deliver.
  bool data_begun = false;
  bool withheld = false;
  auto sent = co_await [&]() -> asio::awaitable<orvel_core::Result<void, ClientError>> {
    auto ehlo = co_await opened(s, probe.starttls);
    if (!ehlo) co_return Err(std::move(ehlo.error()));
    {
      auto signed_in = co_await authenticate(s, *ehlo, username, secret, oauth);
      if (!signed_in) co_return Err(std::move(signed_in.error()));
    }
    {
      auto r = co_await command(s, "MAIL FROM:<" + std::string(from) + ">\r\n", 250);
      if (!r) co_return r;
    }
    for (const auto& rcpt : to) {
      auto r = co_await command(s, "RCPT TO:<" + rcpt + ">\r\n", 250);
      if (!r) co_return r;
    }
    if (hand_over && !co_await hand_over()) {
      withheld = true;
      co_return Err(failure(Kind::Client, "hand-over withheld"));
    }
    data_begun = true;
    {
      auto r = co_await command(s, "DATA\r\n", 354);
      if (!r) co_return r;
    }
    {
      auto w = co_await s.send_within(data, final_reply);
      if (!w) co_return w;
    }
    auto done = co_await s.reply_within(final_reply);
    if (!done) co_return Err(std::move(done.error()));
    if (done->code / 100 != 2) co_return Err(refusal(*done));
    co_return orvel_core::Result<void, ClientError>{};
  }();
  if (!sent) {
    const ClientError& e = sent.error();
    const bool broken = e.kind == Kind::Network || e.kind == Kind::Shutdown || e.kind == Kind::Unreadable;
    if (withheld || (!data_begun && broken && !e.code)) {
      if (withheld) co_await quit(s);
      co_return Err(SourceError(SourceError::NotSent{}));
    }
    co_return Err(submission_error(e));
  }
  co_await quit(s);
  co_return orvel_core::Result<void, SourceError>{};
}

SourceError submission_error(const ClientError& error) {
  if (!error.code) return classify(error);
  const std::uint16_t code = *error.code;
  const std::string& text = error.text;
  const auto words = orvel_text::split_white_space(text);
  const std::string_view first = words.empty() ? std::string_view{} : words[0];
  const std::string lower = orvel_text::ascii_lower(text);
  if (std::getenv("ORVEL_LOG") != nullptr) {
    std::fprintf(stderr, "source-imap: SMTP refused the submission: %u %.*s\n",
                 static_cast<unsigned>(code), static_cast<int>(first.size()), first.data());
  }
  const auto has = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
  using F = orvel_source::SendFailure;
  const auto rejected = [](F f) { return SourceError(SourceError::SendRejected{std::move(f)}); };
  if (code == 535 && (first == "5.7.139" || has("smtpclientauthentication is disabled")))
    return rejected(F::SubmissionDisabled{});
  if (code == 530 || code == 534 || code == 535 || code == 538) return rejected(F::SignInNeeded{});
  if (code == 552 || first == "5.2.3" || first == "5.3.4") return rejected(F::MessageTooLarge{});
  if (first.starts_with("5.1.7") || first.starts_with("5.1.8") ||
      (has("sender") && (code == 550 || code == 553)))
    return rejected(F::SenderNotAllowed{});
  if (first.starts_with("5.1.") || code == 551 || code == 553 ||
      (code == 550 && (has("recipient") || has("mailbox") || has("user unknown"))))
    return rejected(F::RecipientRefused{});
  if (first == "4.7.0" || first == "4.7.1" || has("rate limit"))
    return rejected(F::RateLimited{std::nullopt});
  if (code >= 400 && code <= 499) return SourceError::Refused{};
  return rejected(F::server(code, text));
}

bool bare_address(std::string_view address) {
  const std::size_t at = address.rfind('@');
  if (address.size() > 254 || at == std::string_view::npos) return false;
  const std::string_view local = address.substr(0, at);
  const std::string_view domain = address.substr(at + 1);
  // The local part as a dot-atom: no quoting, so nothing in it can end a
  // command or start a parameter.
  constexpr std::string_view kAtext = "!#$%&'*+-/=?^_`{|}~";
  if (local.empty() || local.size() > 64 || local.front() == '.' || local.back() == '.' ||
      local.find("..") != std::string_view::npos)
    return false;
  for (const char c : local) {
    if (!alnum(c) && c != '.' && kAtext.find(c) == std::string_view::npos)
      return false;
  }
  if (domain.size() > 2 && domain.front() == '[' && domain.back() == ']') {
    for (const char c : domain.substr(1, domain.size() - 2)) {
      if (c <= 0x20 || c >= 0x7f || c == '[' || c == ']' || c == '\\') return false;
    }
    return true;
  }
  if (domain.empty() || domain.size() > 253) return false;
  std::size_t from = 0;
  for (;;) {
    const std::size_t dot = domain.find('.', from);
    const std::string_view label =
        domain.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (const char c : label) {
      if (!alnum(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    from = dot + 1;
  }
}

std::string data_bytes(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 64 + 5);
  bool line_start = true;
  for (const char c : message) {
    if (line_start && c == '.') out += '.';
    out += c;
    // A bare line feed may end a line for the server: stuffing after it too
    // means no line of the message can ever end DATA early.
    line_start = c == '\n';
  }
  if (!message.ends_with("\r\n")) out += "\r\n";
  out += ".\r\n";
  return out;
}

SourceError classify(const ClientError& error) {
  if (std::getenv("ORVEL_LOG") != nullptr) {
    std::fprintf(stderr,
                 "source-imap: SMTP error without a status: transient=%s permanent=%s client=%s\n",
                 error.kind == Kind::Transient ? "true" : "false",
                 error.kind == Kind::Permanent ? "true" : "false",
                 error.kind == Kind::Client ? "true" : "false");
  }
  if (error.certificate || error.kind == Kind::Tls) return SourceError::Tls{};
  switch (error.kind) {
    case Kind::Connection:
      return SourceError::NotSent{};
    case Kind::Transient:
    case Kind::Permanent:
    case Kind::Client:
      return SourceError::Refused{};
    default:
      return SourceError::Uncertain{};
  }
}

}  // namespace source_imap::smtp
