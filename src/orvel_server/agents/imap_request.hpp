#pragma once

// What an agent gives to add an IMAP account: the account's name and
// sign-in, and whichever server settings it knows. The settings it leaves
// out are completed from the engine's provider discovery for the account's
// mail address; the finished settings become the engine's account input.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvel_api/accounts_input.hpp"
#include "orvel_api/provider.hpp"
#include "orvel_core/json/describe.hpp"
#include "orvel_core/json/value.hpp"
#include "orvel_core/result.hpp"
#include "orvel_core/secret.hpp"

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace orvel_server::http {
struct Served;
}

namespace orvel_server::agents::account_controls {

struct ImapRequest {
  std::string name;
  std::string user;
  orvel_core::SecretText password;  // wiped when the request ends
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::optional<orvel_api::provider::Tls> tls;
  std::optional<orvel_api::accounts::MailIdentity> identity;
  std::optional<orvel_api::accounts::SmtpServer> smtp;
  bool receive_only = false;
  static constexpr orvel_core::json::FieldOpts json_fields[] = {
      {"receive_only", {}, orvel_core::json::Presence::Defaulted}};

  // The request of a tool's arguments; none when they are not one.
  static std::optional<ImapRequest> read(const orvel_core::json::Value& arguments);

  // The mail address discovery is asked for: the sign-in name when it is
  // one, else the identity's address when that is one; none otherwise.
  std::optional<std::string_view> address() const;

  // Whether the request names every setting, so no discovery is needed.
  bool complete() const;

  // The engine's account input and the summary of the settings used, from
  // the request completed by the discovery; a refusal text when the incoming
  // settings cannot be completed.
  struct Resolved {
    orvel_api::accounts::AccountInput input;
    orvel_core::json::Value summary;
  };
  static orvel_core::Result<Resolved, std::string> resolve(ImapRequest request,
                                                          std::optional<orvel_api::provider::Discovery> discovery);
};
ORVEL_RECORD(ImapRequest, name, user, password, host, port, tls, identity, smtp, receive_only)

// A text without white space, with a first "@" that is not its first
// character, followed by a domain of letters, digits, "-" and "." holding a ".".
bool mail_address(std::string_view text);

// Adds the IMAP account the arguments describe: discovery when settings are
// missing, then the engine's Add; the summary of the settings used, or a
// refusal.
boost::asio::awaitable<orvel_core::json::Value> add_imap_account(std::shared_ptr<const http::Served> served,
                                                                 orvel_core::json::Value arguments);

}  // namespace orvel_server::agents::account_controls
