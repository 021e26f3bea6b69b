#include "source_gmail/answers_decode.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>

namespace source_gmail::http {

namespace {

constexpr std::string_view kAtLine = " at line ";

bool plain_name(std::string_view name) {
  if (name.empty() || name.size() > 40) return false;
  for (char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool starts(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The text after `prefix` up to `stop` (to the end when there is none).
std::string_view until(std::string_view text, size_t from, char stop) {
  std::string_view rest = text.substr(from);
  return rest.substr(0, rest.find(stop));
}

// The reader's syntax failures, as it words them.
constexpr std::array<std::string_view, 16> kSyntax = {
    "expected ident",
    "invalid number",
    "number out of range",
    "invalid unicode code point",
    "control character (\\u0000-\\u001F) found while parsing a string",
    "invalid escape",
    "lone leading surrogate in hex escape",
    "unexpected end of hex escape",
    "recursion limit exceeded",
    "expected `,` or `}`",
    "expected `,` or `]`",
    "trailing comma",
    "key must be a string",
    "expected `:`",
    "trailing characters",
    "expected value",
};

std::string data_words(std::string_view text) {
  if (size_t at = text.find(kAtLine); at != std::string_view::npos) text = text.substr(0, at);
  std::string out;
  if (constexpr std::string_view p = "missing field `"; starts(text, p)) {
    out = "missing field ";
    out += until(text, p.size(), '`');
    return out;
  }
  if (constexpr std::string_view p = "invalid type: "; starts(text, p)) {
    std::string_view rest = text.substr(p.size());
    std::string_view found = rest.substr(0, rest.find_first_of(" ,"));
    std::string_view expected = "?";
    constexpr std::string_view e = ", expected ";
    if (size_t at = text.rfind(e); at != std::string_view::npos)
      expected = text.substr(at + e.size());
    out = "the wrong type (";
    out += found;
    out += " where ";
    out += expected;
    out += " was expected)";
    return out;
  }
  if (starts(text, "invalid value")) return "a value out of range";
  if (starts(text, "invalid length")) return "the wrong number of items";
  if (constexpr std::string_view p = "duplicate field `"; starts(text, p)) {
    out = "field ";
    out += until(text, p.size(), '`');
    out += " written twice";
    return out;
  }
  if (starts(text, "unknown variant")) return "an unknown kind";
  bool plain = text.size() < 80;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == ' ' || c == '-' || c == '_' || c == '(' || c == ')';
    if (!ok) plain = false;
  }
  if (plain) return std::string(text);
  return "a value that doesn't fit";
}

}  // namespace

std::string field_path(const std::vector<Step>& steps) {
  if (steps.empty()) return "(the answer)";
  std::string out;
  for (const Step& s : steps) {
    switch (s.kind) {
      case Step::Kind::Member:
      case Step::Kind::Choice:
        if (!out.empty()) out += '.';
        if (plain_name(s.name))
          out += s.name;
        else
          out += '?';
        break;
      case Step::Kind::Index:
        out += '[';
        out += std::to_string(s.index);
        out += ']';
        break;
      case Step::Kind::Unknown:
        out += ".?";
        break;
    }
  }
  return out;
}

ReaderFailure failure_kind(const orvel_core::json::Error& e) {
  std::string_view m = e.message;
  if (starts(m, "EOF while parsing")) return ReaderFailure::CutShort;
  for (std::string_view s : kSyntax)
    if (m == s) return ReaderFailure::Syntax;
  return ReaderFailure::Data;
}

std::string what_was_wrong(const orvel_core::json::Error& e) {
  switch (failure_kind(e)) {
    case ReaderFailure::Unreadable:
      return "unreadable";
    case ReaderFailure::CutShort:
      return "cut short";
    case ReaderFailure::Syntax:
      return "not JSON at line " + std::to_string(e.line) + " column " + std::to_string(e.column);
    case ReaderFailure::Data:
      break;
  }
  return data_words(e.message);
}

namespace detail {

orvel_source::SourceError misfit(std::string_view call, const std::vector<Step>& steps,
                                 const orvel_core::json::Error& e, bool trailing, bool log) {
  std::string message(call);
  if (trailing) {
    message += " (the answer): ";
  } else {
    message += ' ';
    message += field_path(steps);
    message += ": ";
  }
  message += what_was_wrong(e);
  // Read anew each time: the variable may be set while the program runs.
  if (log && std::getenv("ORVEL_LOG") != nullptr) {
    std::string line = "source-gmail: an answer didn't fit: ";
    line += message;
    line += '\n';
    // One write, so that lines of calls running at once do not interleave.
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  return orvel_source::SourceError::Provider{orvel_source::ProviderFailure::shape(message)};
}

}  // namespace detail

}  // namespace source_gmail::http
