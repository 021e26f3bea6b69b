#include "orvel_api/feedback_redact.hpp"

#include <algorithm>
#include <array>

#include "orvel_core/unicode.hpp"
#include "orvel_text/ascii.hpp"
#include "orvel_text/space.hpp"

namespace orvel_api::feedback {
namespace {

namespace uc = orvel_core::unicode;
constexpr auto npos = std::string_view::npos;

constexpr std::string_view kUser = "[user]";
constexpr std::string_view kQuery = "?[hidden]";
constexpr std::string_view kToken = "[token]";
constexpr std::string_view kHidden = "[hidden]";
constexpr std::string_view kText = "[text]";
constexpr std::string_view kAddress = "[address]";
constexpr std::string_view kName = "[name]";
constexpr std::string_view kAddressInBrackets = "<[address]>";

constexpr std::size_t kMaxChars = 200;

bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
}
bool is_ascii_letter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// The first byte at or after `from` that begins a white-space character or is
// one of `stops` (ASCII), or the end.
std::size_t find_end(std::string_view s, std::size_t from, std::string_view stops) {
  std::size_t i = from;
  while (i < s.size()) {
    const auto d = uc::decode(s, i);
    if (uc::is_white_space(d.c)) return i;
    if (d.c < 0x80 && stops.find(static_cast<char>(d.c)) != npos) return i;
    i += d.len;
  }
  return s.size();
}

using orvel_text::trim_white_space_end;
using orvel_text::trim_white_space_start;

void home_folders(std::string& s) {
  struct Prefix {
    std::string_view text;
    char separator;
  };
  static constexpr std::array<Prefix, 3> kPrefixes = {
      Prefix{"/Users/", '/'}, Prefix{"/home/", '/'}, Prefix{"\\Users\\", '\\'}};
  for (const Prefix& p : kPrefixes) {
    const std::string stops = std::string(" \"'),;") + p.separator;
    std::size_t pos = 0;
    std::size_t at;
    while ((at = s.find(p.text, pos)) != npos) {
      const std::size_t start = at + p.text.size();
      std::size_t end = s.find_first_of(stops, start);
      if (end == npos) end = s.size();
      const std::string_view name = std::string_view(s).substr(start, end - start);
      if (!name.empty() && name != kUser) s.replace(start, end - start, kUser);
      pos = std::min(start + kUser.size(), s.size());
    }
  }
}

void web_addresses(std::string& s) {
  std::size_t pos = 0;
  std::size_t at;
  while ((at = s.find("://", pos)) != npos) {
    std::size_t end = find_end(s, at, "");
    const std::size_t query = s.find_first_of("?#", at);
    if (query != npos && query < end) {
      s.replace(query, end - query, kQuery);
      end = query + kQuery.size();
    }
    pos = end;
  }
}

void credentials(std::string& s) {
  for (std::string_view pattern : {"Bearer ", "bearer ", "Basic "}) {
    std::size_t pos = 0;
    std::size_t at;
    while ((at = s.find(pattern, pos)) != npos) {
      const std::size_t start = at + pattern.size();
      const std::size_t end = find_end(s, start, "\"'),;");
      if (end > start) s.replace(start, end - start, kToken);
      pos = std::min(start + kToken.size(), s.size());
    }
  }
}

bool is_name_char_before(const std::string& lower, std::size_t at) {
  if (at == 0) return false;
  const auto c = static_cast<unsigned char>(lower[at - 1]);
  return is_ascii_alnum(c) || c == '_' || c == '-';
}

// Calls `f` with the offset after each occurrence of `pattern` in `lower`
// that does not continue a name.
template <class F>
void each_word_start(const std::string& lower, std::string_view pattern, F f) {
  std::size_t pos = 0;
  std::size_t at;
  while ((at = lower.find(pattern, pos)) != npos) {
    pos = at + pattern.size();
    if (!is_name_char_before(lower, at)) f(pos);
  }
}

// The mail protocols' PLAIN login, "AUTH PLAIN <base64>" or "AUTHENTICATE
// PLAIN <base64>" in any letter case: the base64 text holds the password.
std::string plain_logins(const std::string& s) {
  const std::string lower = orvel_text::ascii_lower(s);
  std::vector<Span> spans;
  for (std::string_view pattern : {"auth plain ", "authenticate plain "}) {
    each_word_start(lower, pattern, [&](std::size_t after) {
      const std::size_t end = find_end(s, after, "\"'),;");
      if (end > after) spans.emplace_back(after, end);
    });
  }
  return replace_spans(s, std::move(spans), kToken);
}

// "password <word>" in any letter case, with or without a "=" or ":" between
// them: the word after the spaces is the password.
std::string password_words(const std::string& s) {
  const std::string lower = orvel_text::ascii_lower(s);
  std::vector<Span> spans;
  for (std::string_view key : {"password", "passwd"}) {
    each_word_start(lower, key, [&](std::size_t after) {
      std::size_t i = after;
      while (i < lower.size() && (lower[i] == ' ' || lower[i] == '\t')) ++i;
      if (i == after) return;  // "password=x" and "password:" are the sensitive keys' case
      if (i < lower.size() && (lower[i] == '=' || lower[i] == ':')) {
        ++i;
        while (i < lower.size() && (lower[i] == ' ' || lower[i] == '\t')) ++i;
      }
      const std::size_t end = find_end(s, i, "\"'),;");
      const std::string_view word = std::string_view(s).substr(i, end - i);
      if (word.empty() || word == kHidden || word == kToken) return;
      spans.emplace_back(i, end);
    });
  }
  return replace_spans(s, std::move(spans), kHidden);
}

// One to three ASCII digits: status codes and small counts, which say nothing
// private and help reading the report.
bool is_small_number(std::string_view v) {
  return !v.empty() && v.size() <= 3 && std::all_of(v.begin(), v.end(), [](char c) {
    return is_ascii_digit(static_cast<unsigned char>(c));
  });
}

std::string sensitive_keys(const std::string& s) {
  static constexpr std::array<std::string_view, 26> kKeys = {
      "subject",  "from",         "to",           "cc",           "bcc",           "reply-to",
      "sender",   "recipient",    "recipients",   "name",         "display_name",  "display name",
      "address",  "email",        "user",         "username",     "login",         "password",
      "passwd",   "token",        "access_token", "refresh_token", "secret",       "code",
      "cookie",   "authorization"};
  const std::string lower = orvel_text::ascii_lower(s);
  std::vector<Span> spans;
  for (std::string_view key : kKeys) {
    std::size_t pos = 0;
    std::size_t at;
    while ((at = lower.find(key, pos)) != npos) {
      pos = at + key.size();
      if (is_name_char_before(lower, at)) continue;
      std::size_t i = at + key.size();
      if (i < lower.size() && lower[i] == '"') ++i;
      if (i >= lower.size() || (lower[i] != '=' && lower[i] != ':')) continue;
      ++i;
      while (i < lower.size() && lower[i] == ' ') ++i;
      std::size_t end = lower.find_first_of("&),;}", i);
      if (end == npos) end = lower.size();
      const std::string_view value = uc::trim(std::string_view(s).substr(i, end - i));
      if (value.empty() || is_small_number(value)) continue;
      spans.emplace_back(i, end);
    }
  }
  return replace_spans(s, std::move(spans), kHidden);
}

// The closing partner of a quotation opener, or 0 when `c` opens none.
char32_t partner_of(char32_t c) {
  switch (c) {
    case U'"':
      return U'"';
    case U'\'':
      return U'\'';
    case U'\u00AB':
      return U'\u00BB';
    case U'\u2018':
      return U'\u2019';
    case U'\u201C':
      return U'\u201D';
    default:
      return 0;
  }
}

bool is_word_char(std::string_view s, std::size_t i) {
  return i < s.size() && uc::is_alphanumeric(uc::decode(s, i).c);
}

std::string quotations(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Where each closer was last seen, so that an opener without a partner
  // after it costs no scan (keeps the walk linear for runs of openers).
  std::array<std::size_t, 5> last{};
  std::array<std::string, 5> closers;
  const std::array<char32_t, 5> kClosers = {U'"', U'\'', U'\u00BB', U'\u2019', U'\u201D'};
  for (std::size_t k = 0; k < kClosers.size(); ++k) {
    uc::append_utf8(closers[k], kClosers[k]);
    const std::size_t at = s.rfind(closers[k]);
    last[k] = at == npos ? 0 : at + 1;  // one past, so 0 means never
  }
  std::size_t i = 0;
  while (i < s.size()) {
    const auto d = uc::decode(s, i);
    const char32_t partner = partner_of(d.c);
    const std::size_t after_open = i + d.len;
    std::size_t close = npos;
    std::size_t which = 0;
    if (partner != 0) {
      which = static_cast<std::size_t>(
          std::find(kClosers.begin(), kClosers.end(), partner) - kClosers.begin());
      bool may_open = true;
      if (d.c == U'\'' && i > 0) {
        std::size_t start = 0;
        may_open = !uc::is_alphanumeric(uc::decode_before(s, i, start).c);
      }
      if (may_open && last[which] > after_open) {
        close = s.find(closers[which], after_open);
        if (close != npos && d.c == U'\'' && is_word_char(s, close + closers[which].size())) {
          close = npos;
        }
      }
    }
    if (close == npos) {
      out.append(s.substr(i, d.len));
      i = after_open;
      continue;
    }
    const std::string_view content = s.substr(after_open, close - after_open);
    out.append(s.substr(i, d.len));
    if (content.empty() || content == kToken || content == kHidden || content == kAddress) {
      out.append(content);
    } else {
      out.append(kText);
    }
    out.append(closers[which]);
    i = close + closers[which].size();
  }
  return out;
}

void encoded_at_signs(std::string& s) {
  std::size_t pos = 0;
  std::size_t at;
  while ((at = s.find("%40", pos)) != npos) {
    s.replace(at, 3, "@");
    pos = at + 1;
  }
}

bool is_local_char(unsigned char c) {
  return is_ascii_alnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}
bool is_domain_char(unsigned char c) { return is_ascii_alnum(c) || c == '-' || c == '.'; }

void mail_addresses(std::string& s) {
  std::size_t pos = 0;
  std::size_t at;
  while ((at = s.find('@', pos)) != npos) {
    std::size_t start = at;
    while (start > 0 && is_local_char(static_cast<unsigned char>(s[start - 1]))) --start;
    std::size_t end = at + 1;
    while (end < s.size() && is_domain_char(static_cast<unsigned char>(s[end]))) ++end;
    while (end > at + 1 && s[end - 1] == '.') --end;
    const std::string_view domain = std::string_view(s).substr(at + 1, end - at - 1);
    const std::size_t dot = domain.rfind('.');
    const bool address =
        start < at && dot != npos && domain.size() - dot - 1 >= 2 &&
        std::all_of(domain.begin() + static_cast<std::ptrdiff_t>(dot) + 1, domain.end(),
                    [](char c) { return is_ascii_letter(static_cast<unsigned char>(c)); });
    if (!address) {
      pos = at + 1;
      continue;
    }
    s.replace(start, end - start, kAddress);
    pos = start + kAddress.size();
  }
}

void display_names(std::string& s) {
  std::size_t pos = 0;
  std::size_t at;
  while ((at = s.find(kAddressInBrackets, pos)) != npos) {
    const std::string_view before = trim_white_space_end(std::string_view(s).substr(0, at));
    const std::size_t cut = before.find_last_of(":;(,[=\t");
    const std::string_view name =
        trim_white_space_start(cut == npos ? before : before.substr(cut + 1));
    std::size_t next = at + kAddressInBrackets.size();
    if (!name.empty() && name != kHidden && name != kName) {
      const std::size_t length = name.size();
      const std::size_t start = before.size() - length;
      s.replace(start, length, kName);
      next = next - length + kName.size();
    }
    // Always past this "<[address]>": a name made "[name]" must not be
    // looked at again, or the '[' in it would start a new name each time.
    pos = next;
  }
}

bool is_token_word_char(unsigned char c) {
  return is_ascii_alnum(c) || c == '+' || c == '-' || c == '/' || c == '=' || c == '_' ||
         c == '~';
}

std::string token_words(const std::string& s) {
  std::vector<Span> spans;
  std::size_t i = 0;
  while (i < s.size()) {
    if (!is_token_word_char(static_cast<unsigned char>(s[i]))) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    bool digit = false, letter = false;
    while (i < s.size() && is_token_word_char(static_cast<unsigned char>(s[i]))) {
      const auto c = static_cast<unsigned char>(s[i]);
      digit = digit || is_ascii_digit(c);
      letter = letter || is_ascii_letter(c);
      ++i;
    }
    if (i - start >= 24 && digit && letter) spans.emplace_back(start, i);
  }
  return replace_spans(s, std::move(spans), kToken);
}

std::string cut_to_length(std::string s) {
  std::size_t chars = 0;
  std::size_t cut = 0;  // the byte offset after the 199th character
  for (std::size_t i = 0; i < s.size(); i += uc::decode(s, i).len) {
    ++chars;
    if (chars == kMaxChars) cut = i;
    if (chars > kMaxChars) {
      s.resize(cut);
      s += "\u2026";
      return s;
    }
  }
  return s;
}

}  // namespace

std::string replace_spans(std::string_view text, std::vector<Span> spans,
                          std::string_view placeholder) {
  if (spans.empty()) return std::string(text);
  for (Span& span : spans) {
    span.second = std::min(span.second, text.size());
    span.first = std::min(span.first, span.second);
  }
  std::sort(spans.begin(), spans.end());
  std::string out;
  out.reserve(text.size());
  std::size_t cursor = 0;
  for (const auto& [start, end] : spans) {
    if (end <= cursor) continue;
    if (start > cursor) out.append(text.substr(cursor, start - cursor));
    out.append(placeholder);
    cursor = end;
  }
  out.append(text.substr(cursor));
  return out;
}

std::string redact(std::string_view line) {
  std::string s(line);
  home_folders(s);
  web_addresses(s);
  credentials(s);
  s = plain_logins(s);
  s = password_words(s);
  s = sensitive_keys(s);
  s = quotations(s);
  encoded_at_signs(s);
  mail_addresses(s);
  display_names(s);
  s = token_words(s);
  return cut_to_length(std::move(s));
}

}  // namespace orvel_api::feedback
