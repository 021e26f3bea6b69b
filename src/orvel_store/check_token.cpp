// The token in the subject of a check message by which its copies are found
// again.

#include <algorithm>

#include "orvel_store/submission.hpp"

namespace orvel_store::submission {

namespace {

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

enum class Found { Token, Absent, Other };

// The token of `lead` at its first place in `subject`: Absent when no "]"
// follows it at all (nothing else is tried then), Other when there is none
// of this form.
Found lead_token(std::string_view subject, std::string_view lead, std::string_view& token) {
  const auto at = subject.find(lead);
  if (at == std::string_view::npos) return Found::Other;
  const std::string_view rest = subject.substr(at);
  const auto close = rest.find(']');
  if (close == std::string_view::npos) return Found::Absent;
  const std::string_view digits = rest.substr(lead.size(), close - std::min(close, lead.size()));
  if (close != lead.size() + 8 || !std::all_of(digits.begin(), digits.end(), hex_digit)) return Found::Other;
  token = rest.substr(0, close + 1);
  return Found::Token;
}

}  // namespace

std::optional<std::string_view> check_token(std::string_view subject) {
  constexpr std::string_view kTest = "[Orvel test]";
  if (const auto at = subject.find(kTest); at != std::string_view::npos) return subject.substr(at, kTest.size());
  std::string_view token;
  switch (lead_token(subject, "[delivery check ", token)) {
    case Found::Token:
      return token;
    case Found::Absent:
      return std::nullopt;
    case Found::Other:
      break;
  }
  if (lead_token(subject, "[identity check ", token) == Found::Token) return token;
  return std::nullopt;
}

}  // namespace orvel_store::submission
