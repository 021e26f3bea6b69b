#include "orvel_source/signals.hpp"

#include <array>
#include <string>

#include "orvel_text/ascii.hpp"
#include "orvel_text/space.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_source {
namespace {

constexpr std::string_view kMixed = "multipart/mixed";

bool is_mixed(std::string_view lowered) { return lowered.starts_with(kMixed); }

std::string lowered(std::string_view text) {
  return orvel_text::ascii_lower(orvel_text::trim_white_space(text));
}

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '=' || c == '.';
}

// Long enough and plain enough to be a generated per-message token.
bool is_token_text(std::string_view text) {
  if (text.size() < 16) return false;
  for (char c : text) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

bool token_address(std::string_view token) {
  const auto at = token.rfind('@');
  if (at == std::string_view::npos) return false;
  const std::string_view local = token.substr(0, at);
  const std::string_view domain = token.substr(at + 1);
  if (domain.size() >= 6 && (domain.starts_with("reply.") || domain.starts_with("reply-"))) {
    return true;
  }
  if (local.size() >= 6 && local.starts_with("reply") &&
      (local[5] == '+' || local[5] == '-' || local[5] == '.') && is_token_text(local.substr(6))) {
    return true;
  }
  const auto plus = local.find('+');
  return plus != std::string_view::npos && local.starts_with("reply") &&
         is_token_text(local.substr(plus + 1));
}

bool is_token_cut(char c) { return c == ' ' || c == '"' || c == ',' || c == '<' || c == '>'; }

}  // namespace

Signals Signals::start(std::optional<std::string_view> content_type) {
  Signals s;
  if (content_type) s.mixed = is_mixed(lowered(*content_type));
  return s;
}

void Signals::take(std::string_view name, std::string_view value, bool content_type_given) {
  using orvel_text::ascii_iequals;
  name = orvel_text::trim_white_space(name);
  // Lower-cased once, and only for the names that look at their value.
  const auto value_of = [&] { return lowered(value); };
  if (ascii_iequals(name, "list-id")) {
    list = !orvel_text::trim_white_space(value).empty();
  } else if (ascii_iequals(name, "list-unsubscribe")) {
    unsubscribe = unsubscribe || !orvel_text::trim_white_space(value).empty();
  } else if (ascii_iequals(name, "precedence")) {
    const std::string v = value_of();
    bulk = bulk || v == "bulk" || v == "list" || v == "junk";
  } else if (ascii_iequals(name, "auto-submitted")) {
    const std::string v = value_of();
    automatic = automatic || (!v.empty() && !v.starts_with("no"));
  } else if (ascii_iequals(name, "x-auto-response-suppress")) {
    automatic = automatic || !orvel_text::trim_white_space(value).empty();
  } else if (ascii_iequals(name, "feedback-id")) {
    feedback = feedback || !orvel_text::trim_white_space(value).empty();
  } else if (ascii_iequals(name, "reply-to")) {
    reply_token = reply_token || orvel_source::reply_token(value_of());
  } else if (ascii_iequals(name, "content-type")) {
    if (!content_type_given) mixed = mixed || is_mixed(value_of());
  }
}

uint8_t Signals::bits() const noexcept {
  const std::array<bool, 8> flags = {known,    list,      unsubscribe, bulk,
                                     automatic, feedback, reply_token, mixed};
  uint8_t out = 0;
  for (std::size_t i = 0; i < flags.size(); ++i) {
    if (flags[i]) out = static_cast<uint8_t>(out | (1u << i));
  }
  return out;
}

bool reply_token(std::string_view value) noexcept {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= value.size(); ++i) {
    if (i < value.size() && !is_token_cut(value[i])) continue;
    if (token_address(value.substr(start, i - start))) return true;
    start = i + 1;
  }
  return false;
}

}  // namespace orvel_source
