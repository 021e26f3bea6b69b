#include "source_imap/facts/text.hpp"

#include <array>
#include <cstdint>

#include "orvel_mail/base64.hpp"
#include "orvel_text/ascii.hpp"
#include "orvel_text/control.hpp"
#include "orvel_text/space.hpp"
#include "orvel_text/utf8.hpp"

namespace source_imap::facts {

namespace {

using orvel_text::ascii_iequals;

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ascii_iequals(s.substr(0, prefix.size()), prefix);
}


}  // namespace

std::string text(std::string_view bytes) {
  std::string valid;
  orvel_text::append_lossy_utf8(valid, bytes);
  std::string out;
  out.reserve(valid.size());
  std::size_t chars = 0;
  for (std::size_t i = 0; i < valid.size() && chars < kTextLimit; ++chars) {
    const orvel_text::Decoded d = orvel_text::decode(valid, i);
    if (orvel_text::is_control(d.c)) {
      out.push_back(' ');
    } else {
      out.append(valid, i, d.len);
    }
    i += d.len;
  }
  return out;
}

std::optional<std::pair<std::string, std::size_t>> quoted(std::string_view bytes) {
  if (bytes.size() < 2 || bytes[0] != '"') return std::nullopt;
  std::string content;
  for (std::size_t i = 1; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '\\') {
      if (i + 1 >= bytes.size()) return std::nullopt;
      content.push_back(bytes[++i]);
    } else if (c == '"') {
      return std::pair{std::move(content), i + 1};
    } else {
      content.push_back(c);
    }
  }
  return std::nullopt;
}

std::optional<std::size_t> literal_len(std::string_view line) {
  if (line.size() < 2 || line.back() != '}') return std::nullopt;
  const std::string_view before = line.substr(0, line.size() - 1);
  const std::size_t open = before.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view digits = before.substr(open + 1);
  if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
  if (digits.empty() || digits.size() > 9) return std::nullopt;
  std::size_t n = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n;
}

bool ok(const Resp& resp) {
  return starts_with_nocase(resp.status, "OK");
}

bool has(const std::vector<std::string>& capabilities, std::string_view name) {
  for (const auto& c : capabilities) {
    if (ascii_iequals(c, name)) return true;
  }
  return false;
}

std::optional<std::string> challenge(const Resp& resp) {
  for (const auto& c : resp.continuations) {
    const std::string_view trimmed = orvel_text::trim_white_space(c);
    if (trimmed.empty()) continue;
    if (auto decoded = unbase64(trimmed)) return text(*decoded);
    return c;
  }
  return std::nullopt;
}

std::optional<ListLine> list_line(std::string_view item) {
  if (item.size() <= 7 || !starts_with_nocase(item, "* list ") || item[7] != '(')
    return std::nullopt;
  std::string_view rest = item.substr(8);
  const std::size_t close = rest.find(')');
  if (close == std::string_view::npos) return std::nullopt;
  ListLine out;
  out.attributes = text(rest.substr(0, close));
  rest = rest.substr(close + 1);
  if (rest.size() < 2 || rest[0] != ' ') return std::nullopt;
  rest.remove_prefix(1);
  if (rest.size() > 2 && ascii_iequals(rest.substr(0, 3), "nil")) {
    out.delimiter = "NIL";
    rest.remove_prefix(3);
  } else {
    auto q = quoted(rest);
    if (!q) return std::nullopt;
    out.delimiter = text(q->first);
    rest.remove_prefix(q->second);
  }
  if (rest.empty() || rest[0] != ' ') return std::nullopt;
  rest.remove_prefix(1);
  if (rest.size() > 1 && rest[0] == '"') {
    auto q = quoted(rest);
    if (!q) return std::nullopt;
    out.name = text(q->first);
    return out;
  }
  const std::size_t p = rest.find("\r\n");
  if (p != std::string_view::npos) {
    if (auto n = literal_len(rest.substr(0, p)); n && p + 2 + *n <= rest.size()) {
      out.name = text(rest.substr(p + 2, *n));
      return out;
    }
  }
  out.name = text(rest.substr(0, rest.find(' ')));
  return out;
}

std::string base64(std::string_view bytes) {
  return orvel_mail::base64::encode(bytes);
}

std::optional<std::string> unbase64(std::string_view text) {
  std::string out;
  if (!orvel_mail::base64::decode(text, true, out)) return std::nullopt;
  return out;
}

}  // namespace source_imap::facts
