// Opening an account's IMAP session: its server's addresses (public ones
// only for an account added by an outside asker), the secret read from the
// credential store or a Microsoft access token, and the session itself.

#include "orvel_engine/worker/accounts/imap_open.hpp"

#include <exception>

#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/worker/accounts/resolver.hpp"
#include "orvel_engine/worker/accounts/secrets.hpp"
#include "orvel_store/accounts/account_book.hpp"

namespace orvel_engine::worker {

namespace asio = boost::asio;
using orvel_api::fault::Fault;
using orvel_core::Err;
using orvel_core::Result;
using orvel_core::SecretText;

asio::awaitable<Result<SecretText, Fault>> stored_secret(const orvel_store::imap::ImapAccount& account,
                                                         const std::filesystem::path& profile, bool fixture) {
  if (!orvel_core::task::Runtime::current()) co_return Err(Fault(Fault::Credentials{}));
  // Copies: an aborted caller frees its frame while the blocking read runs on.
  auto read = [profile, credential = account.credential, host = account.host, fixture,
               file = account.fixture_file]() -> Result<SecretText, Fault> {
    auto item = secrets::open(profile, credential, host, fixture, file);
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

asio::awaitable<FactsReport> ImapSessions::provider_facts(ImapConfig, FactsSecret, std::optional<FactsSmtp>,
                                                          std::string) {
  co_return FactsReport{};
}

std::shared_ptr<KnownTable> known_table(const ImapProviders& providers,
                                        const std::vector<orvel_store::accounts::AccountBook::KnownRow>& rows) {
  if (!providers.sessions) return nullptr;
  auto table = providers.sessions->known_table();
  for (const auto& [place, id, unread, starred, entry] : rows)
    table->row(place, id, unread, starred, entry ? std::optional<std::string_view>(*entry) : std::nullopt);
  return table;
}

std::string capability_text(const std::vector<std::string>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += words[i];
  }
  return out;
}

ImapConfig imap_config(const orvel_store::imap::ImapAccount& account, network::Addresses pinned, bool fixture, bool oauth) {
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
  c.writable = account.writes_configured;
  return c;
}

std::unique_ptr<ImapCalls> session_calls(const ImapProviders& providers, orvel_source::Source* source) {
  if (!providers.sessions || !source) return nullptr;
  return providers.sessions->calls(*source);
}

asio::awaitable<Result<ImapOpened, orvel_source::SourceError>> KnownTable::session_while(
    const ImapConfig& config, const orvel_core::SecretText& secret, Filled filled) {
  auto waiting = filled();
  const bool in = co_await std::move(waiting);
  if (!in) co_return Err(orvel_source::SourceError(orvel_source::SourceError::Offline{}));
  auto opening = session(config, secret, false);
  co_return co_await std::move(opening);
}

namespace {

// The account's server and secret, as a session is opened with them.
struct SignIn {
  ImapConfig config;
  SecretText secret;
};

asio::awaitable<Result<SignIn, Fault>> sign_in(const ImapProviders& providers,
                                               const orvel_store::imap::ImapAccount& account,
                                               const std::filesystem::path& profile, bool fixture) {
  auto pinned = co_await network::mail_server(providers.resolver, account);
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
  co_return SignIn{imap_config(account, std::move(*pinned), fixture, oauth), std::move(*secret)};
}

}  // namespace

asio::awaitable<Result<ImapOpened, Fault>> connect(const ImapProviders& providers,
                                                   orvel_store::imap::ImapAccount account,
                                                   std::filesystem::path profile, std::shared_ptr<KnownTable> known,
                                                   bool fixture, bool quick) {
  auto signing = co_await sign_in(providers, account, profile, fixture);
  if (!signing) co_return Err(std::move(signing).error());
  if (quick || !known) known = providers.sessions->known_table();
  auto opened = co_await known->session(signing->config, signing->secret, quick);
  signing->secret.clear();
  if (!opened) co_return Err(Fault::from(opened.error()));
  co_return std::move(*opened);
}

asio::awaitable<Result<ImapOpened, Fault>> connect_while(const ImapProviders& providers,
                                                         orvel_store::imap::ImapAccount account,
                                                         std::filesystem::path profile,
                                                         std::shared_ptr<KnownTable> known, KnownTable::Filled filled,
                                                         bool fixture) {
  auto signing = co_await sign_in(providers, account, profile, fixture);
  if (!signing) co_return Err(std::move(signing).error());
  if (!known) known = providers.sessions->known_table();
  auto opening = known->session_while(signing->config, signing->secret, std::move(filled));
  auto opened = co_await std::move(opening);
  signing->secret.clear();
  if (!opened) co_return Err(Fault::from(opened.error()));
  co_return std::move(*opened);
}

}  // namespace orvel_engine::worker
