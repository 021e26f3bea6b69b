#include "orvel_api/command/command.hpp"
#include "orvel_api/command/variant_members.hpp"

// The command's special members, each one switch over the kinds
// (variant_members.hpp says why not the variant's own). Together in one file
// they compile in about half the time they take apart: the payloads'
// destructors and shared helpers are generated once.

namespace orvel_api::command {

ORVEL_VARIANT_MEMBERS(Command)

}  // namespace orvel_api::command
