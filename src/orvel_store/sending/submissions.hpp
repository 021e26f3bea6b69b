#pragma once

// What holding a frozen draft stores besides the draft itself.

#include <cstdint>
#include <optional>
#include <string>

namespace orvel_store::submissions {

struct Hold {
  std::int64_t due_ms = 0;  // when the undo hold ends
  std::string mid;          // the Message-ID it goes out with, unique
  std::string raw;          // the frozen message, byte for byte as it goes out
  std::string envelope;     // the recipients' addresses as a JSON array
  std::string sender;
  std::string name;
  std::optional<std::string> check_to;  // the receiving account of a send check
  bool reply = false;
};

// One accepted check message.
struct CheckSent {
  std::int64_t id = 0;
  std::string account;
  std::string mid;                          // recorded with the submission
  std::optional<std::string> remote_entry;  // the server's copy recorded when accepted
  std::string subject;                      // of the frozen draft; empty for none
};

}  // namespace orvel_store::submissions
