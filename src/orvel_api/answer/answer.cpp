#include "orvel_api/answer/answer.hpp"
#include "orvel_api/command/variant_members.hpp"

// The answer's special members, each one switch over the alternatives
// (variant_members.hpp says why not the variant's own).

namespace orvel_api::answer {

ORVEL_VARIANT_MEMBERS(Answer)

}  // namespace orvel_api::answer
