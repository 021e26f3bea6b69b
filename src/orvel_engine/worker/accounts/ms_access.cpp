// Access tokens of Microsoft accounts: one cache per process, renewed with
// the account's stored refresh token. The cache lock is held for one look-up
// or one insert, never across a wait.

#include <map>
#include <mutex>

#include "orvel_core/json/json.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/accounts/imap_open.hpp"
#include "orvel_engine/worker/accounts/secrets.hpp"
#include "source_gmail/microsoft_flow.hpp"

namespace orvel_engine::worker::microsoft {

namespace asio = boost::asio;
using orvel_api::fault::Fault;
using orvel_core::Err;
using orvel_core::Result;
using orvel_core::SecretText;
using Instant = std::chrono::steady_clock::time_point;

namespace {

struct CachedToken {
  SecretText token;
  Instant expiry;
};

struct AccessCache {
  std::mutex lock;
  std::map<std::string, CachedToken, std::less<>> tokens;
};

AccessCache& access_cache() {
  static AccessCache a;
  return a;
}

std::optional<SecretText> cached_access(std::string_view account) {
  AccessCache& a = access_cache();
  std::lock_guard hold(a.lock);
  auto it = a.tokens.find(account);
  if (it == a.tokens.end() || it->second.expiry <= std::chrono::steady_clock::now()) return std::nullopt;
  return it->second.token;
}

// Replaces the stored refresh token on a blocking thread; false when it
// could not be written, also when the blocking task failed.
asio::awaitable<bool> replace_refresh(const orvel_store::imap::ImapAccount& account,
                                      const std::filesystem::path& profile, bool fixture, const SecretText& token) {
  if (!orvel_core::task::Runtime::current()) co_return false;
  // By value: the write may outlive this frame and its caller's when the
  // job is aborted.
  auto write = [profile, credential = account.credential, host = account.host, fixture,
                file = account.fixture_file, token] {
    auto item = secrets::open(profile, credential, host, fixture, file);
    return item && (*item)->replace(token.expose());
  };
  try {
    co_return co_await orvel_core::task::spawn_blocking(write);
  } catch (const std::exception&) {
    co_return false;
  }
}

}  // namespace

std::chrono::seconds access_life(std::uint64_t expires_in) {
  const std::uint64_t life = expires_in > 60 ? expires_in - 60 : 0;
  return std::chrono::seconds(std::max<std::uint64_t>(life, 30));
}

void keep_access(const std::string& account, const SecretText& token, Instant expiry) {
  AccessCache& a = access_cache();
  std::lock_guard hold(a.lock);
  a.tokens.insert_or_assign(account, CachedToken{token, expiry});
}

std::optional<Instant> access_expiry(std::string_view account) {
  AccessCache& a = access_cache();
  std::lock_guard hold(a.lock);
  auto it = a.tokens.find(account);
  if (it == a.tokens.end()) return std::nullopt;
  return it->second.expiry;
}

void forget_access(std::string_view account) {
  AccessCache& a = access_cache();
  std::lock_guard hold(a.lock);
  if (auto it = a.tokens.find(account); it != a.tokens.end()) a.tokens.erase(it);
}

asio::awaitable<Result<source_gmail::microsoft::RawAnswer, orvel_source::SourceError>> TokenEndpoint::post_form(
    const Client&, const Form&) {
  co_return Err(orvel_source::SourceError::Offline{});
}

asio::awaitable<std::vector<std::pair<std::string, std::string>>> token_facts(std::shared_ptr<TokenEndpoint> tokens,
                                                                             std::optional<std::string> oauth) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!oauth) {
    out.emplace_back("token.endpoint", "not applicable (password account)");
    co_return out;
  }
  auto client = Client::from_json(*oauth);
  if (!client) {
    out.emplace_back("token.endpoint", "not tried (the account's registration doesn't read)");
    co_return out;
  }
  Form form;
  form.emplace_back("grant_type", SecretText("refresh_token"));
  form.emplace_back("client_id", SecretText(client->app));
  form.emplace_back("refresh_token", SecretText(source_gmail::microsoft::kFactsRefresh));
  form.emplace_back("scope", SecretText(source_gmail::microsoft::scope_text()));
  // Without the provider's token client the endpoint cannot be reached.
  Result<source_gmail::microsoft::RawAnswer, orvel_source::SourceError> answer = Err(orvel_source::SourceError::Offline{});
  if (tokens) answer = co_await tokens->post_form(*client, form);
  if (!answer) {
    out.emplace_back("token.endpoint", "not seen (" + orvel_core::json::debug_text(answer.error()) + ")");
    co_return out;
  }
  co_return source_gmail::microsoft::refusal_facts(answer->status, answer->body);
}

asio::awaitable<Result<SecretText, Fault>> ms_access(const orvel_store::imap::ImapAccount& account,
                                                      std::filesystem::path profile, bool fixture,
                                                      std::shared_ptr<TokenEndpoint> tokens) {
  if (auto token = cached_access(account.a)) co_return std::move(*token);
  if (!account.oauth) co_return Err(Fault(Fault::Invalid{}));
  auto client = Client::from_json(*account.oauth);
  if (!client) co_return Err(Fault(Fault::Invalid{}));

  auto stored = co_await stored_secret(account, profile, fixture);
  if (!stored) co_return Err(std::move(stored).error());

  // Without the provider's token client the endpoint cannot be reached.
  if (!tokens) co_return Err(Fault(Fault::Offline{}));
  Form form;
  form.emplace_back("grant_type", SecretText("refresh_token"));
  form.emplace_back("client_id", SecretText(client->app));
  form.emplace_back("refresh_token", *stored);
  form.emplace_back("scope", SecretText(source_gmail::microsoft::scope_text()));
  auto grant = co_await tokens->post_token(*client, form);
  form.clear();
  if (!grant) co_return Err(Fault::from(grant.error()));

  if (grant->refresh_token && grant->refresh_token->expose() != stored->expose()) {
    if (orvel_platform::secrets::policy() == orvel_platform::secrets::Policy::ReadWrite) {
      if (!co_await replace_refresh(account, profile, fixture, *grant->refresh_token))
        log::note("microsoft: rotated refresh token not kept", account.a);
    }
    grant->refresh_token->clear();
  }
  stored->clear();
  keep_access(account.a, grant->access_token, std::chrono::steady_clock::now() + access_life(grant->lifetime));
  co_return std::move(grant->access_token);
}

}  // namespace orvel_engine::worker::microsoft
