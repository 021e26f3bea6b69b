// Opening an account's IMAP session: its server's addresses (public ones
// only for an account added by an outside asker), the secret read from the
// credential store or a Microsoft access token, and the session itself.

#include "orvel_engine/worker/accounts/imap_open.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <exception>

#include "orvel_core/task/runtime.hpp"
#include "orvel_domain/hosts.hpp"
#include "orvel_engine/worker/accounts/secrets.hpp"

namespace orvel_engine::worker {

namespace asio = boost::asio;
using asio::ip::tcp;
using orvel_api::fault::Fault;
using orvel_core::Err;
using orvel_core::Result;
using orvel_core::SecretText;

namespace {

using ServerAddresses = std::vector<tcp::endpoint>;

Fault not_public() {
  orvel_source::ProviderFailure f;
  f.kind = orvel_source::FailureKind::Unavailable;
  f.reason = orvel_domain::statics::Kept("serverNotPublic");
  f.domain = orvel_domain::statics::Kept("client");
  return Fault(Fault::Provider{std::move(f)});
}

// Every address the name resolves to; none when it does not resolve.
std::optional<ServerAddresses> resolve_all(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return std::nullopt;
  ServerAddresses out;
  for (addrinfo* a = found; a; a = a->ai_next) {
    tcp::endpoint e;
    if (a->ai_family == AF_INET || a->ai_family == AF_INET6) {
      std::memcpy(e.data(), a->ai_addr, a->ai_addrlen);
      e.port(port);
      if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
    }
  }
  ::freeaddrinfo(found);
  return out;
}

}  // namespace

asio::awaitable<Result<SecretText, Fault>> stored_secret(const orvel_store::imap::ImapAccount& account,
                                                         const std::filesystem::path& profile, bool fixture) {
  if (!orvel_core::task::Runtime::current()) co_return Err(Fault(Fault::Credentials{}));
  auto read = [&]() -> Result<SecretText, Fault> {
    auto item = secrets::open(profile, account.credential, account.host, fixture, account.fixture_file);
    if (!item) return Err(Fault(Fault::Credentials{}));
    auto secret = (*item)->get();
    if (!secret) return Err(Fault(Fault::Credentials{}));
    return std::move(*secret);
  };
  try {
    co_return co_await orvel_core::task::spawn_blocking(read);
  } catch (const std::exception&) {
    co_return Err(Fault(Fault::Credentials{}));
  }
}

asio::awaitable<Result<ServerAddresses, Fault>> mail_server(const orvel_store::imap::ImapAccount& account) {
  if (!account.imap_public_only) co_return ServerAddresses{};
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(account.host, ec);
  ServerAddresses found;
  if (!ec) {
    found.emplace_back(literal, account.port);
  } else {
    std::optional<ServerAddresses> resolved;
    if (!orvel_core::task::Runtime::current()) co_return Err(Fault(Fault::Offline{}));
    // The lambda is named: g++ 12 mishandles a lambda temporary with
    // captures inside a co_await.
    std::string host = account.host;
    const std::uint16_t port = account.port;
    auto lookup = [&host, port] { return resolve_all(host, port); };
    try {
      resolved = co_await orvel_core::task::spawn_blocking(lookup);
    } catch (const std::exception&) {
      resolved.reset();
    }
    if (!resolved) co_return Err(Fault(Fault::Offline{}));
    found = std::move(*resolved);
  }
  if (found.empty()) co_return Err(not_public());
  for (const auto& e : found)
    if (orvel_domain::refused_address(e.address())) co_return Err(not_public());
  co_return found;
}

ImapConfig imap_config(const orvel_store::imap::ImapAccount& account, ServerAddresses pinned, bool fixture, bool oauth) {
  ImapConfig c;
  c.account = account.a;
  c.host = account.host;
  c.username = account.username;
  c.pinned = std::move(pinned);
  c.test_ca = account.test_ca;
  c.port = account.port;
  c.implicit_tls = account.tls == "implicit";
  c.fixture = fixture;
  c.oauth = oauth;
  c.fixture_file = account.fixture_file;
  return c;
}

asio::awaitable<Result<ImapOpened, Fault>> connect(const ImapProviders& providers,
                                                   orvel_store::imap::ImapAccount account,
                                                   std::filesystem::path profile, std::vector<KnownEntry> known,
                                                   bool fixture, bool quick) {
  auto pinned = co_await mail_server(account);
  if (!pinned) co_return Err(std::move(pinned).error());
  const bool oauth = account.oauth.has_value();
  // Each co_await in its own statement: g++ 12 loses track of temporaries of
  // a co_await inside a conditional expression.
  Result<SecretText, Fault> secret = Err(Fault(Fault::Credentials{}));
  if (oauth)
    secret = co_await microsoft::ms_access(account, profile, fixture, providers.tokens);
  else
    secret = co_await stored_secret(account, profile, fixture);
  if (!secret) co_return Err(std::move(secret).error());
  // Without an IMAP client the server is as good as unreachable.
  if (!providers.sessions) co_return Err(Fault(Fault::Offline{}));
  if (quick) known.clear();
  const ImapConfig config = imap_config(account, std::move(*pinned), fixture, oauth);
  auto opened = co_await providers.sessions->session(std::move(known), config, *secret, quick);
  secret->clear();
  if (!opened) co_return Err(Fault::from(opened.error()));
  co_return std::move(*opened);
}

}  // namespace orvel_engine::worker
