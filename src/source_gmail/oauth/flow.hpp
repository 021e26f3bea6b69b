#pragma once

// One Google sign-in by the authorization-code grant for an installed
// application, with PKCE and a redirect to the loopback listener: the URL the
// person opens, the wait for the browser's redirect (or the redirected URL the
// person pastes), its check against the state and redirect URI issued, and the
// code exchange at the token endpoint. One task owns a flow; the state, the
// verifier and the code are never logged.

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvel_core/secret.hpp"
#include "orvel_core/task/oneshot.hpp"
#include "orvel_core/task/watch.hpp"
#include "orvel_source/error.hpp"
#include "source_gmail/http/transport.hpp"
#include "source_gmail/oauth.hpp"
#include "source_gmail/oauth/listener.hpp"
#include "source_gmail/token_answer.hpp"

namespace source_gmail::oauth {

// The pages the browser gets at the end of a sign-in.
inline constexpr std::string_view kSignedInPage = "Google let Tovra in. You can close this page.";
inline constexpr std::string_view kConsentDeniedPage =
    "Tovra wasn't allowed, so nothing was added. You can close this page.";
inline constexpr std::string_view kAdminPolicyPage =
    "Your organization doesn't allow Tovra, so nothing was added. You can close this page.";

// The reasons of a redirect that carried an "error".
inline constexpr orvel_source::Kept kConsentDenied = "consentDenied";
inline constexpr orvel_source::Kept kAdminPolicy = "adminPolicy";
inline constexpr orvel_source::Kept kScopeNotAllowed = "scopeNotAllowed";

// The page for a browser that arrives after the sign-in was stopped.
inline constexpr std::string_view kStoppedPage =
    "Signing in was stopped in Tovra. You can close this page.";

// How long a flow waits for its redirect, and how long a stopped one still
// answers late browsers.
inline constexpr std::chrono::seconds kCodeWait{300};
inline constexpr std::chrono::seconds kLingerTime{120};

// A pasted redirected URL reaches the flow through this.
using PastedUrl = orvel_core::task::OneshotReceiver<orvel_core::SecretText>;
// The engine's stop condition: true once it is stopping.
using StopSignal = orvel_core::task::WatchReceiver<bool>;
// The count of sign-ins started, which moves on when a newer one starts.
using TurnSignal = orvel_core::task::WatchReceiver<std::uint64_t>;

struct Flow {
  std::optional<Listener> listener;  // none: the port was taken, so only a paste can end the wait
  Config client;
  Endpoints endpoints;
  std::string state;                // 22 characters of base64url
  orvel_core::SecretText verifier;  // the PKCE code verifier, 43 characters
  boost::urls::url authorization_url;
  std::shared_ptr<http::HttpClient> http;
  bool tracing = false;

  // Loads the client, derives the endpoints, makes a new state and verifier,
  // builds the authorization URL for `scope` (with the login hint when it is
  // an address fit to send), binds the listener and makes the HTTP client.
  static boost::asio::awaitable<Result<Flow>> begin_scope(ClientConfig choice,
                                                          std::optional<std::string> test_origin,
                                                          std::string scope,
                                                          std::optional<std::string> login_hint);

  bool listening() const { return listener.has_value(); }

  // The authorization code, from the first usable redirect on the listener or
  // from the pasted URL, whichever comes first; Authorization when the wait
  // passes `limit` or the paste channel closes. Stray requests are answered
  // with the not-waiting page and the wait goes on.
  boost::asio::awaitable<Result<orvel_core::SecretText>> code(
      PastedUrl& pasted, std::chrono::milliseconds limit = kCodeWait);

  // The code of one redirected URL, checked against this flow's redirect URI
  // and state.
  Result<orvel_core::SecretText> validate(std::string_view url) const;

  // Exchanges the code at the token endpoint with the verifier; the answer is
  // judged as a code exchange.
  boost::asio::awaitable<Result<TokenAnswer>> exchange(orvel_core::SecretText code,
                                                       bool want_modify) &&;

  // After a stopped sign-in: a browser that comes back to the redirect path
  // is told so, any other request gets the not-waiting page, until `limit`
  // passes or `stop` turns true (or its sender is gone). Consumes the flow.
  boost::asio::awaitable<void> linger(StopSignal& stop,
                                      std::chrono::milliseconds limit = kLingerTime) &&;
  // The same, ending when `turn` holds a value other than `mine` (or its
  // sender is gone); a change back to `mine` goes unnoticed.
  boost::asio::awaitable<void> linger(TurnSignal& turn, std::uint64_t mine,
                                      std::chrono::milliseconds limit = kLingerTime) &&;
};

// The random texts of a flow: 16 bytes for the state, 32 for the verifier,
// in base64url without padding.
std::string new_state();
orvel_core::SecretText new_verifier();
// The S256 challenge of a verifier: base64url of its SHA-256 digest.
std::string challenge_of(std::string_view verifier);
std::string base64url(std::string_view bytes);

// The failure of a redirect's "error" value.
orvel_source::SourceError callback_error(std::string_view error);

// The page for the outcome of one redirect on the listener.
std::string_view page_for(const Result<orvel_core::SecretText>& outcome);

// Whether a login hint may go into an authorization URL: shorter than 255
// bytes, UTF-8 with an "@", and no control character or white space.
bool fit_login_hint(std::string_view hint);

// How a sign-in judges what reaches its wait: `validate` gives the code or
// failure of one redirected URL, `page_for` the page that outcome earns the
// browser. Both run on the listening task, so they hold no reference to the
// flow.
struct CodeJudge {
  std::function<Result<orvel_core::SecretText>(std::string_view url)> validate;
  std::string_view (*page_for)(const Result<orvel_core::SecretText>& outcome) = nullptr;
};

// The wait of a sign-in for its code, the first of: a pasted URL, whose
// outcome ends the wait whatever it is (a closed channel is Authorization);
// a redirect on `listener` whose page is not the not-waiting page (every
// other request is answered and the wait goes on; an accept error is
// Offline); `limit` passing (Authorization). Without a listener only a paste
// can end it. The branches are polled fairly. The listening task ends before
// this returns and is stopped when the wait is abandoned.
boost::asio::awaitable<Result<orvel_core::SecretText>> wait_for_code(
    std::optional<Listener> listener, PastedUrl& pasted, CodeJudge judge,
    orvel_core::task::Clock::duration limit);

}  // namespace source_gmail::oauth
