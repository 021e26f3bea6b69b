#pragma once

// Which Google OAuth client an account signs in with, and where Google's OAuth
// endpoints and the Gmail API are (Google itself, or a test server on this
// machine). Plain values and synchronous functions; any thread. Client secrets
// live in SecretText and are never printed.

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "orvel_core/result.hpp"
#include "orvel_core/secret.hpp"
#include "orvel_source/error.hpp"

namespace source_gmail::http {
class Vault;  // http/api.hpp
}

namespace source_gmail::oauth {

using orvel_source::SourceError;
template <class T>
using Result = orvel_core::Result<T, SourceError>;

// Google's hosts of the default endpoint set.
inline constexpr std::string_view kGmailApiHost = "gmail.googleapis.com";
inline constexpr std::string_view kAccountsHost = "accounts.google.com";
inline constexpr std::string_view kTokenHost = "oauth2.googleapis.com";

// The redirect of the built-in client; the loopback listener waits here.
inline constexpr std::string_view kBuiltInRedirect = "http://127.0.0.1:38921/v1/oauth/google/callback";

// Configuration files larger than this are refused.
inline constexpr std::size_t kConfigFileLimit = 65536;

// True when the URL's host is localhost (any letter case), 127.x.x.x or ::1.
bool local(boost::urls::url_view url);
// True when the URL carries no user name, password, query or fragment.
bool clean(boost::urls::url_view url);

// The endpoint set of one client: every Gmail request joins its path under
// `api` (path "/gmail/v1/users/me/").
struct Endpoints {
  boost::urls::url api;
  boost::urls::url authorize;
  boost::urls::url token;
  boost::urls::url revoke;

  // Google's set without an origin; for a loopback test origin (http or
  // https, path "/", "/gmail/v1" or "/gmail/v1/", nothing else) the same
  // paths on that server. A refused origin is Protocol.
  static Result<Endpoints> make(std::optional<std::string_view> origin);

  // The API host: an IPv6 address without brackets; empty without a host.
  std::string host() const;
  // The API origin: scheme "://" host, with ":port" when not the default.
  std::string origin() const;
};

// One OAuth client. `redirect_uri` always satisfies the redirect rules of
// parse(): loopback, http, explicit port, a path other than "/", clean.
struct Config {
  std::string client_id;
  orvel_core::SecretText client_secret;
  boost::urls::url redirect_uri;

  // Env-style lines GOOGLE_CLIENT_ID, GOOGLE_CLIENT_SECRET and
  // GOOGLE_REDIRECT_URI, each once; "#" comments and "export " allowed.
  // Every refusal is Protocol.
  static Result<Config> parse(std::string_view text);
  // parse() of a file of at most 64 KiB of UTF-8 (larger: Limit; unreadable or
  // not UTF-8: Protocol). Blocks on the file system; the read text is wiped.
  static Result<Config> load(const std::filesystem::path& path);
};

// The client an account signs in with.
struct ClientConfig {
  struct File {
    std::filesystem::path path;
    bool operator==(const File&) const = default;
  };
  // A configuration kept in the credential store: the vault's text is the
  // one parse() reads. Equal when it is the same vault.
  struct Stored {
    std::shared_ptr<http::Vault> vault;
    bool operator==(const Stored&) const = default;
  };
  struct BuiltIn {
    bool operator==(const BuiltIn&) const = default;
  };
  using Variant = std::variant<File, Stored, BuiltIn>;
  Variant v;

  ClientConfig() = default;
  template <class A>
    requires std::is_constructible_v<Variant, A&&>
  ClientConfig(A&& a) : v(std::forward<A>(a)) {}

  // The chosen client; a build without a built-in client gives Protocol, a
  // stored one without a vault Protocol too, and a vault's failure comes back
  // unchanged. Blocks on the file system or the credential store.
  Result<Config> load() const;

  bool operator==(const ClientConfig&) const = default;
};

// The client built into the program, or none when the build carries none.
std::optional<Config> built_in();

// A client read from a file that Google's console offers for download.
struct DownloadedClient {
  std::string client_id;
  orvel_core::SecretText client_secret;
};
// The type of client a downloaded file describes when it cannot be used here
// ("web" without our loopback redirect, "other", ...).
struct WrongKind {
  std::string word;
  bool operator==(const WrongKind&) const = default;
};
// Neither (not such a file, or an ill-formed client identifier), the client,
// or the kind word.
using Download = std::variant<std::monostate, DownloadedClient, WrongKind>;
Download from_download(std::string_view text);

// The configuration text that Config::parse reads back, with the built-in
// loopback redirect; wiped when released.
orvel_core::SecretText client_text(std::string_view client_id, std::string_view client_secret);

// The Google project number that begins a client identifier, or none.
std::optional<std::string> project_of(std::string_view client_id);

// True for an installed-app client identifier: digits, "-", at least 16 lower
// case letters or digits, Google's client-identifier domain suffix.
bool well_formed(std::string_view text);

namespace settings {
// Settings of the build (only oauth_built_in.cpp sees them). The secret is for
// the token request alone: never print or log it.
std::string_view built_in_client_id() noexcept;
std::string_view built_in_client_secret() noexcept;
// Google's domain suffix of installed-app client identifiers, leading dot included.
std::string_view client_id_suffix() noexcept;
}  // namespace settings

namespace detail {
// built_in() over given setting texts.
std::optional<Config> built_in_of(std::string_view client_id, std::string_view client_secret);
}  // namespace detail

}  // namespace source_gmail::oauth
