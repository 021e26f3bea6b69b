#pragma once

// An IMAP account's outgoing server as the store keeps it: one row of
// smtp_settings per account. Plain values.

#include <cstdint>
#include <optional>
#include <string>

namespace orvel_store::submission {

struct SmtpSettings {
  std::string host;
  std::uint16_t port = 0;
  bool starttls = false;  // plain first, upgraded; false: TLS from the first byte
  std::string username;
  // The secret's handle in the credential store; none: the IMAP password.
  std::optional<std::string> credential;
  std::string sent;  // the Sent collection's id, empty when none
  // 0 not learned yet, 1 the program appends sent copies, 2 the server files them.
  std::uint8_t append_copy = 0;
  bool operator==(const SmtpSettings&) const = default;
};

}  // namespace orvel_store::submission
