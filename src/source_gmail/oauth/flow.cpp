#include "source_gmail/oauth/flow.hpp"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <cstdlib>
#include <utility>
#include <variant>

#include "orvel_core/json/json.hpp"
#include "orvel_core/task/select.hpp"
#include "orvel_core/task/spawn.hpp"
#include "orvel_core/unicode.hpp"
#include "orvel_core/wipe.hpp"
#include "orvel_source/reasons.hpp"
#include "orvel_text/ascii.hpp"
#include "orvel_text/control.hpp"
#include "source_gmail/http/answer_read.hpp"
#include "source_gmail/http/call.hpp"
#include "source_gmail/http/classify.hpp"
#include "source_gmail/http/curl_client.hpp"
#include "source_gmail/http/token.hpp"

namespace source_gmail::oauth {

namespace asio = boost::asio;
using orvel_core::Err;
using orvel_core::SecretText;
using orvel_source::FailureKind;
using orvel_source::SourceError;
using CodeResult = Result<SecretText>;
namespace task = orvel_core::task;

namespace {

constexpr std::size_t kPastedUrlLimit = 8192;
constexpr std::size_t kLoginHintLimit = 255;

template <std::size_t N>
std::array<unsigned char, N> random_bytes() {
  std::array<unsigned char, N> out{};
  // The operating system seeds OpenSSL's generator; without it no sign-in can be safe.
  if (RAND_bytes(out.data(), static_cast<int>(N)) != 1) std::abort();
  return out;
}

// application/x-www-form-urlencoded decoding: "+" is a space.
void form_decode(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());  // one buffer: decoding never grows the text
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < in.size() && orvel_text::hex_value(in[i + 1]) >= 0 &&
               orvel_text::hex_value(in[i + 2]) >= 0) {
      out += static_cast<char>(orvel_text::hex_value(in[i + 1]) * 16 + orvel_text::hex_value(in[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
}

bool has_reason(const CodeResult& outcome, orvel_source::Kept reason) {
  if (outcome) return false;
  const auto* p = std::get_if<SourceError::Provider>(&outcome.error().v);
  return p != nullptr && p->value.reason == reason;
}

// The first of two waits to finish gives the result; the other is cancelled.
asio::awaitable<CodeResult> first_of(asio::awaitable<CodeResult> a, asio::awaitable<CodeResult> b) {
  using namespace asio::experimental::awaitable_operators;
  auto won = co_await (std::move(a) || std::move(b));
  if (won.index() == 0) co_return std::move(std::get<0>(won));
  co_return std::move(std::get<1>(won));
}

asio::awaitable<CodeResult> wait_limit(std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return Err(SourceError::Authorization{});
}

// Serves the listener's connections one at a time until a redirect earns a
// page other than the not-waiting page; its outcome ends the wait.
asio::awaitable<CodeResult> listening_loop(Listener listener, CodeJudge judge) {
  for (;;) {
    auto accepted = co_await listener.accept();
    if (!accepted) co_return Err(SourceError::Offline{});
    auto url = co_await read_callback(accepted->connection);
    CodeResult outcome = url ? judge.validate(url->expose()) : CodeResult(Err(std::move(url).error()));
    const std::string_view page = judge.page_for(outcome);
    co_await respond(accepted->connection, page);
    boost::system::error_code ignored;
    accepted->connection.close(ignored);
    if (page != kNotWaitingPage) co_return outcome;
  }
}

// Stops the listening task on every way out of a wait, an abandoned one too.
struct StopOnExit {
  const task::JoinHandle<CodeResult>& loop;
  ~StopOnExit() { loop.abort(); }
};

// The code of one redirected URL for a flow with this redirect URI and state.
CodeResult validate_redirect(std::string_view text, boost::urls::url_view redirect_uri,
                             std::string_view flow_state) {
  if (text.size() > kPastedUrlLimit) return Err(SourceError::Limit{});
  auto parsed = boost::urls::parse_uri(orvel_core::unicode::trim(text));
  if (!parsed) return Err(SourceError::Protocol{});
  const boost::urls::url_view& url = *parsed;
  if (url.has_fragment()) return Err(SourceError::Authorization{});

  // Each taken value is decoded once into its own buffer, wiped on the way out.
  struct Taken {
    std::string text;
    bool seen = false;
  };
  Taken code, state, error;
  std::string name;
  orvel_core::WipeOnExit wipe_code(code.text);
  orvel_core::WipeOnExit wipe_state(state.text);
  orvel_core::WipeOnExit wipe_error(error.text);
  orvel_core::WipeOnExit wipe_name(name);
  for (const auto& param : url.encoded_params()) {
    form_decode(std::string_view(param.key.data(), param.key.size()), name);
    Taken* slot = name == "code" ? &code : name == "state" ? &state : name == "error" ? &error : nullptr;
    if (slot == nullptr) continue;
    if (slot->seen) return Err(SourceError::Authorization{});
    slot->seen = true;
    if (param.has_value) form_decode(std::string_view(param.value.data(), param.value.size()), slot->text);
  }

  // Rebuilt without the query, so no copy of the code is left behind.
  boost::urls::url bare;
  bare.set_scheme(url.scheme());
  if (url.has_authority()) bare.set_encoded_authority(url.encoded_authority());
  bare.set_encoded_path(url.encoded_path());
  bare.normalize();
  boost::urls::url expected(redirect_uri);
  expected.normalize();
  if (bare.buffer() != expected.buffer() || !state.seen || state.text != flow_state)
    return Err(SourceError::Authorization{});
  if (error.seen) return Err(callback_error(error.text));
  if (!code.seen || code.text.empty()) return Err(SourceError::Authorization{});
  return SecretText(code.text);
}

asio::awaitable<CodeResult> wait_stop(StopSignal& stop) {
  for (;;) {
    if (stop.borrow_and_update()) break;
    auto changed = co_await stop.async_changed();
    if (!changed) break;
  }
  co_return Err(SourceError::Offline{});
}

asio::awaitable<CodeResult> wait_turn(TurnSignal& turn, std::uint64_t mine) {
  for (;;) {
    if (turn.borrow_and_update() != mine) break;
    auto changed = co_await turn.async_changed();
    if (!changed) break;
  }
  co_return Err(SourceError::Offline{});
}

asio::awaitable<CodeResult> answer_late(const Flow& flow, Listener& listener) {
  const std::string_view path = flow.client.redirect_uri.encoded_path();
  for (;;) {
    auto accepted = co_await listener.accept();
    if (!accepted) co_return Err(SourceError::Offline{});
    auto url = co_await read_callback(accepted->connection);
    bool ours = false;
    if (url) {
      auto parsed = boost::urls::parse_uri_reference(url->expose());
      ours = parsed && parsed->encoded_path() == path;
    }
    co_await respond(accepted->connection, ours ? kStoppedPage : kNotWaitingPage);
    boost::system::error_code ignored;
    accepted->connection.close(ignored);
  }
}

}  // namespace

std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) {
    return static_cast<unsigned>(static_cast<unsigned char>(bytes[k]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (bytes.size() - i == 1) {
    const unsigned v = byte(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    const unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::string new_state() {
  auto bytes = random_bytes<16>();
  std::string out = base64url({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
  orvel_core::wipe_bytes(bytes.data(), bytes.size());
  return out;
}

SecretText new_verifier() {
  auto bytes = random_bytes<32>();
  std::string text = base64url({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
  orvel_core::WipeOnExit wipe_text(text);
  orvel_core::wipe_bytes(bytes.data(), bytes.size());
  return SecretText(text);
}

std::string challenge_of(std::string_view verifier) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  return base64url({reinterpret_cast<const char*>(digest.data()), digest.size()});
}

SourceError callback_error(std::string_view error) {
  orvel_source::Kept reason = kConsentDenied;
  if (error == "org_internal") {
    reason = orvel_source::reasons::kInternalClient;
  } else if (error == "invalid_scope") {
    reason = kScopeNotAllowed;
  } else if (error == "invalid_client" || error == "unauthorized_client") {
    reason = orvel_source::reasons::kClientInvalid;
  } else if (error == "admin_policy_enforced") {
    reason = kAdminPolicy;
  }
  return SourceError::Provider{orvel_source::client_failure(FailureKind::Permission, reason)};
}

std::string_view page_for(const CodeResult& outcome) {
  if (outcome) return kSignedInPage;
  if (has_reason(outcome, kConsentDenied)) return kConsentDeniedPage;
  if (has_reason(outcome, kAdminPolicy)) return kAdminPolicyPage;
  return kNotWaitingPage;
}

// A login hint is sent only when it looks like an address and cannot bend the URL.
bool fit_login_hint(std::string_view hint) {
  if (hint.size() >= kLoginHintLimit || hint.find('@') == std::string_view::npos) return false;
  if (!orvel_text::valid_utf8(hint)) return false;
  for (std::size_t i = 0; i < hint.size();) {
    char32_t cp = 0;
    const std::size_t next = i + orvel_text::next_char(hint, i, cp);
    if (orvel_text::is_control(cp) || cp == U' ' || orvel_core::unicode::is_white_space(cp))
      return false;
    i = next;
  }
  return true;
}

asio::awaitable<Result<Flow>> Flow::begin_scope(ClientConfig choice,
                                                std::optional<std::string> test_origin,
                                                std::string scope,
                                                std::optional<std::string> login_hint) {
  // A client file is small; reading it here is shorter than a trip to a pool.
  auto client = choice.load();
  if (!client) co_return Err(std::move(client).error());
  auto endpoints =
      Endpoints::make(test_origin ? std::optional<std::string_view>(*test_origin) : std::nullopt);
  if (!endpoints) co_return Err(std::move(endpoints).error());

  Flow flow{std::nullopt,
            std::move(*client),
            std::move(*endpoints),
            new_state(),
            new_verifier(),
            {},
            nullptr,
            false};

  std::vector<std::pair<std::string, std::string>> pairs = {
      {"client_id", flow.client.client_id},
      {"redirect_uri",
       std::string(boost::urls::url(flow.client.redirect_uri).normalize().buffer())},
      {"response_type", "code"},
      {"scope", scope},
      {"access_type", "offline"},
      {"prompt", "consent"},
      {"state", flow.state},
      {"code_challenge", challenge_of(flow.verifier.expose())},
      {"code_challenge_method", "S256"},
  };
  if (login_hint && fit_login_hint(*login_hint)) pairs.emplace_back("login_hint", *login_hint);
  flow.authorization_url = flow.endpoints.authorize;
  const std::string query = http::form_text(pairs);
  const std::string_view had = flow.authorization_url.encoded_query();
  flow.authorization_url.set_encoded_query(had.empty() ? query : std::string(had) + "&" + query);

  auto bound = listen(co_await asio::this_coro::executor, flow.client.redirect_uri);
  if (!bound) co_return Err(std::move(bound).error());
  flow.listener = std::move(*bound);

  auto made = http::client(flow.endpoints, choice);
  if (!made) co_return Err(std::move(made).error());
  flow.http = std::move(*made);
  co_return std::move(flow);
}

Result<SecretText> Flow::validate(std::string_view text) const {
  return validate_redirect(text, client.redirect_uri, state);
}

asio::awaitable<Result<SecretText>> Flow::code(PastedUrl& pasted, std::chrono::milliseconds limit) {
  CodeJudge judge{[redirect_uri = client.redirect_uri, state = state](std::string_view url) {
                    return validate_redirect(url, redirect_uri, state);
                  },
                  &page_for};
  co_return co_await wait_for_code(listener, pasted, std::move(judge), limit);
}

asio::awaitable<Result<SecretText>> wait_for_code(std::optional<Listener> listener, PastedUrl& pasted,
                                                  CodeJudge judge, task::Clock::duration limit) {
  const task::Instant deadline = task::Clock::now() + limit;
  const auto pasted_outcome = [&judge](auto& text) -> CodeResult {
    if (!text) return Err(SourceError::Authorization{});
    return judge.validate(text->expose());
  };
  if (!listener) {
    auto got = co_await task::select(task::wait(pasted), task::sleep_until(deadline));
    if (got.index() != 0) co_return Err(SourceError::Authorization{});
    co_return pasted_outcome(std::get<0>(got));
  }

  auto loop = task::spawn(co_await asio::this_coro::executor, listening_loop(std::move(*listener), judge));
  StopOnExit stop_loop{loop};
  auto got = co_await task::select(task::wait(pasted), task::join(loop), task::sleep_until(deadline));
  // The loop ends before the listener can be served again from here.
  loop.abort();
  if (got.index() != 1) (void)co_await loop.async_join();
  switch (got.index()) {
    case 0:
      co_return pasted_outcome(std::get<0>(got));
    case 1: {
      auto& ended = std::get<1>(got);
      if (!ended) co_return Err(SourceError::Offline{});
      co_return std::move(*ended);
    }
    default:
      co_return Err(SourceError::Authorization{});
  }
}

asio::awaitable<Result<TokenAnswer>> Flow::exchange(SecretText code, bool want_modify) && {
  Flow flow = std::move(*this);
  const std::string_view label = token_label(flow.endpoints.token);
  const std::vector<std::pair<std::string, std::string>> no_query;

  http::HttpRequest request;
  request.method = "POST";
  request.url = std::string(flow.endpoints.token.buffer());
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  std::string form;
  orvel_core::WipeOnExit wipe_form(form);
  form.reserve(512);
  form = "grant_type=authorization_code&code=";
  http::append_form(form, code.expose());
  form += "&code_verifier=";
  http::append_form(form, flow.verifier.expose());
  form += "&client_id=";
  http::append_form(form, flow.client.client_id);
  form += "&client_secret=";
  http::append_form(form, flow.client.client_secret.expose());
  form += "&redirect_uri=";
  http::append_form(form, flow.client.redirect_uri.buffer());
  request.body = form;
  request.answer_limit = kTokenAnswerLimit;

  auto sent = co_await flow.http->send(std::move(request));
  if (!sent) {
    http::trace(flow.tracing, "POST", label, no_query, std::nullopt, nullptr);
    co_return Err(http::transport(sent.error()));
  }
  const std::uint16_t status = sent->status;
  std::string body;
  orvel_core::WipeOnExit wipe_body(body);
  auto read = http::bytes(std::move(*sent), kTokenAnswerLimit);
  if (!read) {
    http::trace(flow.tracing, "POST", label, no_query, status, nullptr);
    co_return Err(std::move(read).error());
  }
  body = std::move(*read);
  if (status >= 200 && status <= 299) {
    http::trace(flow.tracing, "POST", label, no_query, status, nullptr);
  } else if (flow.tracing) {
    auto json = orvel_core::json::parse(body);
    orvel_core::json::Value answer = json ? std::move(*json) : orvel_core::json::Value();
    const SourceError judged = http::issue(status, answer, false);
    answer.wipe_strings();
    const auto* p = std::get_if<SourceError::Provider>(&judged.v);
    http::trace(true, "POST", label, no_query, status, p ? &p->value : nullptr);
  }
  co_return token_answer(status, std::as_bytes(std::span(body.data(), body.size())),
                         want_modify, false);
}

asio::awaitable<void> Flow::linger(StopSignal& stop, std::chrono::milliseconds limit) && {
  Flow flow = std::move(*this);
  if (!flow.listener) {
    (void)co_await first_of(wait_stop(stop), wait_limit(limit));
    co_return;
  }
  (void)co_await first_of(first_of(wait_stop(stop), answer_late(flow, *flow.listener)),
                          wait_limit(limit));
}

asio::awaitable<void> Flow::linger(TurnSignal& turn, std::uint64_t mine, std::chrono::milliseconds limit) && {
  Flow flow = std::move(*this);
  if (!flow.listener) {
    (void)co_await first_of(wait_turn(turn, mine), wait_limit(limit));
    co_return;
  }
  (void)co_await first_of(first_of(wait_turn(turn, mine), answer_late(flow, *flow.listener)),
                          wait_limit(limit));
}

}  // namespace source_gmail::oauth
