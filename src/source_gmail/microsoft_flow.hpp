#pragma once

// One Microsoft sign-in: authorization code with PKCE and a redirect to a
// loopback port the system chooses. The engine's sign-in task drives it:
// listen, hand the authorization URL to the person, wait for the code (or a
// pasted redirected URL), then exchange the code with post_token. The flow
// and its listener belong to that one task; the listener closes with it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvel_core/secret.hpp"
#include "orvel_core/task/oneshot.hpp"
#include "orvel_core/task/wake.hpp"
#include "source_gmail/microsoft.hpp"
#include "source_gmail/oauth/flow.hpp"

namespace source_gmail::microsoft {

// Pages the browser gets after the redirect.
inline constexpr std::string_view kSignedInPage = "Microsoft let Tovra in. You can close this page.";
inline constexpr std::string_view kRefusedPage =
    "Microsoft didn't let Tovra in, so nothing was added. You can close this page.";

// A redirected URL longer than this is refused.
inline constexpr std::size_t kRedirectLimit = 8192;
// The part of an "error_description" that is read.
inline constexpr std::size_t kDescriptionLimit = 512;
// How long the flow waits for the redirect or a pasted URL.
inline constexpr std::chrono::seconds kCodeWait{300};

// The scopes asked for: sign-in, a refresh token, and IMAP and SMTP on the
// mail resource.
std::string scope_text();

// A PKCE pair: the verifier stays with the flow, the challenge goes into the
// authorization URL.
struct Pkce {
  orvel_core::SecretText verifier;  // 43 base64url characters
  std::string challenge;            // base64url of the verifier's SHA-256
};

// New random state and PKCE pair from the system's secure generator, made
// as the Google sign-in makes them.
using oauth::challenge_of;
using oauth::new_state;
Pkce new_pkce();

class Flow {
 public:
  // Listens on 127.0.0.1 at a port the system picks, with new state and
  // PKCE pair; a bind failure is Offline.
  static Result<Flow> listen(const boost::asio::any_io_executor& executor, Client registration);

  // The authorization URL to open in the browser. `login_hint` is added when
  // it looks like an address.
  Result<std::string> authorization_url(std::optional<std::string_view> login_hint) const;

  // The code from the first acceptable redirect to the listener, or from the
  // pasted URL when one arrives first (a pasted URL ends the wait whatever it
  // holds). Authorization after 300 seconds, or when the paste channel closes
  // without a text.
  boost::asio::awaitable<Result<orvel_core::SecretText>> code(
      orvel_core::task::OneshotReceiver<orvel_core::SecretText> pasted);
  // code() with another time limit.
  boost::asio::awaitable<Result<orvel_core::SecretText>> code_within(
      orvel_core::task::OneshotReceiver<orvel_core::SecretText> pasted, orvel_core::task::Clock::duration wait);

  // Checks a redirected URL against this flow and gives its code, or the
  // refusal it carries.
  Result<orvel_core::SecretText> validate(std::string_view text) const;

  // The form that exchanges the code for tokens at post_token.
  Form exchange_form(const orvel_core::SecretText& code) const;

  const Client& registration() const { return registration_; }
  const std::string& redirect_uri() const { return redirect_uri_; }
  std::optional<std::uint16_t> port() const { return port_; }
  const std::string& state() const { return state_; }
  const orvel_core::SecretText& verifier() const { return pkce_.verifier; }

  // For tests: a flow over given parts; without a listener only a paste
  // ends its wait.
  Flow(Client registration, std::optional<oauth::Listener> listener, std::string redirect_uri,
       std::optional<std::uint16_t> port, std::string state, Pkce pkce);

 private:
  Client registration_;
  std::optional<oauth::Listener> listener_;
  std::string redirect_uri_;
  std::optional<std::uint16_t> port_;
  std::string state_;
  Pkce pkce_;
};

// What one redirected URL means for the flow with this state and port.
Result<orvel_core::SecretText> validate_redirect(std::string_view text, std::string_view state,
                                                 std::optional<std::uint16_t> port);

// The page for a redirect's outcome: signed in, refused, or not waiting.
std::string_view page_for(const Result<orvel_core::SecretText>& outcome);

}  // namespace source_gmail::microsoft
