#include "orvel_api/answer/answer.hpp"
#include "orvel_api/command/variant_members.hpp"

// The answer's special members, each one switch over the alternatives
// (variant_members.hpp says why not the variant's own).

namespace orvel_api::answer {

ORVEL_VARIANT_MEMBERS(Answer)

std::string_view tag_of(const Answer& a) {
  return variant_members::with_index(
      a.v, [](auto I) -> std::string_view { return std::variant_alternative_t<I, Answer::Variant>::tag; });
}

}  // namespace orvel_api::answer
