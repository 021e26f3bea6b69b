#include "orvel_mail/mailbox.hpp"

#include <algorithm>
#include <string>

#include "orvel_text/space.hpp"

namespace orvel_mail {

namespace {

using orvel_text::trim_white_space;

bool atext(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x80) return true;  // internationalised addresses
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

bool dot_atom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '.') {
      if (s[i + 1] == '.') return false;
    } else if (!atext(s[i])) {
      return false;
    }
  }
  return true;
}

bool quoted_local(std::string_view s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  for (std::size_t i = 1; i + 1 < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      if (++i + 1 >= s.size()) return false;
      continue;
    }
    if (c == '"' || c < 32 || c == 127) return false;
  }
  return true;
}

bool domain_literal(std::string_view s) {
  if (s.size() < 3 || s.front() != '[' || s.back() != ']') return false;
  return std::ranges::all_of(s.substr(1, s.size() - 2), [](char c) {
    return c > ' ' && c < 127 && c != '[' && c != ']' && c != '\\';
  });
}

// A display name before an address as a mailbox parser reads it: words of
// atoms and dots, or one quoted string, with white space between words.
std::optional<std::string> phrase(std::string_view s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') {
    std::string out;
    for (std::size_t i = 1; i + 1 < s.size(); ++i) {
      if (s[i] == '\\') {
        if (++i + 1 >= s.size()) return std::nullopt;
      } else if (s[i] == '"') {
        return std::nullopt;
      }
      out += s[i];
    }
    return out;
  }
  if (!std::ranges::all_of(s, [](char c) { return atext(c) || c == '.' || c == ' ' || c == '\t'; }))
    return std::nullopt;
  return std::string(s);
}

// The mailbox of the whole text as a strict parser reads it.
std::optional<Mailbox> parsed(std::string_view text) {
  if (is_mail_address(text)) return Mailbox{std::nullopt, std::string(text)};
  if (text.empty() || text.back() != '>') return std::nullopt;
  const std::size_t open = text.rfind('<');
  if (open == std::string_view::npos) return std::nullopt;
  const std::string_view address = text.substr(open + 1, text.size() - open - 2);
  if (!is_mail_address(address)) return std::nullopt;
  const std::string_view before = trim_white_space(text.substr(0, open));
  if (before.empty()) return Mailbox{std::nullopt, std::string(address)};
  auto name = phrase(before);
  if (!name) return std::nullopt;
  if (name->empty()) return Mailbox{std::nullopt, std::string(address)};
  return Mailbox{std::move(name), std::string(address)};
}

std::size_t address_count(std::string_view text) {
  std::size_t count = 0;
  bool quoted = false, escape = false;
  std::size_t depth = 0, begin = 0;
  const auto segment = [&](std::size_t end) {
    if (is_address(trim_white_space(text.substr(begin, end - begin)))) ++count;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (escape) {
      escape = false;
      continue;
    }
    if (quoted) {
      if (c == '\\') escape = true;
      if (c == '"') quoted = false;
      continue;
    }
    if (c == '"') quoted = true;
    else if (c == '<') ++depth;
    else if (c == '>' && depth > 0) --depth;
    else if (depth == 0 && (c == '\n' || c == '\r' || c == ',' || c == ';')) {
      segment(i);
      begin = i + 1;
    }
  }
  segment(text.size());
  return count;
}

}  // namespace

bool is_mail_address(std::string_view text) {
  const std::size_t at = text.rfind('@');
  if (at == std::string_view::npos || text.size() > 254) return false;
  const std::string_view local = text.substr(0, at), domain = text.substr(at + 1);
  if (local.empty() || local.size() > 64 || !(dot_atom(local) || quoted_local(local))) return false;
  return dot_atom(domain) || domain_literal(domain);
}

bool is_address(std::string_view text) {
  text = trim_white_space(text);
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  text = trim_white_space(text);
  if (is_mail_address(text)) return true;
  const std::size_t open = text.rfind('<');
  if (open == std::string_view::npos) return false;
  const std::size_t close = text.find('>', open);
  if (close == std::string_view::npos) return false;
  return is_mail_address(trim_white_space(text.substr(open + 1, close - open - 1)));
}

std::optional<Mailbox> mailbox_of(std::string_view text) {
  text = trim_white_space(text);
  if (address_count(text) >= 2) return std::nullopt;
  if (auto m = parsed(text)) return m;
  const std::size_t open = text.rfind('<');
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t close = text.find('>', open);
  if (close == std::string_view::npos) return std::nullopt;
  if (!trim_white_space(text.substr(close + 1)).empty()) return std::nullopt;
  const std::string_view address = text.substr(open + 1, close - open - 1);
  if (std::ranges::any_of(address, [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }))
    return std::nullopt;
  const std::string_view before = text.substr(0, open);
  if (before.find('<') != std::string_view::npos) return std::nullopt;
  std::string_view name = trim_white_space(before);
  if (!is_mail_address(address)) return std::nullopt;
  if (name.empty() || name == "\"\"") return Mailbox{std::nullopt, std::string(address)};
  if (name.size() > 1 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
  return Mailbox{std::string(name), std::string(address)};
}

}  // namespace orvel_mail
