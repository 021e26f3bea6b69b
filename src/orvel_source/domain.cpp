#include "orvel_source/domain.hpp"

#include <array>

#include "orvel_domain/hosts.hpp"
#include "orvel_text/ascii.hpp"
#include "orvel_text/control.hpp"
#include "orvel_text/space.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_source::domain {
namespace {

using orvel_text::ascii_iequals;
using orvel_text::ascii_lower;
using orvel_text::decode;
using orvel_text::is_control;
using orvel_text::is_white_space;

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// The field without comments (nested, and holding anything but a quote's
// own parentheses), control characters as spaces, cut after kReadChars
// characters. Quotes outside comments are kept for the word step.
std::string clean(std::string_view value) {
  std::string out;
  out.reserve(value.size() < kReadChars ? value.size() : kReadChars);
  std::size_t depth = 0;
  bool quoted = false;
  std::size_t i = 0;
  for (std::size_t chars = 0; i < value.size() && chars < kReadChars; ++chars) {
    const orvel_text::Decoded ch = decode(value, i);
    const std::string_view bytes = value.substr(i, ch.len);
    i += ch.len;
    const char32_t c = ch.c;
    if (c == '"') {
      if (depth == 0) {
        out += '"';
        quoted = !quoted;
      }
    } else if (c == '(' && !quoted) {
      ++depth;
    } else if (c == ')' && !quoted && depth > 0) {
      --depth;
    } else if (depth == 0) {
      if (is_control(c)) {
        out += ' ';
      } else if (c == 0xFFFD && ch.len == 1) {
        out += kReplacementUtf8;  // a byte that is not UTF-8
      } else {
        out += bytes;
      }
    }
  }
  return out;
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  std::size_t i = 0;
  while (i < text.size()) {
    const orvel_text::Decoded ch = decode(text, i);
    if (is_white_space(ch.c)) {
      if (start != std::string_view::npos) out.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += ch.len;
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

std::string_view strip_quotes(std::string_view word) {
  while (!word.empty() && word.front() == '"') word.remove_prefix(1);
  while (!word.empty() && word.back() == '"') word.remove_suffix(1);
  return word;
}

std::string_view after_last_at(std::string_view text) {
  const auto at = text.rfind('@');
  return at == std::string_view::npos ? text : text.substr(at + 1);
}

// The value of the first property word (after the method) whose name is
// `name`, ignoring ASCII case.
std::optional<std::string_view> property(const std::vector<std::string>& result,
                                         std::string_view name) {
  for (std::size_t k = 1; k < result.size(); ++k) {
    const std::string_view word = result[k];
    const auto eq = word.find('=');
    if (eq == std::string_view::npos) continue;
    if (ascii_iequals(word.substr(0, eq), name)) return word.substr(eq + 1);
  }
  return std::nullopt;
}

struct MethodOutcome {
  std::string_view method;
  std::string_view outcome;
};
std::optional<MethodOutcome> method_outcome(const std::vector<std::string>& result) {
  const std::string_view first = result.front();
  const auto eq = first.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return MethodOutcome{first.substr(0, eq), first.substr(eq + 1)};
}

// The topmost field, when it parses and its service is trusted.
std::optional<AuthResults> trusted_first(std::span<const std::string_view> auth_results,
                                         const Trust& trusted) {
  if (auth_results.empty()) return std::nullopt;
  std::optional<AuthResults> parsed = parse(auth_results.front());
  if (!parsed || !trusted || !trusted(parsed->authserv_id)) return std::nullopt;
  return parsed;
}

std::string without_trailing_dots(std::string_view text) {
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return ascii_lower(text);
}

std::string without_white_space(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const orvel_text::Decoded ch = decode(text, i);
    if (!is_white_space(ch.c)) out.append(text.substr(i, ch.len));
    i += ch.len;
  }
  return out;
}

// What one DKIM-Signature value offers: its first d, b and h tags, read once
// however many results are tried against it.
struct Signature {
  std::optional<std::string> d;  // trailing dots removed, lower case
  std::optional<std::string> b;
  bool covers_one_click = false;  // h lists both List-Unsubscribe fields
};

bool covers_one_click(std::string_view h) {
  bool unsub = false;
  bool post = false;
  std::size_t start = 0;
  while (start <= h.size()) {
    auto end = h.find(':', start);
    if (end == std::string_view::npos) end = h.size();
    const std::string name =
        ascii_lower(orvel_text::trim_white_space(h.substr(start, end - start)));
    unsub = unsub || name == "list-unsubscribe";
    post = post || name == "list-unsubscribe-post";
    start = end + 1;
  }
  return unsub && post;
}

Signature signature(std::string_view value) {
  Signature sig;
  bool h_seen = false;
  std::size_t start = 0;
  while (start <= value.size()) {
    auto end = value.find(';', start);
    if (end == std::string_view::npos) end = value.size();
    const std::string_view segment = value.substr(start, end - start);
    start = end + 1;
    const auto eq = segment.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string name = ascii_lower(orvel_text::trim_white_space(segment.substr(0, eq)));
    if (name == "d") {
      if (!sig.d) sig.d = without_trailing_dots(without_white_space(segment.substr(eq + 1)));
    } else if (name == "b") {
      if (!sig.b) sig.b = without_white_space(segment.substr(eq + 1));
    } else if (name == "h") {
      if (!h_seen)
        sig.covers_one_click = covers_one_click(without_white_space(segment.substr(eq + 1)));
      h_seen = true;
    }
  }
  return sig;
}

}  // namespace

std::optional<AuthResults> parse(std::string_view value) {
  const std::string cleaned = clean(value);
  const std::string_view text = cleaned;
  const auto semi = text.find(';');
  const std::vector<std::string_view> head = words(text.substr(0, semi));
  if (head.empty()) return std::nullopt;

  AuthResults parsed;
  parsed.authserv_id = ascii_lower(head.front());
  if (semi == std::string_view::npos) return parsed;

  std::size_t start = semi + 1;
  for (std::size_t segments = 0; segments < kMaxResults && start <= text.size(); ++segments) {
    auto end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    const std::vector<std::string_view> ws = words(text.substr(start, end - start));
    start = end + 1;
    if (ws.empty()) continue;
    std::vector<std::string> result;
    result.reserve(ws.size());
    for (const std::string_view w : ws) result.emplace_back(strip_quotes(w));
    parsed.results.push_back(std::move(result));
  }
  return parsed;
}

std::optional<std::string> registrable(std::string_view host) {
  return orvel_domain::registrable(host);
}

std::optional<std::string> authenticated(std::span<const std::string_view> auth_results,
                                         std::string_view sender, const Trust& trusted) {
  const std::optional<AuthResults> parsed = trusted_first(auth_results, trusted);
  if (!parsed) return std::nullopt;

  const auto at = sender.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view host = sender.substr(at + 1);
  while (!host.empty() && host.back() == '>') host.remove_suffix(1);
  const std::optional<std::string> sender_domain = registrable(host);
  if (!sender_domain) return std::nullopt;

  // One slot per method, in order of preference; the first matching pass of
  // a method fills its slot.
  constexpr std::array<std::string_view, 3> kMethods = {"dmarc", "dkim", "spf"};
  std::array<std::optional<std::string>, 3> slots;
  for (const auto& result : parsed->results) {
    const std::optional<MethodOutcome> mo = method_outcome(result);
    if (!mo || !ascii_iequals(mo->outcome, "pass")) continue;
    const std::string method = ascii_lower(mo->method.substr(0, mo->method.find('/')));
    std::optional<std::string_view> identity;
    std::size_t slot = 0;
    if (method == kMethods[0]) {
      identity = property(result, "header.from");
    } else if (method == kMethods[1]) {
      slot = 1;
      identity = property(result, "header.d");
      if (!identity) identity = property(result, "header.i");
    } else if (method == kMethods[2]) {
      slot = 2;
      identity = property(result, "smtp.mailfrom");
    } else {
      continue;
    }
    if (!identity || slots[slot]) continue;
    std::optional<std::string> domain = registrable(after_last_at(*identity));
    if (domain && *domain == *sender_domain) slots[slot] = std::move(domain);
  }
  for (auto& slot : slots) {
    if (slot) return std::move(slot);
  }
  return std::nullopt;
}

std::optional<std::string> one_click_signed(std::span<const std::string_view> dkim_signatures,
                                            std::span<const std::string_view> auth_results,
                                            const Trust& trusted) {
  const std::optional<AuthResults> parsed = trusted_first(auth_results, trusted);
  if (!parsed) return std::nullopt;

  std::optional<std::vector<Signature>> signatures;  // read on first need
  for (const auto& result : parsed->results) {
    const std::optional<MethodOutcome> mo = method_outcome(result);
    if (!mo || !ascii_iequals(mo->method, "dkim") ||
        !ascii_iequals(mo->outcome, "pass")) {
      continue;
    }
    std::string signing;
    if (const auto d = property(result, "header.d")) {
      signing = without_trailing_dots(*d);
    } else if (const auto i = property(result, "header.i")) {
      signing = without_trailing_dots(after_last_at(*i));
    } else {
      continue;
    }
    if (signing.empty()) continue;
    const std::optional<std::string_view> b = property(result, "header.b");

    if (!signatures) {
      signatures.emplace();
      signatures->reserve(dkim_signatures.size());
      for (const std::string_view value : dkim_signatures) signatures->push_back(signature(value));
    }
    for (const Signature& sig : *signatures) {
      if (!sig.d || *sig.d != signing) continue;
      if (b && !(sig.b && sig.b->starts_with(*b))) continue;
      if (!sig.covers_one_click) continue;
      return signing;
    }
  }
  return std::nullopt;
}

}  // namespace orvel_source::domain
