#include "orvel_source/intern.hpp"

#include <utility>

namespace orvel_source {
namespace {

// Never destroyed: interned texts live until the process ends.
orvel_domain::statics::KeptSet& seen() {
  static auto* set = new orvel_domain::statics::KeptSet(kInternLimit, kTooManyPlaces);
  return *set;
}

}  // namespace

Kept intern(std::string text) {
  return seen().keep(std::move(text));
}

std::size_t intern_count() {
  return seen().size();
}

}  // namespace orvel_source
