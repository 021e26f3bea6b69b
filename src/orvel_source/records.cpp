#include "orvel_source/records.hpp"

#include <cstddef>

namespace orvel_source {

std::string_view role_word(CollectionRole role) noexcept {
  const auto& words = orvel_core::json::enum_texts<CollectionRole>;
  const auto i = static_cast<std::size_t>(role);
  return i < words.size() ? words[i] : std::string_view();
}

Support Discovery::support(Capability capability) const noexcept {
  for (const auto& [c, supported] : capabilities)
    if (c == capability) return supported ? Support::Supported : Support::Unsupported;
  return Support::Unknown;
}

}  // namespace orvel_source
