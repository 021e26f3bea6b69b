#include "orvel_core/settings.hpp"

#include <cstddef>

namespace orvel_core::settings {

std::string_view name(Accent accent) noexcept {
  const auto i = static_cast<std::size_t>(accent);
  return i < json::enum_texts<Accent>.size() ? json::enum_texts<Accent>[i] : std::string_view();
}

std::optional<Theme> Theme::from_id(std::string_view id) noexcept {
  if (id == "slate") return Theme::Slate;
  if (id == "morvane") return Theme::Morvane;
  return std::nullopt;
}

std::string_view Theme::id() const noexcept {
  return v_ == Morvane ? "morvane" : "slate";
}

}  // namespace orvel_core::settings
