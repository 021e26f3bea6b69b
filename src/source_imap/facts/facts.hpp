#pragma once

// The provider facts probe: a diagnostic walk through an account's IMAP
// server (capabilities, LIST with SPECIAL-USE, APPENDLIMIT, SELECT INBOX,
// UID MOVE, UID EXPUNGE, UNSELECT, LOGOUT), then a sign-in with a wrong
// secret of its own making on IMAP and SMTP to see how each words a
// refusal. It never fails: every outcome is one keyed entry of the report.
// Every value is masked for addresses, and no entry holds the secret.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "orvel_core/secret.hpp"
#include "source_imap/config.hpp"
#include "source_imap/facts/conn.hpp"

namespace source_imap::facts {

// The secret for one server, or why none could be had.
struct ProbeSecret {
  struct Missing {
    std::string reason;
  };
  std::variant<orvel_core::SecretText, Missing> value;

  static ProbeSecret of(orvel_core::SecretText secret) { return {std::move(secret)}; }
  static ProbeSecret missing(std::string reason) { return {Missing{std::move(reason)}}; }
};

struct SmtpTarget {
  std::string host;
  std::string user;
  std::uint16_t port = 0;
  bool starttls = false;
  ProbeSecret secret;
  std::optional<boost::asio::ip::address> pinned;
};

using Report = std::vector<std::pair<std::string, std::string>>;

// `own_domain`: the domain of the account's own address, empty when it has
// none. `limits` are the product's unless a test shortens them.
// The inputs are taken by value: the task may outlive the caller's frame.
boost::asio::awaitable<Report> provider_facts(Config config, ProbeSecret secret,
                                              std::optional<SmtpTarget> smtp,
                                              std::string own_domain, Limits limits = {});

// Every mail address in `text` becomes "*@" and `domain` when it is at that
// domain (any letter case), else "<address>".
std::string redact(std::string_view text, std::string_view domain);

// The text the probe signs in with for a wrong OAuth sign-in: no access
// token of any provider looks like it.
inline constexpr std::string_view kInvalidToken = "!orvel-probe: not a token!";

}  // namespace source_imap::facts
