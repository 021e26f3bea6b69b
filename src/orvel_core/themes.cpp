#include "orvel_core/themes.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <vector>

#include "orvel_core/json/json.hpp"
#include "orvel_text/ascii.hpp"
#include "orvel_text/control.hpp"
#include "orvel_text/space.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_core::themes {

namespace {

constexpr std::array<std::string_view, kTokenCount> kTokenNames = {
    "page",      "sidebar", "raised",      "text",    "body",       "muted",       "faint",
    "accent",    "rule",    "edge",        "hover",   "selected",   "list_cursor", "cursor",
    "selection", "pressed", "chip",        "tray",    "avatar",     "avatar_text", "turn_tint",
    "track",     "chosen",  "chosen_edge", "primary", "on_primary", "primary_edge"};

// ---- the little Unicode the checks need ----

using orvel_text::ascii_iequals;
using orvel_text::decode;
using orvel_text::is_control;
using orvel_text::is_white_space;

std::string_view trim(std::string_view s) {
  return orvel_text::trim_white_space(s);
}

// ---- numbers ----

// A decimal number in the standard float syntax: an optional sign, digits with
// an optional fraction and exponent, or inf, infinity or nan. Values too large
// for a float become infinite and values too small become zero, as a float
// parser that rounds does.
std::optional<float> decimal(std::string_view t) {
  std::size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  const std::string_view body = t.substr(i);
  constexpr float kInf = std::numeric_limits<float>::infinity();
  if (ascii_iequals(body, "inf") || ascii_iequals(body, "infinity")) return negative ? -kInf : kInf;
  if (ascii_iequals(body, "nan")) return std::numeric_limits<float>::quiet_NaN();

  // The decimal exponent of the first significant digit, for numbers out of range.
  long long lead = 0;
  bool significant = false;
  std::size_t digits = 0;
  std::size_t p = i;
  for (; p < t.size() && t[p] >= '0' && t[p] <= '9'; ++p, ++digits) {
    if (significant)
      ++lead;
    else if (t[p] != '0')
      significant = true;
  }
  if (p < t.size() && t[p] == '.') {
    ++p;
    for (; p < t.size() && t[p] >= '0' && t[p] <= '9'; ++p, ++digits) {
      if (significant) continue;
      --lead;
      if (t[p] != '0') significant = true;
    }
  }
  if (digits == 0) return std::nullopt;
  if (p < t.size() && (t[p] == 'e' || t[p] == 'E')) {
    ++p;
    bool exp_negative = false;
    if (p < t.size() && (t[p] == '+' || t[p] == '-')) exp_negative = t[p++] == '-';
    long long exp = 0;
    const std::size_t exp_start = p;
    for (; p < t.size() && t[p] >= '0' && t[p] <= '9'; ++p)
      if (exp < 100000) exp = exp * 10 + (t[p] - '0');
    if (p == exp_start) return std::nullopt;
    lead += exp_negative ? -exp : exp;
  }
  if (p != t.size()) return std::nullopt;

  // from_chars takes no leading '+'.
  const std::string_view number = t[0] == '+' ? t.substr(1) : t;
  float out = 0;
  const auto r = std::from_chars(number.data(), number.data() + number.size(), out,
                                 std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    const float magnitude = lead < 0 ? 0.0f : kInf;
    return negative ? -magnitude : magnitude;
  }
  if (r.ec != std::errc() || r.ptr != number.data() + number.size()) return std::nullopt;
  return out;
}

bool strip_suffix(std::string_view& s, std::string_view suffix) {
  if (s.size() < suffix.size() || s.substr(s.size() - suffix.size()) != suffix) return false;
  s.remove_suffix(suffix.size());
  return true;
}

// A number, or a number followed by '%' that stands for number / 100 × scale.
std::optional<float> number_or_percent(std::string_view t, float scale) {
  const bool percent = strip_suffix(t, "%");
  auto v = decimal(t);
  if (!v) return std::nullopt;
  return percent ? *v / 100.0f * scale : *v;
}

std::optional<float> in_range(std::optional<float> v, float max) {
  if (!v || !std::isfinite(*v) || *v < 0.0f || *v > max) return std::nullopt;
  return v;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Colour> hex_colour(std::string_view digits) {
  for (char c : digits)
    if (hex_digit(c) < 0) return std::nullopt;
  std::array<float, 4> ch = {0, 0, 0, 1};
  switch (digits.size()) {
    case 3:
    case 4:
      for (std::size_t i = 0; i < digits.size(); ++i)
        ch[i] = static_cast<float>(hex_digit(digits[i]) * 17) / 255.0f;
      break;
    case 6:
    case 8:
      for (std::size_t i = 0; i < digits.size() / 2; ++i)
        ch[i] = static_cast<float>(hex_digit(digits[2 * i]) * 16 + hex_digit(digits[2 * i + 1])) /
                255.0f;
      break;
    default:
      return std::nullopt;
  }
  return Colour::Srgb{ch[0], ch[1], ch[2], ch[3]};
}

std::optional<Colour> oklch_colour(std::string_view trimmed) {
  std::string text(trimmed);
  orvel_text::ascii_lower_in_place(text);
  constexpr std::string_view kOpen = "oklch(";
  if (text.size() <= kOpen.size() || text.compare(0, kOpen.size(), kOpen) != 0 ||
      text.back() != ')')
    return std::nullopt;
  std::string_view inner =
      std::string_view(text).substr(kOpen.size(), text.size() - kOpen.size() - 1);

  std::optional<std::string_view> alpha_text;
  if (const auto slash = inner.find('/'); slash != std::string_view::npos) {
    alpha_text = trim(inner.substr(slash + 1));
    inner = inner.substr(0, slash);
  }

  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i < inner.size();) {
    const auto [c, len] = decode(inner, i);
    if (c == ',' || is_white_space(c)) {
      if (i > start) parts.push_back(inner.substr(start, i - start));
      start = i + len;
    }
    i += len;
  }
  if (start < inner.size()) parts.push_back(inner.substr(start));
  if (parts.size() != 3) return std::nullopt;

  const auto lightness = in_range(number_or_percent(parts[0], 1.0f), 1.0f);
  const auto chroma = in_range(number_or_percent(parts[1], 0.4f), 0.5f);
  std::string_view hue_text = parts[2];
  strip_suffix(hue_text, "deg");
  auto hue = decimal(hue_text);
  if (!lightness || !chroma || !hue || !std::isfinite(*hue)) return std::nullopt;
  float h = std::fmod(*hue, 360.0f);
  if (h < 0.0f) h += 360.0f;
  // A tiny negative remainder plus 360 rounds to 360 in a float; that hue is 0.
  if (h >= 360.0f) h = 0.0f;

  float alpha = 1.0f;
  if (alpha_text) {
    if (alpha_text->empty()) return std::nullopt;
    const auto a = in_range(number_or_percent(*alpha_text, 1.0f), 1.0f);
    if (!a) return std::nullopt;
    alpha = *a;
  }
  return Colour::Oklch{*lightness, *chroma, h, alpha};
}

// ---- check ----

std::string in_quotes(std::string_view s) {
  std::string out = "\"";
  out += s;
  out += '"';
  return out;
}

// Fills `out` from one of the colour maps; a message on the first problem.
std::optional<std::string> check_section(std::string_view section,
                                         const std::map<std::string, std::string>& entries,
                                         std::map<Token, Colour>& out) {
  for (const auto& [key, value] : entries) {
    const auto token = token_named(trim(key));
    if (!token)
      return in_quotes(section) + ": " + in_quotes(key) +
             " isn't a token (docs/themes.md lists them).";
    auto colour = parse_colour(value);
    if (!colour) {
      std::string m = "\"";
      m += section;
      m += '.';
      m += key;
      m += "\": " + in_quotes(value) + " isn't a colour (use #rrggbb, #rrggbbaa or oklch(L C H)).";
      return m;
    }
    out.insert_or_assign(*token, std::move(*colour));
  }
  return std::nullopt;
}

}  // namespace

std::string_view name(Token token) noexcept {
  const auto i = static_cast<std::size_t>(token);
  return i < kTokenNames.size() ? kTokenNames[i] : std::string_view();
}

std::optional<Token> token_named(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kTokenNames.size(); ++i)
    if (kTokenNames[i] == name) return static_cast<Token>(i);
  return std::nullopt;
}

std::string strip_comments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const std::size_t n = text.size();
  bool in_string = false;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < n)
        out += text[++i];
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '/' && i + 1 < n && text[i + 1] == '/') {
      const std::size_t eol = text.find('\n', i + 2);
      if (eol == std::string_view::npos) break;
      out += '\n';
      i = eol;
      continue;
    }
    if (c == '/' && i + 1 < n && text[i + 1] == '*') {
      const std::size_t close = text.find("*/", i + 2);
      const std::size_t end = close == std::string_view::npos ? n : close;
      for (std::size_t k = i + 2; k < end; ++k)
        if (text[k] == '\n') out += '\n';
      if (close == std::string_view::npos) break;
      i = close + 1;
      continue;
    }
    if (c == '"') in_string = true;
    out += c;
  }
  return out;
}

std::optional<Colour> parse_colour(std::string_view text) {
  const std::string_view t = trim(text);
  if (t.empty()) return std::nullopt;
  if (ascii_iequals(t, "transparent")) return Colour::Srgb{0, 0, 0, 0};
  if (t.front() == '#') return hex_colour(t.substr(1));
  return oklch_colour(t);
}

Result<ThemeFile, std::string> check(const Raw& raw) {
  ThemeFile theme;

  const std::string_view name = trim(raw.name);
  if (name.empty()) return Err(std::string("\"name\" is empty."));
  std::size_t chars = 0;
  bool control = false;
  for (std::size_t i = 0; i < name.size(); ++chars) {
    const auto [c, len] = decode(name, i);
    control = control || is_control(c);
    i += len;
  }
  if (chars > kMaxNameChars || control)
    return Err(std::string("\"name\" must be one line of at most 40 characters."));
  theme.name = std::string(name);

  if (raw.extends) {
    const std::string_view id = trim(*raw.extends);
    if (id == "slate")
      theme.extends = settings::Theme::Slate;
    else if (id == "morvane")
      theme.extends = settings::Theme::Morvane;
    else
      return Err("\"extends\": " + in_quotes(id) + " isn't a built-in theme (morvane, slate).");
  }

  if (raw.accent) {
    const std::string_view given = trim(*raw.accent);
    bool found = false;
    for (settings::Accent a : settings::kAccents) {
      if (ascii_iequals(given, settings::name(a))) {
        theme.accent = a;
        found = true;
        break;
      }
    }
    if (!found) {
      std::string list;
      for (settings::Accent a : settings::kAccents) {
        if (!list.empty()) list += ", ";
        list += settings::name(a);
      }
      return Err("\"accent\": " + in_quotes(given) + " isn't an accent (" + list + ").");
    }
  }

  if (auto problem = check_section("light", raw.light, theme.light))
    return Err(std::move(*problem));
  if (auto problem = check_section("dark", raw.dark, theme.dark)) return Err(std::move(*problem));
  return theme;
}

Result<ThemeFile, std::string> read(std::string_view text) {
  if (text.size() > kMaxFileBytes) return Err(std::string("larger than 64 KB."));
  auto raw = json::from_text<Raw>(strip_comments(text));
  if (!raw) return Err(raw.error().text());
  return check(*raw);
}

bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdBytes || id.front() == '-') return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return !settings::Theme::from_id(id);
}

std::filesystem::path folder(const std::filesystem::path& path) {
  return path.parent_path() / "themes";
}

std::optional<std::filesystem::path> file_path(const std::filesystem::path& themes_folder,
                                               std::string_view id) {
  if (!valid_id(id)) return std::nullopt;
  std::string file(id);
  file += ".json";
  return themes_folder / file;
}

}  // namespace orvel_core::themes
