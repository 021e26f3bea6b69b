#pragma once

// Colour themes a person adds to the desktop application: one JSON file per
// theme (comments allowed) in the themes folder, named <id>.json. Every
// function is pure; every failure is a message for people, passed on unchanged.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "orvel_core/json/describe.hpp"
#include "orvel_core/result.hpp"
#include "orvel_core/settings.hpp"

namespace orvel_core::themes {

inline constexpr std::size_t kMaxFileBytes = 65536;
inline constexpr std::size_t kMaxNameChars = 40;
inline constexpr std::size_t kMaxIdBytes = 48;

// A theme file as written. Members of other names are refused.
struct Raw {
  std::string name;
  std::optional<std::string> extends;  // none: morvane
  std::optional<std::string> accent;   // none: blue
  std::map<std::string, std::string> light;
  std::map<std::string, std::string> dark;
  std::optional<std::string> schema;  // "$schema", for editors; ignored

  static constexpr bool json_deny_unknown = true;
  static constexpr json::FieldOpts json_fields[] = {
      {"extends", {}, json::Presence::Defaulted},       {"accent", {}, json::Presence::Defaulted},
      {"light", {}, json::Presence::Defaulted},         {"dark", {}, json::Presence::Defaulted},
      {"schema", "$schema", json::Presence::Defaulted},
  };
  bool operator==(const Raw&) const = default;
};
ORVEL_RECORD(Raw, name, extends, accent, light, dark, schema)

// The colour tokens a theme may set, in the order of a theme's maps.
enum class Token : uint8_t {
  Page,
  Sidebar,
  Raised,
  Text,
  Body,
  Muted,
  Faint,
  Accent,
  Rule,
  Edge,
  Hover,
  Selected,
  ListCursor,
  Cursor,
  Selection,
  Pressed,
  Chip,
  Tray,
  Avatar,
  AvatarText,
  TurnTint,
  Track,
  Chosen,
  ChosenEdge,
  Primary,
  OnPrimary,
  PrimaryEdge,
};
inline constexpr std::size_t kTokenCount = 27;

// "page", "sidebar", ..., "primary_edge"; empty for a value outside the enumeration.
std::string_view name(Token token) noexcept;
// The token of exactly that name.
std::optional<Token> token_named(std::string_view name) noexcept;

// One colour.
struct Colour {
  // Each channel from 0 to 1.
  struct Srgb {
    float red;
    float green;
    float blue;
    float alpha;
    bool operator==(const Srgb&) const = default;
  };
  // Lightness 0 to 1, chroma 0 to 0.5, hue in degrees from 0 up to 360, alpha 0 to 1.
  struct Oklch {
    float lightness;
    float chroma;
    float hue;
    float alpha;
    bool operator==(const Oklch&) const = default;
  };
  using Variant = std::variant<Srgb, Oklch>;
  Variant v;

  Colour() = default;
  template <class A>
  requires std::is_constructible_v<Variant, A&&> Colour(A&& a) : v(std::forward<A>(a)) {}
  bool operator==(const Colour&) const = default;
};

// A theme that passed check.
struct ThemeFile {
  std::string name;               // trimmed
  std::map<Token, Colour> light;  // only the tokens the file gives
  std::map<Token, Colour> dark;
  settings::Theme extends = settings::Theme::Morvane;
  settings::Accent accent = settings::Accent::Blue;
  bool operator==(const ThemeFile&) const = default;
};

// The checked theme of a file's whole text (UTF-8), or why it is refused.
Result<ThemeFile, std::string> read(std::string_view text);

// The checked theme of a record read from a file or a JSON value; the first
// problem found is the answer.
Result<ThemeFile, std::string> check(const Raw& raw);

// The text without its // and /* */ comments. Every line break inside a
// comment stays, so line numbers do not change.
std::string strip_comments(std::string_view text);

// #rgb, #rgba, #rrggbb, #rrggbbaa, transparent or oklch(L C H [/ A]).
std::optional<Colour> parse_colour(std::string_view text);

// Whether a text may be the id and file name of a theme a person adds: 1 to 48
// bytes of a-z, 0-9 and '-', not beginning with '-', and no built-in theme's id.
// Such an id holds no path separator and no dot, so it cannot leave the folder.
bool valid_id(std::string_view id);

// The themes folder beside the file at `path`.
std::filesystem::path folder(const std::filesystem::path& path);

// `themes_folder`/<id>.json, only for a valid id.
std::optional<std::filesystem::path> file_path(const std::filesystem::path& themes_folder,
                                               std::string_view id);

}  // namespace orvel_core::themes
