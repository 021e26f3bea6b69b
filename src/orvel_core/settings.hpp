#pragma once

// Values of the desktop application's settings: what the badge counts, the
// accent colour and the built-in themes.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "orvel_core/json/describe.hpp"

namespace orvel_core::settings {

// What the application's badge counts. JSON: "important", "all_unread", "off".
enum class Badge : uint8_t { Important, AllUnread, Off };
BOOST_DESCRIBE_ENUM(Badge, Important, AllUnread, Off)

// The accent colour. JSON: its lower-case name. Theme files name accents as
// text, so nothing reads an accent from JSON.
enum class Accent : uint8_t { Indigo, Blue, Teal, Green, Amber, Vermilion, Rose, Violet, Ink };
BOOST_DESCRIBE_ENUM(Accent, Indigo, Blue, Teal, Green, Amber, Vermilion, Rose, Violet, Ink)

// The nine accents in order.
inline constexpr std::array<Accent, 9> kAccents = {
    Accent::Indigo,    Accent::Blue, Accent::Teal,   Accent::Green, Accent::Amber,
    Accent::Vermilion, Accent::Rose, Accent::Violet, Accent::Ink};

// "indigo", "blue", ...: the accent's JSON text.
std::string_view name(Accent accent) noexcept;

// A built-in theme. Usable like an enumeration (Theme::Slate, switch, ==).
class Theme {
 public:
  enum Value : uint8_t { Slate, Morvane };

  constexpr Theme() noexcept = default;
  constexpr Theme(Value v) noexcept : v_(v) {}
  constexpr operator Value() const noexcept { return v_; }

  // Exactly "slate" or "morvane"; case matters and nothing is trimmed.
  static std::optional<Theme> from_id(std::string_view id) noexcept;

  // "slate" or "morvane".
  std::string_view id() const noexcept;

 private:
  Value v_ = Slate;
};

}  // namespace orvel_core::settings

template <>
inline constexpr std::array<std::string_view, 3>
    orvel_core::json::enum_texts<orvel_core::settings::Badge> = {"important", "all_unread", "off"};
template <>
inline constexpr std::array<std::string_view, 9>
    orvel_core::json::enum_texts<orvel_core::settings::Accent> = {
        "indigo", "blue", "teal", "green", "amber", "vermilion", "rose", "violet", "ink"};
