#include "orvel_api/command/command.hpp"

// One of the command's special members per file: each instantiates the
// operation for all 169 payloads, and apart they compile in parallel within
// a bounded amount of memory.

namespace orvel_api::command {

Command::Command(Command&&) noexcept = default;
Command& Command::operator=(Command&&) noexcept = default;
Command::~Command() = default;

}  // namespace orvel_api::command
