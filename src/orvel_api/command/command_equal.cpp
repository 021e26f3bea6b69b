#include "orvel_api/command/command.hpp"

// One of the command's special members per file: each instantiates the
// operation for all 169 payloads, and apart they compile in parallel within
// a bounded amount of memory.

namespace orvel_api::command {

bool Command::operator==(const Command& o) const { return v == o.v; }

}  // namespace orvel_api::command
