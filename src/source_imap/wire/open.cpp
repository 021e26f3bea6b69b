// Opening an IMAP connection: a slot of the account, TCP, STARTTLS when
// asked for, TLS verified against the host name as written, the greeting,
// the capabilities and the sign-in (LOGIN or AUTHENTICATE XOAUTH2). Nothing
// else is sent; the caller goes on with ENABLE and LIST itself.

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "orvel_core/secret.hpp"
#include "orvel_core/task/select.hpp"
#include "orvel_core/task/sync.hpp"
#include "orvel_source/reasons.hpp"
#include "orvel_text/ascii.hpp"
#include "source_imap/config.hpp"
#include "source_imap/tls_client.hpp"
#include "source_imap/wire/repair.hpp"
#include "source_imap/wire/slots.hpp"
#include "source_imap/wire/transport.hpp"
#include "source_imap/wire/wire.hpp"
#include "source_imap/wire/words.hpp"

namespace source_imap::wire {

namespace {

namespace asio = boost::asio;
namespace task = orvel_core::task;
using asio::ip::tcp;
using orvel_source::SourceError;
using Clock = std::chrono::steady_clock;
template <class T>
using Res = orvel_core::Result<T, SourceError>;

constexpr auto kSlotWait = std::chrono::seconds(15);
constexpr auto kOpeningLimit = std::chrono::seconds(15);
constexpr auto kXoauth2Limit = std::chrono::seconds(30);

orvel_core::Unexpected<SourceError> fail(SourceError e) { return orvel_core::Err(std::move(e)); }

SourceError client_provider(orvel_source::FailureKind kind, orvel_source::Kept reason) {
  return SourceError::Provider{orvel_source::client_failure(kind, reason)};
}
SourceError no_answer() { return client_provider(orvel_source::FailureKind::Unavailable, "noAnswer"); }
SourceError token_refused() { return client_provider(orvel_source::FailureKind::Permission, "msImapRefused"); }

bool holds(const Capabilities& caps, std::string_view entry) {
  for (const std::string& c : caps) {
    if (c == entry) return true;
  }
  return false;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
  }
  return out;
}

// The first address that accepts, pinned or resolved; none when every
// attempt failed or there was nothing to try.
asio::awaitable<std::optional<tcp::socket>> dial(const Config& settings) {
  const auto ex = co_await asio::this_coro::executor;
  std::vector<tcp::endpoint> targets;
  if (!settings.pinned.empty()) {
    targets = settings.pinned;
  } else {
    // The host name stays as written for TLS; only the look-up takes the address.
    const std::string host = orvel_text::ascii_iequals(settings.host, "localhost") ? "127.0.0.1" : settings.host;
    tcp::resolver resolver(ex);
    auto [ec, found] =
        co_await resolver.async_resolve(host, std::to_string(settings.port), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    for (const auto& entry : found) targets.push_back(entry.endpoint());
  }
  for (const tcp::endpoint& target : targets) {
    tcp::socket socket(ex);
    auto [ec] = co_await socket.async_connect(target, asio::as_tuple(asio::use_awaitable));
    if (!ec) co_return std::move(socket);
  }
  co_return std::nullopt;
}

// Letters, digits, hyphens and underscores in dot-separated labels of at
// most 63 bytes, 253 in all; one trailing dot allowed.
bool dns_name(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  std::size_t label = 0;
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      if (label == 0 || label > 63) return false;
      label = 0;
      continue;
    }
    const char c = host[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
    ++label;
  }
  return true;
}

// The TLS client configuration; the test anchor only on a test profile for
// a loopback host.
Res<std::shared_ptr<asio::ssl::context>> tls_context(const Config& settings) {
  if (settings.test_ca && (!settings.test_profile || !loopback(settings.host))) return fail(SourceError::Tls{});
  auto ctx = tls_client(settings.test_ca);
  if (!ctx) return fail(SourceError::Tls{});
  return std::move(*ctx);
}

// The name the server's certificate must carry, and the SNI for a DNS name.
bool name_server(SSL* ssl, const std::string& host) {
  boost::system::error_code ec;
  (void)asio::ip::make_address(host, ec);
  if (!ec) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  if (!dns_name(host)) return false;
  return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
}

SourceError handshake_failure(const boost::system::error_code& ec) {
  namespace err = asio::error;
  if (ec == err::connection_reset || ec == err::connection_aborted || ec == err::broken_pipe ||
      ec == err::timed_out || ec == err::eof || ec == asio::ssl::error::stream_truncated) {
    return SourceError::Offline{};
  }
  return SourceError::Tls{};
}

// Drives the bare client, with bytes of our own to write first; those are
// secret and wiped once written.
class Writing final : public StreamState {
 public:
  explicit Writing(Client& client) : client_(client) {}
  Writing(const Writing&) = delete;
  Writing& operator=(const Writing&) = delete;
  // An opening abandoned before the bytes went out still wipes them.
  ~Writing() {
    if (pending_) orvel_core::wipe_bytes(pending_->data(), pending_->size());
  }
  // False while earlier bytes are still waiting to go out.
  bool send(std::string bytes) {
    if (pending_) return false;
    pending_ = std::move(bytes);
    return true;
  }
  Step next() override {
    if (pending_) {
      Output out{std::move(*pending_), true};
      pending_.reset();
      return out;
    }
    return client_.next();
  }
  void enqueue_input(std::string_view bytes) override { client_.enqueue_input(bytes); }

 private:
  Client& client_;
  std::optional<std::string> pending_;
};

// "A AUTHENTICATE XOAUTH2 <base64 of user=U^Aauth=Bearer T^A^A>" with its
// CRLF, in buffers sized once and wiped after use.
std::string xoauth2_line(std::string_view user, const orvel_core::SecretText& token) {
  std::string initial;
  initial.reserve(user.size() + token.size() + 20);
  initial.append("user=").append(user).push_back('\x01');
  initial.append("auth=Bearer ").append(token.expose()).append("\x01\x01");
  static constexpr std::string_view kHead = "A AUTHENTICATE XOAUTH2 ";
  std::string line;
  line.resize(kHead.size() + 4 * ((initial.size() + 2) / 3) + 3);
  line.replace(0, kHead.size(), kHead);
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(line.data() + kHead.size()),
                                reinterpret_cast<const unsigned char*>(initial.data()), static_cast<int>(initial.size()));
  orvel_core::wipe_bytes(initial.data(), initial.size());
  line.resize(kHead.size() + static_cast<std::size_t>(n));
  line.append("\r\n");
  return line;
}

// The server has accepted the sign-in: its replies are bounded as any
// signed-in server's from now on.
void signed_in(Wire& wire) { wire.reply_bytes = kReplyBytes; }

asio::awaitable<Res<Capabilities>> sign_in_xoauth2(Wire& wire, const Config& settings,
                                                   const orvel_core::SecretText& token) {
  Writing writing(wire.client);
  {
    std::string line = xoauth2_line(settings.user, token);
    const bool queued = writing.send(std::move(line));
    orvel_core::wipe_bytes(line.data(), line.size());  // a moved-from text may keep short bytes
    if (!queued) co_return fail(SourceError::Protocol{});
  }
  const Clock::time_point deadline = Clock::now() + kXoauth2Limit;
  for (;;) {
    std::optional<Pulled> pulled = co_await next_before(wire.stream, writing, deadline);
    if (!pulled) co_return fail(SourceError::Offline{});
    if (auto* err = std::get_if<StreamError>(&*pulled)) co_return fail(transport(std::move(*err)));
    if (std::holds_alternative<ByteCount>(*pulled)) continue;
    Event& event = std::get<Event>(*pulled);
    if (std::holds_alternative<ContinueReceived>(event)) {
      // After a refused token the server sends its error text and waits for an empty answer.
      if (!writing.send("\r\n")) co_return fail(SourceError::Protocol{});
      continue;
    }
    const auto* st = std::get_if<StatusReceived>(&event);
    if (st == nullptr || !st->status.tag) continue;
    if (*st->status.tag != "A") co_return fail(SourceError::Protocol{});
    const Status& done = st->status;
    if (done.kind == StatusKind::Ok) {
      signed_in(wire);
      break;
    }
    if (done.kind == StatusKind::No) {
      if (throttle(done.code, done.text)) co_return fail(rate_limited());
      if (unavailable(done.code, done.text)) co_return fail(server_unavailable());
    }
    co_return fail(token_refused());
  }
  co_return co_await Wire::capabilities(wire);
}

asio::awaitable<Res<Capabilities>> sign_in_login(Wire& wire, const Config& settings,
                                                 const orvel_core::SecretText& password,
                                                 std::optional<Capabilities> greeted) {
  Capabilities caps;
  if (greeted) {
    caps = std::move(*greeted);
  } else {
    Res<Capabilities> asked = co_await Wire::capabilities(wire);
    if (!asked) co_return fail(std::move(asked).error());
    caps = std::move(*asked);
  }
  if (holds(caps, "LOGINDISABLED")) co_return fail(SourceError::Authorization{});
  std::optional<CommandBody> login = CommandBody::login(settings.user, password);
  if (!login) co_return fail(SourceError::Authorization{});
  Wire::Outcome reply = co_await wire.command(std::move(*login));
  if (!reply) {
    if (std::holds_alternative<SourceError::Refused>(reply.error().v)) co_return fail(SourceError::Authorization{});
    co_return fail(std::move(reply).error());
  }
  signed_in(wire);
  if (std::optional<Capabilities> after = Wire::caps_from_reply(*reply)) co_return std::move(*after);
  co_return co_await Wire::capabilities(wire);
}

asio::awaitable<void> open_into(std::optional<Wire::Opening>& out, const Config& settings,
                                const orvel_core::SecretText& secret, bool& connected, bool small) {
  out.emplace(co_await Wire::open(settings, secret, connected, small));
}

}  // namespace

std::optional<Capabilities> Wire::caps_from_code(const std::optional<Code>& code) {
  if (!code || code->name != "CAPABILITY") return std::nullopt;
  Capabilities caps;
  std::string_view rest = code->text;
  const std::size_t first = rest.find(' ');
  rest = first == std::string_view::npos ? std::string_view() : rest.substr(first + 1);
  while (!rest.empty()) {
    const std::size_t end = rest.find(' ');
    const std::string_view word = rest.substr(0, end);
    if (!word.empty()) caps.push_back(ascii_upper(word));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return caps;
}

std::optional<Capabilities> Wire::caps_from_reply(const Reply& reply) {
  for (const Code& code : reply.codes) {
    if (std::optional<Capabilities> caps = caps_from_code(code)) return caps;
  }
  for (const Data& d : reply.data) {
    if (d.kind != Data::Kind::Capability) continue;
    Capabilities caps;
    caps.reserve(d.values.size());
    for (const Value& v : d.values) caps.push_back(ascii_upper(v.text));
    return caps;
  }
  return std::nullopt;
}

asio::awaitable<Res<Capabilities>> Wire::capabilities(Wire& wire) {
  Outcome reply = co_await wire.command(CommandBody::plain(CommandBody::Kind::Capability, false, ""));
  if (!reply) co_return fail(std::move(reply).error());
  for (const Data& d : reply->data) {
    if (d.kind != Data::Kind::Capability) continue;
    Capabilities caps;
    caps.reserve(d.values.size());
    for (const Value& v : d.values) caps.push_back(ascii_upper(v.text));
    co_return caps;
  }
  co_return fail(SourceError::Protocol{});
}

asio::awaitable<Res<std::optional<Capabilities>>> Wire::welcome(Wire& wire) {
  Pulled pulled = co_await wire.stream.next(wire.client);
  if (auto* err = std::get_if<StreamError>(&pulled)) {
    // A greeting the decoder refused comes back whole; a hang-up in it still counts.
    if (err->kind == StreamError::Kind::Client && !err->client.discarded.empty()) {
      const std::optional<Status> st = repair_status(err->client.discarded);
      if (st && st->kind == StatusKind::Bye) {
        co_return fail(throttle(st->code, st->text) ? rate_limited() : server_unavailable());
      }
      co_return fail(SourceError::Protocol{});
    }
    co_return fail(transport(std::move(*err)));
  }
  const auto* event = std::get_if<Event>(&pulled);
  const auto* greeting = event ? std::get_if<Greeting>(event) : nullptr;
  if (greeting == nullptr) co_return fail(SourceError::Protocol{});
  const Status& st = greeting->status;
  switch (st.kind) {
    case StatusKind::Ok:
      co_return caps_from_code(st.code);
    case StatusKind::Bye:
      co_return fail(throttle(st.code, st.text) ? rate_limited() : server_unavailable());
    case StatusKind::Preauth:
      // A connection signed in by someone else is never taken.
      if (throttle(st.code, st.text)) co_return fail(rate_limited());
      if (unavailable(st.code, st.text)) co_return fail(server_unavailable());
      co_return fail(SourceError::Protocol{});
    default:
      co_return fail(SourceError::Protocol{});
  }
}

namespace {

// A reply that went past its bound while the connection opens is the
// server's, not a message's: it is named so.
SourceError reply_too_large() {
  return SourceError::Provider{orvel_source::client_failure_at(
      orvel_source::FailureKind::Limit, orvel_source::reasons::kResponseLimit,
      orvel_source::reasons::kSignInReply)};
}

asio::awaitable<Wire::Opening> open_steps(const Config& settings,
                                          const orvel_core::SecretText& secret, bool& connected,
                                          bool small) {
  const Sizing sizing = small ? Sizing::Small : Sizing::Normal;
  std::optional<tcp::socket> socket = co_await dial(settings);
  if (!socket) co_return fail(SourceError::Offline{});
  connected = true;

  if (settings.starttls) {
    // The plain wire borrows the socket and is dropped with everything it
    // read ahead, so no byte sent before the handshake is taken as a reply after it.
    Wire plain(Stream(borrowed_transport(*socket)), make_client(sizing, true), wire::data_limit(sizing));
    plain.reply_bytes = kOpeningReplyBytes;
    Res<std::optional<Capabilities>> greeted = co_await Wire::welcome(plain);
    if (!greeted) co_return fail(std::move(greeted).error());
    Capabilities caps;
    if (*greeted) {
      caps = std::move(**greeted);
    } else {
      Res<Capabilities> asked = co_await Wire::capabilities(plain);
      if (!asked) co_return fail(std::move(asked).error());
      caps = std::move(*asked);
    }
    // Never on in the clear.
    if (!holds(caps, "STARTTLS")) co_return fail(SourceError::Tls{});
    Wire::Outcome started =
        co_await plain.command(CommandBody::plain(CommandBody::Kind::Starttls, false, ""));
    if (!started) co_return fail(std::move(started).error());
  }

  Res<std::shared_ptr<asio::ssl::context>> ctx = tls_context(settings);
  if (!ctx) co_return fail(std::move(ctx).error());
  asio::ssl::stream<tcp::socket> tls(std::move(*socket), **ctx);
  if (!name_server(tls.native_handle(), settings.host)) co_return fail(SourceError::Tls{});
  auto [shaken] = co_await tls.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (shaken) co_return fail(handshake_failure(shaken));

  Wire wire(Stream(tls_transport(std::move(tls))), make_client(sizing, !settings.starttls), wire::data_limit(sizing));
  wire.reply_bytes = kOpeningReplyBytes;
  std::optional<Capabilities> greeted;
  if (!settings.starttls) {
    Res<std::optional<Capabilities>> welcomed = co_await Wire::welcome(wire);
    if (!welcomed) co_return fail(std::move(welcomed).error());
    greeted = std::move(*welcomed);
  }
  // Kept apart: GCC mishandles co_await inside a conditional expression.
  std::optional<Res<Capabilities>> caps;
  if (settings.oauth) {
    caps.emplace(co_await sign_in_xoauth2(wire, settings, secret));
  } else {
    caps.emplace(co_await sign_in_login(wire, settings, secret, std::move(greeted)));
  }
  if (!*caps) co_return fail(std::move(*caps).error());
  co_return Opened{std::move(wire), std::move(**caps)};
}

}  // namespace

asio::awaitable<Wire::Opening> Wire::open(const Config& settings,
                                          const orvel_core::SecretText& secret, bool& connected,
                                          bool small) {
  Opening opened = co_await open_steps(settings, secret, connected, small);
  if (!opened && std::holds_alternative<SourceError::Limit>(opened.error().v))
    co_return fail(reply_too_large());
  co_return opened;
}

asio::awaitable<Wire::Opening> Wire::connect(const Config& settings, const orvel_core::SecretText& secret,
                                             bool small) {
  task::Semaphore slots = SLOTS().semaphore(settings.host, settings.user);
  auto waited = co_await task::select(task::acquire(slots), task::sleep_for(kSlotWait));
  if (waited.index() != 0) co_return fail(rate_limited());
  auto acquired = std::get<0>(std::move(waited));
  if (!acquired) co_return fail(rate_limited());
  // Returned when this frame ends, unless the Wire takes it.
  Permit permit = std::make_shared<task::SemaphorePermit>(std::move(*acquired));

  const auto ex = co_await asio::this_coro::executor;
  bool connected = false;
  std::optional<Opening> opened;
  asio::steady_timer timer(ex);
  timer.expires_after(kOpeningLimit);
  // Whichever ends first; the other is cancelled and waited for, so the
  // abandoned opening's socket is closed before this returns.
  auto [order, thrown, expired] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, open_into(opened, settings, secret, connected, small), asio::deferred),
          timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)expired;
  if (order[0] == 1) {
    opened.reset();
    co_return fail(connected ? no_answer() : SourceError{SourceError::Offline{}});
  }
  if (thrown) std::rethrow_exception(thrown);
  if (!*opened) co_return fail(std::move(*opened).error());
  Opened done = std::move(**opened);
  done.wire.slot = std::move(permit);
  co_return done;
}

}  // namespace source_imap::wire
