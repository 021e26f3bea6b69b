// The parts of a Microsoft sign-in that stand on their own: the listener's
// socket, state and PKCE, the authorization URL, the check of a redirected
// URL and the code exchange form.

#include "source_gmail/microsoft_flow.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "orvel_core/wipe.hpp"
#include "orvel_text/ascii.hpp"
#include "orvel_text/space.hpp"
#include "orvel_text/utf8.hpp"
#include "source_gmail/http/call.hpp"

namespace source_gmail::microsoft {
namespace {

using orvel_core::Err;
using orvel_core::SecretText;

// The first `n` characters of a text.
std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t k = 0; k < n && at < text.size(); ++k) at += orvel_text::decode(text, at).len;
  return text.substr(0, at);
}

// A decoded query value, wiped when released.
struct QueryValue {
  std::optional<SecretText> value;
  bool twice = false;
  void take(std::string_view v) {
    if (value) twice = true;
    else value.emplace(v);
  }
};

}  // namespace

std::string scope_text() {
  const std::string resource(settings::mail_resource());
  return "offline_access openid email profile " + resource + "/IMAP.AccessAsUser.All " + resource + "/SMTP.Send";
}

Pkce new_pkce() {
  SecretText verifier = oauth::new_verifier();
  std::string challenge = challenge_of(verifier.expose());
  return Pkce{std::move(verifier), std::move(challenge)};
}

Flow::Flow(Client registration, std::optional<oauth::Listener> listener, std::string redirect_uri,
           std::optional<std::uint16_t> port, std::string state, Pkce pkce)
    : registration_(std::move(registration)),
      listener_(std::move(listener)),
      redirect_uri_(std::move(redirect_uri)),
      port_(port),
      state_(std::move(state)),
      pkce_(std::move(pkce)) {}

Result<Flow> Flow::listen(const boost::asio::any_io_executor& executor, Client registration) {
  // The loopback address alone, on a port the system assigns.
  static const boost::urls::url_view kBindAt("http://127.0.0.1:0/");
  auto bound = oauth::listen(executor, kBindAt);
  if (!bound || !*bound) return Err(SourceError::Offline{});
  oauth::Listener listener = std::move(**bound);
  const std::uint16_t port = listener.endpoints().front().port();
  if (port == 0) return Err(SourceError::Offline{});
  return Flow(std::move(registration), std::move(listener), "http://localhost:" + std::to_string(port) + "/", port,
              new_state(), new_pkce());
}

Result<std::string> Flow::authorization_url(std::optional<std::string_view> login_hint) const {
  auto ends = endpoints(registration_);
  if (!ends) return Err(std::move(ends).error());
  const std::string scopes = scope_text();
  const std::pair<std::string_view, std::string_view> pairs[] = {
      {"client_id", registration_.app},
      {"response_type", "code"},
      {"redirect_uri", redirect_uri_},
      {"response_mode", "query"},
      {"scope", scopes},
      {"state", state_},
      {"code_challenge", pkce_.challenge},
      {"code_challenge_method", "S256"},
      {"prompt", "select_account"},
  };
  std::string url(ends->authorize.buffer());
  char sep = '?';
  const auto add = [&](std::string_view name, std::string_view value) {
    url += sep;
    sep = '&';
    http::append_form(url, name);
    url += '=';
    http::append_form(url, value);
  };
  for (const auto& [name, value] : pairs) add(name, value);
  if (login_hint && oauth::fit_login_hint(*login_hint)) add("login_hint", *login_hint);
  return url;
}

Result<SecretText> Flow::validate(std::string_view text) const { return validate_redirect(text, state_, port_); }

Result<SecretText> validate_redirect(std::string_view text, std::string_view state,
                                     std::optional<std::uint16_t> port) {
  if (text.size() > kRedirectLimit) return Err(SourceError::Limit{});
  auto parsed = boost::urls::parse_uri(orvel_text::trim_white_space(text));
  if (!parsed) return Err(SourceError::Protocol{});
  const boost::urls::url_view& url = *parsed;

  QueryValue code, got_state, error;
  std::optional<SecretText> description;
  for (auto param : url.params(boost::urls::encoding_opts(true))) {
    orvel_core::WipeOnExit wipe_value(param.value);
    if (param.key == "code") code.take(param.value);
    else if (param.key == "state") got_state.take(param.value);
    else if (param.key == "error") error.take(param.value);
    else if (param.key == "error_description") description.emplace(first_chars(param.value, kDescriptionLimit));
  }
  if (code.twice || got_state.twice || error.twice) return Err(SourceError::Authorization{});

  const std::string host = orvel_text::ascii_lower(url.encoded_host());
  std::optional<std::uint16_t> url_port;
  if (url.has_port() && !url.port().empty()) {
    if (url.port().size() > 5 || url.port_number() == 0) return Err(SourceError::Authorization{});
    url_port = url.port_number();
  }
  if (url.scheme_id() != boost::urls::scheme::http || (host != "localhost" && host != "127.0.0.1") ||
      url_port != port)
    return Err(SourceError::Authorization{});
  if (!got_state.value || got_state.value->expose() != state) return Err(SourceError::Authorization{});

  if (error.value)
    return Err(reason(error.value->expose(), description ? description->expose() : std::string_view()));
  if (!code.value || code.value->empty()) return Err(SourceError::Authorization{});
  return std::move(*code.value);
}

Form Flow::exchange_form(const SecretText& code) const {
  Form form;
  form.emplace_back("grant_type", SecretText("authorization_code"));
  form.emplace_back("client_id", SecretText(registration_.app));
  form.emplace_back("code", code);
  form.emplace_back("redirect_uri", SecretText(redirect_uri_));
  form.emplace_back("code_verifier", pkce_.verifier);
  form.emplace_back("scope", SecretText(scope_text()));
  return form;
}

}  // namespace source_gmail::microsoft
