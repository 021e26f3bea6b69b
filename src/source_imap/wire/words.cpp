#include "orvel_source/reasons.hpp"
#include "source_imap/wire/words.hpp"

#include <array>
#include <string>

#include "orvel_text/ascii.hpp"

namespace source_imap::wire {

namespace {

template <std::size_t N>
bool code_says(const std::optional<Code>& code, const std::array<std::string_view, N>& words) {
  if (!code || code->known || code->text.empty()) return false;
  const std::string_view text = code->text;
  const std::string_view first = text.substr(0, text.find(' '));
  for (std::string_view w : words) {
    if (orvel_text::ascii_iequals(first, w)) return true;
  }
  return false;
}

template <std::size_t N>
bool text_says(const std::string& lowered, const std::array<std::string_view, N>& phrases) {
  for (std::string_view p : phrases) {
    if (lowered.find(p) != std::string::npos) return true;
  }
  return false;
}

orvel_source::SourceError provider(orvel_source::FailureKind kind, orvel_source::Kept reason) {
  return orvel_source::SourceError::Provider{orvel_source::client_failure(kind, reason)};
}

}  // namespace

bool throttle(const std::optional<Code>& code, std::string_view text) {
  static constexpr std::array<std::string_view, 2> words = {"LIMIT", "THROTTLED"};
  static constexpr std::array<std::string_view, 6> phrases = {
      "too many connections", "too many simultaneous connections", "maximum number of connections",
      "connection limit",     "rate limit",                        "throttl"};
  if (code_says(code, words)) return true;
  const std::string lowered = orvel_text::ascii_lower(text);
  if (text_says(lowered, phrases)) return true;
  return lowered.find("exceeded") != std::string::npos &&
         (lowered.find("connection") != std::string::npos || lowered.find("limit") != std::string::npos);
}

bool unavailable(const std::optional<Code>& code, std::string_view text) {
  static constexpr std::array<std::string_view, 4> words = {"UNAVAILABLE", "TEMPORARY", "SERVERBUG", "INUSE"};
  static constexpr std::array<std::string_view, 7> phrases = {
      "temporarily unavailable", "server unavailable", "service unavailable", "try again later",
      "server busy",             "system error",       "internal server error"};
  if (code_says(code, words)) return true;
  return text_says(orvel_text::ascii_lower(text), phrases);
}

orvel_source::SourceError rate_limited() { return provider(orvel_source::FailureKind::RateLimited, "rateLimited"); }

orvel_source::SourceError server_unavailable() {
  return provider(orvel_source::FailureKind::Unavailable, "serverUnavailable");
}

}  // namespace source_imap::wire
