#pragma once

// What provider discovery found for an address, the problems a Google client
// check can find, and the report of a quota probe.

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "orvel_core/json/describe.hpp"
#include "orvel_core/json/source.hpp"
#include "orvel_core/kept_json.hpp"

namespace orvel_api::provider {

using orvel_domain::statics::Kept;

enum class ProviderKind : uint8_t { Google, Microsoft, Imap, Unknown };
BOOST_DESCRIBE_ENUM(ProviderKind, Google, Microsoft, Imap, Unknown)

// Advice to make an app password.
struct AppPassword {
  std::string provider;  // display name of the provider
  std::string page;      // where the app password is made; empty when unknown
  bool needs_two_factor = false;
  bool operator==(const AppPassword&) const = default;
};
ORVEL_RECORD(AppPassword, provider, page, needs_two_factor)

// How an account signs in.
struct SignIn {
  struct Google {
    static constexpr std::string_view tag = "Google";
    bool operator==(const Google&) const = default;
  };
  struct Microsoft {
    static constexpr std::string_view tag = "Microsoft";
    bool operator==(const Microsoft&) const = default;
  };
  struct Password {
    static constexpr std::string_view tag = "Password";
    std::optional<AppPassword> app_password;
    bool operator==(const Password&) const = default;
  };
  using Variant = std::variant<Google, Microsoft, Password>;
  Variant v;

  SignIn() = default;
  template <class A>
  requires std::is_constructible_v<Variant, A&&> SignIn(A&& a) : v(std::forward<A>(a)) {}
  bool operator==(const SignIn&) const = default;
};
ORVEL_RECORD(SignIn::Password, app_password)
ORVEL_SUM(SignIn)

enum class Security : uint8_t { Implicit, Starttls };
BOOST_DESCRIBE_ENUM(Security, Implicit, Starttls)

// How a server given by hand is secured: TLS from the first byte, or STARTTLS.
// A connection without TLS cannot be asked for.
enum class Tls : uint8_t { Implicit, Starttls };
BOOST_DESCRIBE_ENUM(Tls, Implicit, Starttls)

// How the login name for a server follows from the address.
struct UsernameForm {
  struct Address {
    static constexpr std::string_view tag = "Address";
    bool operator==(const Address&) const = default;
  };
  struct LocalPart {
    static constexpr std::string_view tag = "LocalPart";
    bool operator==(const LocalPart&) const = default;
  };
  // The given text; empty when the provider issues its own login names.
  struct Literal {
    static constexpr std::string_view tag = "Literal";
    std::string value;
    bool operator==(const Literal&) const = default;
  };
  using Variant = std::variant<Address, LocalPart, Literal>;
  Variant v;

  UsernameForm() = default;
  template <class A>
  requires std::is_constructible_v<Variant, A&&> UsernameForm(A&& a) : v(std::forward<A>(a)) {}
  bool operator==(const UsernameForm&) const = default;
};
ORVEL_SUM(UsernameForm)

struct ServerSetting {
  std::string host;
  uint16_t port = 0;
  Security security = Security::Implicit;
  UsernameForm username;
  bool operator==(const ServerSetting&) const = default;
};
ORVEL_RECORD(ServerSetting, host, port, security, username)

enum class DiscoverySource : uint8_t { KnownProvider, Autoconfig, Mx, Srv, Guess };
BOOST_DESCRIBE_ENUM(DiscoverySource, KnownProvider, Autoconfig, Mx, Srv, Guess)

struct Discovery {
  std::string address;
  ProviderKind provider = ProviderKind::Unknown;
  std::optional<std::string> provider_name;
  std::optional<std::string> provider_id;
  SignIn sign_in;
  std::vector<ServerSetting> imap;  // the preferred one first
  std::vector<ServerSetting> smtp;
  DiscoverySource source = DiscoverySource::Guess;
  std::optional<DiscoverySource> smtp_source;  // none: as `source`
  bool complete = false;                       // discovery's final answer
  std::optional<Kept> reason;                  // "offline", "timeout", ...
  static constexpr orvel_core::json::FieldOpts json_fields[] = {
      {"provider_id", {}, orvel_core::json::Presence::Defaulted},
      {"smtp_source", {}, orvel_core::json::Presence::Defaulted, orvel_core::json::Omit::WhenNone},
      {"reason", {}, orvel_core::json::Presence::Defaulted}};
  bool operator==(const Discovery&) const = default;
};
ORVEL_RECORD(Discovery, address, provider, provider_name, provider_id, sign_in, imap, smtp, source,
             smtp_source, complete, reason)

// What a check found wrong with a Google OAuth client.
struct ClientProblem {
#define ORVEL_PROBLEM_UNIT(Name)                   \
  struct Name {                                    \
    static constexpr std::string_view tag = #Name; \
    bool operator==(const Name&) const = default;  \
  };
  ORVEL_PROBLEM_UNIT(MalformedId)
  // The client file describes another type of client than an installed one.
  struct WrongType {
    static constexpr std::string_view tag = "WrongType";
    std::string found;
    bool operator==(const WrongType&) const = default;
  };
  ORVEL_PROBLEM_UNIT(RedirectNotAllowed)
  ORVEL_PROBLEM_UNIT(NotFound)
  ORVEL_PROBLEM_UNIT(Deleted)
  ORVEL_PROBLEM_UNIT(Disabled)
  ORVEL_PROBLEM_UNIT(WrongSecret)
#undef ORVEL_PROBLEM_UNIT

  using Variant =
      std::variant<MalformedId, WrongType, RedirectNotAllowed, NotFound, Deleted, Disabled, WrongSecret>;
  Variant v;

  ClientProblem() = default;
  template <class A>
  requires std::is_constructible_v<Variant, A&&> ClientProblem(A&& a) : v(std::forward<A>(a)) {}
  bool operator==(const ClientProblem&) const = default;
};
ORVEL_RECORD(ClientProblem::WrongType, found)
ORVEL_SUM(ClientProblem)

// Answers per HTTP status (0: requests without an answer), in ascending
// status order. In JSON a list of [status, count] pairs, not an object; on
// read the pairs may come in any order and the last pair of a status wins.
struct StatusCounts {
  std::map<uint16_t, uint32_t> counts;
  bool operator==(const StatusCounts&) const = default;
};

template <class Src>
bool json_read(Src& s, StatusCounts& out);
template <class W>
void json_write(W& w, const StatusCounts& c);
// {200: 57, 429: 3}
void json_debug(std::string& out, const StatusCounts& c);

// The first answer of a probe that signalled a limit.
struct ProbeLimit {
  double at_seconds = 0;
  uint16_t status = 0;
  std::string reason;
  uint32_t step_rate = 0;  // quota units per second of the step in progress
  uint32_t units_last_minute = 0;
  uint32_t units_last_second = 0;
  bool operator==(const ProbeLimit&) const = default;
};
ORVEL_RECORD(ProbeLimit, at_seconds, status, reason, step_rate, units_last_minute, units_last_second)

struct ProbeReport {
  uint32_t requests = 0;
  uint64_t units = 0;
  double seconds = 0;
  StatusCounts statuses;
  std::optional<ProbeLimit> limited;
  bool operator==(const ProbeReport&) const = default;
};
ORVEL_RECORD(ProbeReport, requests, units, seconds, statuses, limited)

}  // namespace orvel_api::provider

#include "orvel_core/json/json.hpp"

namespace orvel_api::provider {

template <class Src>
bool json_read(Src& s, StatusCounts& out) {
  using orvel_core::json::Peek;
  std::vector<std::pair<uint16_t, uint32_t>> pairs;
  Peek pk = s.peek();
  if (pk != Peek::Array) {
    if (pk == Peek::Eof) return s.eof_value();
    return s.invalid_type("a sequence");
  }
  if (!orvel_core::json::read(s, pairs)) return false;
  // std::map::insert_or_assign in input order: the last pair of a status wins.
  out.counts.clear();
  for (const auto& [status, count] : pairs) out.counts.insert_or_assign(status, count);
  return true;
}

template <class W>
void json_write(W& w, const StatusCounts& c) {
  w.begin_array();
  for (const auto& [status, count] : c.counts) {
    w.begin_array();
    w.u64(status);
    w.u64(count);
    w.end_array();
  }
  w.end_array();
}

}  // namespace orvel_api::provider
