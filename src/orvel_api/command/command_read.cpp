// The readers of the command set. This is the one translation unit that
// instantiates reading of all 169 kinds; everything else reaches it through
// the hooks declared in command.hpp.

#include "orvel_api/command/command.hpp"
#include "orvel_core/json/json.hpp"

namespace orvel_api::command {

namespace {

namespace cj = orvel_core::json;

template <class Src>
bool read_command(Src& s, Command& out) {
  if (cj::detail::read_external(s, out)) return true;
  // A refused payload leaves nothing behind (secret fields included).
  out = Command{};
  return false;
}

}  // namespace

bool json_read(cj::TextSource& s, Command& out) { return read_command(s, out); }
bool json_read(cj::ValueSource& s, Command& out) { return read_command(s, out); }

// Text comes from clients as bytes do: both are checked for UTF-8 alike.
ReadResult read_text(std::string_view text) { return cj::from_bytes<Command>(text); }

ReadResult read_bytes(std::span<const std::byte> bytes) { return cj::from_bytes<Command>(bytes); }

ReadResult read_value(const cj::Value& value) { return cj::from_value<Command>(value); }

}  // namespace orvel_api::command
