#pragma once

// What a person, the desktop application or an agent gives to try or add an
// account, and the Google client a registration or a check is about.
//
// Input only: these records are read from JSON (text, bytes or a parsed value)
// and never written; passwords and client secrets are SecretText, wiped when
// the record ends. The readers check JSON form only; names, hosts, ports and
// passwords are checked where the engine connects or signs in.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "orvel_api/provider.hpp"
#include "orvel_core/json/describe.hpp"
#include "orvel_core/secret.hpp"

namespace orvel_api::accounts {

// The name and address an account sends as.
struct MailIdentity {
  std::string name;
  std::string address;
  bool operator==(const MailIdentity&) const = default;
};
ORVEL_RECORD(MailIdentity, name, address)

// The outgoing server given with an IMAP account. It has no sign-in of its
// own: the IMAP login is used.
struct SmtpServer {
  std::string host;
  uint16_t port = 0;
  provider::Tls tls = provider::Tls::Implicit;
  // Chosen explicitly rather than suggested; a suggestion may be dropped when
  // its host does not belong with the IMAP host.
  bool chosen = false;
  static constexpr orvel_core::json::FieldOpts json_fields[] = {
      {"chosen", {}, orvel_core::json::Presence::Defaulted}};
  bool operator==(const SmtpServer&) const = default;
};
ORVEL_RECORD(SmtpServer, host, port, tls, chosen)

// An IMAP account set up by hand.
struct ImapInput {
  std::string name;
  std::string host;
  std::string user;
  uint16_t port = 0;
  provider::Tls tls = provider::Tls::Implicit;
  orvel_core::SecretText password;
  // Test set-ups only (honoured in fixture profiles on loopback hosts): the one
  // certificate authority to trust, and a password kept in the fixture's
  // secret file. Required, though ordinary inputs give false.
  std::optional<std::string> test_ca;
  bool fixture_secret_file = false;
  // May be left off the end of the array form, with receive_only.
  std::optional<SmtpServer> smtp;
  bool receive_only = false;
  static constexpr orvel_core::json::FieldOpts json_fields[] = {
      {"smtp", {}, orvel_core::json::Presence::Defaulted},
      {"receive_only", {}, orvel_core::json::Presence::Defaulted}};
  bool operator==(const ImapInput&) const = default;
};
ORVEL_RECORD(ImapInput, name, host, user, port, tls, password, test_ca, fixture_secret_file, smtp, receive_only)

// The OAuth app registration a Microsoft account signs in with.
struct MicrosoftClient {
  // The program's own registration (a build setting).
  struct BuiltIn {
    static constexpr std::string_view tag = "BuiltIn";
    bool operator==(const BuiltIn&) const = default;
  };
  // The person's own registration.
  struct Own {
    static constexpr std::string_view tag = "Own";
    std::string app;     // the application (client) id
    std::string tenant;  // the directory signed in against
    bool operator==(const Own&) const = default;
  };
  using Variant = std::variant<BuiltIn, Own>;
  Variant v;

  MicrosoftClient() = default;
  template <class A>
    requires std::is_constructible_v<Variant, A&&>
  MicrosoftClient(A&& a) : v(std::forward<A>(a)) {}
  bool operator==(const MicrosoftClient&) const = default;
};
ORVEL_RECORD(MicrosoftClient::Own, app, tenant)
ORVEL_SUM(MicrosoftClient)

// A host and port, in JSON the array of the two.
using HostPort = std::pair<std::string, uint16_t>;

// A Microsoft account to add or sign in to again.
struct MicrosoftInput {
  std::string name;
  MicrosoftClient client;
  bool paste = false;  // the person pastes the redirected address back
  // Test settings: other servers to sign in and connect to, and the
  // certificate authority to trust there.
  std::optional<std::string> authority;
  std::optional<HostPort> imap;
  std::optional<HostPort> smtp;
  std::optional<std::string> test_ca;
  bool operator==(const MicrosoftInput&) const = default;
};
ORVEL_RECORD(MicrosoftInput, name, client, paste, authority, imap, smtp, test_ca)

// A Google account signed in through the client configuration `oauth_config`
// names: "builtin:google", "client:<id>" or the path of a client file.
struct GoogleInput {
  std::string name;
  std::string oauth_config;
  std::optional<std::string> api_base;  // a local stand-in for Google's endpoints
  bool paste = false;
  bool operator==(const GoogleInput&) const = default;
};
ORVEL_RECORD(GoogleInput, name, oauth_config, api_base, paste)

// A Google account signed in through a stored registration's id, or
// "builtin:google".
struct GoogleClientInput {
  std::string name;
  std::string client;
  std::optional<std::string> api_base;
  bool paste = false;
  bool operator==(const GoogleClientInput&) const = default;
};
ORVEL_RECORD(GoogleClientInput, name, client, api_base, paste)

// The one input with which an account is tried or added.
struct AccountInput {
  struct Imap {
    static constexpr std::string_view tag = "Imap";
    ImapInput value;
    bool operator==(const Imap&) const = default;
  };
  struct ImapWithIdentity {
    static constexpr std::string_view tag = "ImapWithIdentity";
    ImapInput connection;
    MailIdentity identity;
    bool operator==(const ImapWithIdentity&) const = default;
  };
  struct Google {
    static constexpr std::string_view tag = "Google";
    GoogleInput value;
    bool operator==(const Google&) const = default;
  };
  struct GoogleClient {
    static constexpr std::string_view tag = "GoogleClient";
    GoogleClientInput value;
    bool operator==(const GoogleClient&) const = default;
  };
  struct Microsoft {
    static constexpr std::string_view tag = "Microsoft";
    MicrosoftInput value;
    bool operator==(const Microsoft&) const = default;
  };
  using Variant = std::variant<Imap, ImapWithIdentity, Google, GoogleClient, Microsoft>;
  Variant v;

  AccountInput() = default;
  template <class A>
    requires std::is_constructible_v<Variant, A&&>
  AccountInput(A&& a) : v(std::forward<A>(a)) {}
  bool operator==(const AccountInput&) const = default;
};
ORVEL_RECORD(AccountInput::ImapWithIdentity, connection, identity)
ORVEL_SUM(AccountInput)

// Where a new Google OAuth client comes from. Both forms carry the client
// secret, so both are held as secrets.
struct GoogleClientSource {
  // The whole text of the client file Google offers for download.
  struct Download {
    static constexpr std::string_view tag = "Download";
    orvel_core::SecretText value;
    bool operator==(const Download&) const = default;
  };
  // A client id and its secret given apart.
  struct Parts {
    static constexpr std::string_view tag = "Parts";
    std::string client_id;
    orvel_core::SecretText secret;
    bool operator==(const Parts&) const = default;
  };
  using Variant = std::variant<Download, Parts>;
  Variant v;

  GoogleClientSource() = default;
  template <class A>
    requires std::is_constructible_v<Variant, A&&>
  GoogleClientSource(A&& a) : v(std::forward<A>(a)) {}
  bool operator==(const GoogleClientSource&) const = default;
};
ORVEL_RECORD(GoogleClientSource::Parts, client_id, secret)
ORVEL_SUM(GoogleClientSource)

// The Google client a check is about: a stored one by id or name, or a new one.
struct ClientToCheck {
  struct Added {
    static constexpr std::string_view tag = "Added";
    std::string value;
    bool operator==(const Added&) const = default;
  };
  struct New {
    static constexpr std::string_view tag = "New";
    GoogleClientSource value;
    bool operator==(const New&) const = default;
  };
  using Variant = std::variant<Added, New>;
  Variant v;

  ClientToCheck() = default;
  template <class A>
    requires std::is_constructible_v<Variant, A&&>
  ClientToCheck(A&& a) : v(std::forward<A>(a)) {}
  bool operator==(const ClientToCheck&) const = default;
};
ORVEL_SUM(ClientToCheck)

// Whether a command carrying this input may only come from the person's own
// app on this computer: an IMAP input that points at test servers (a test
// certificate authority, or a password from the fixture's secret file).
bool local_only(const ImapInput& in) noexcept;

// By kind: the IMAP rule for Imap and ImapWithIdentity (on its connection);
// Google always; GoogleClient never; Microsoft when it names a test
// certificate authority.
bool local_only(const AccountInput& in) noexcept;

}  // namespace orvel_api::accounts
