#include "source_gmail/http/token.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <span>
#include <utility>

#include "orvel_core/json/json.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_core/wipe.hpp"
#include "orvel_source/reasons.hpp"
#include "source_gmail/http/api.hpp"
#include "source_gmail/http/call.hpp"
#include "source_gmail/http/classify.hpp"

namespace source_gmail {

namespace token_detail {

namespace asio = boost::asio;
using orvel_core::Err;
using orvel_core::SecretText;
using orvel_source::FailureKind;
using orvel_source::ProviderFailure;
using orvel_source::SourceError;

bool is_authorization(const SourceError& e) { return std::holds_alternative<SourceError::Authorization>(e.v); }

// The body's top-level "error" member is exactly "invalid_grant".
bool grant_ended(std::string_view body) {
  auto v = orvel_core::json::parse(body);
  if (!v) return false;
  bool ended = false;
  if (v->is_object()) {
    const orvel_core::json::Value* e = v->find("error");
    ended = e != nullptr && e->is_string() && e->as_string() == "invalid_grant";
  }
  v->wipe_strings();
  return ended;
}

const ProviderFailure* provider_of(const SourceError& e) {
  auto* p = std::get_if<SourceError::Provider>(&e.v);
  return p ? &p->value : nullptr;
}

// Runs `job` on the blocking pool; Offline when it cannot run or ends without
// a result.
template <class R, class F>
asio::awaitable<R> on_blocking_pool(F job) {
  orvel_core::task::Runtime* rt = orvel_core::task::Runtime::current();
  if (rt == nullptr) co_return R(Err(SourceError::Offline{}));
  std::optional<R> out;
  try {
    out.emplace(co_await orvel_core::task::spawn_blocking(rt->blocking_pool(), std::move(job)));
  } catch (const std::exception&) {
    out.reset();
  }
  if (!out) co_return R(Err(SourceError::Offline{}));
  co_return std::move(*out);
}

struct Loaded {
  oauth::Config config;
  SecretText refresh_token;
};

}  // namespace token_detail

using namespace token_detail;

namespace oauth {

std::string_view token_label(boost::urls::url_view endpoint) {
  return endpoint.encoded_path() == "/oauth/token" ? "/oauth/token" : "/token";
}

asio::awaitable<Result<TokenAnswer>> refresh(http::HttpClient& client, boost::urls::url_view endpoint,
                                             const Config& config, const SecretText& refresh_token, bool tracing,
                                             bool write_scope) {
  const std::string_view label = token_label(endpoint);
  const http::Query no_query;

  http::HttpRequest request;
  request.method = "POST";
  request.url = std::string(endpoint.buffer());
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  std::string form;
  orvel_core::WipeOnExit wipe_form(form);
  form = "grant_type=refresh_token&refresh_token=";
  http::append_form(form, refresh_token.expose());
  form += "&client_id=";
  http::append_form(form, config.client_id);
  form += "&client_secret=";
  http::append_form(form, config.client_secret.expose());
  request.body = form;
  request.answer_limit = kTokenAnswerLimit;

  auto sent = co_await client.send(std::move(request));
  if (!sent) {
    http::trace(tracing, "POST", label, no_query, std::nullopt, nullptr);
    co_return Err(http::transport(sent.error()));
  }
  const std::uint16_t status = sent->status;
  std::string body;
  orvel_core::WipeOnExit wipe_body(body);
  // An answer refused for its size may hold a token too: its buffer stays
  // here, to be wiped, and only one within the limit moves to `body`.
  orvel_core::WipeOnExit wipe_answer(sent->body);
  auto read = [&]() -> Result<void> {
    if (sent->over_limit || sent->body.size() > kTokenAnswerLimit) return Err(SourceError::Limit{});
    body.swap(sent->body);
    return {};
  };
  if (status >= 200 && status <= 299) {
    http::trace(tracing, "POST", label, no_query, status, nullptr);
    if (auto within = read(); !within) co_return Err(std::move(within).error());
  } else {
    (void)read();
    auto json = orvel_core::json::parse(body);
    orvel_core::json::Value answer = json ? std::move(*json) : orvel_core::json::Value();
    SourceError judged = http::issue(status, answer, false);
    answer.wipe_strings();
    http::trace(tracing, "POST", label, no_query, status, provider_of(judged));
  }
  // The answer of a token endpoint that refused: read or not, its words decide.
  auto got = token_answer(status, std::as_bytes(std::span(body.data(), body.size())), write_scope, true);
  if (!got && is_authorization(got.error()) && grant_ended(body)) {
    co_return Err(SourceError::Provider{orvel_source::client_failure(FailureKind::Permission,
                                                                     orvel_source::reasons::kGrantEnded)});
  }
  co_return got;
}

}  // namespace oauth

namespace http {

asio::awaitable<Result<SecretText>> Api::token(std::optional<std::string_view> refused) {
  // Held to the end: callers that arrive during a refresh wait for its token.
  auto permit = co_await access_lock.acquire();
  if (!permit) co_return Err(SourceError::Offline{});
  if (access && access->expires_at > Clock::now() && (!refused || *refused != access->token.expose())) {
    co_return access->token;
  }
  if (!grant) co_return Err(SourceError::Authorization{});

  auto load = [client = grant->client, vault = grant->vault]() -> Result<Loaded> {
    auto config = client.load();
    if (!config) return Err(std::move(config).error());
    if (!vault) return Err(SourceError::Authorization{});
    auto refresh_token = vault->load();
    if (!refresh_token) return Err(std::move(refresh_token).error());
    return Loaded{std::move(*config), std::move(*refresh_token)};
  };
  Result<Loaded> loaded = co_await on_blocking_pool<Result<Loaded>>(std::move(load));
  if (!loaded) co_return Err(std::move(loaded).error());

  auto got = co_await oauth::refresh(*http, endpoints.token, loaded->config, loaded->refresh_token,
                                     tracing.load(), write_scope.load());
  if (!got) {
    SourceError e = std::move(got).error();
    if (const ProviderFailure* p = provider_of(e)) {
      if (p->reason == orvel_source::reasons::kGrantEnded) {
        if (std::getenv("ORVEL_LOG") != nullptr) {
          std::fputs("source-gmail: the refresh was refused: grantEnded\n", stderr);
        }
        *refusal_reason.lock() = orvel_source::reasons::kGrantEnded;
        co_return Err(SourceError::Authorization{});
      }
      if (p->kind == FailureKind::Permission && p->reason.view().starts_with("client")) {
        // Reasons are lasting texts, so the slot may keep this one.
        *refusal_reason.lock() = p->reason.view();
      }
    }
    co_return Err(std::move(e));
  }
  *refusal_reason.lock() = std::nullopt;
  if (got->refresh_token) {
    auto store = [vault = grant->vault, rotated = std::move(*got->refresh_token)]() mutable -> Result<void> {
      return vault->replace(std::move(rotated));
    };
    got->refresh_token.reset();
    Result<void> stored = co_await on_blocking_pool<Result<void>>(std::move(store));
    if (!stored) co_return Err(std::move(stored).error());
  }
  // The token it replaces is wiped by the assignment.
  access = std::move(got->access);
  co_return access->token;
}

}  // namespace http

}  // namespace source_gmail
