// The small word helpers of the name and entity cache.

#include <algorithm>
#include <array>

#include "orvel_core/unicode.hpp"
#include "orvel_store/intent.hpp"
#include "orvel_text/ascii.hpp"

namespace orvel_store::intent {

namespace unicode = orvel_core::unicode;

namespace {

// Public mail services: an address there says nothing of an organisation.
constexpr std::array<std::string_view, 38> kFreeMail = {
    "gmail.com",      "googlemail.com", "outlook.com",  "hotmail.com",  "hotmail.co.uk",
    "live.com",       "msn.com",        "yahoo.com",    "yahoo.co.uk",  "ymail.com",
    "aol.com",        "icloud.com",     "me.com",       "mac.com",      "gmx.com",
    "gmx.de",         "gmx.net",        "web.de",       "mail.com",     "yandex.ru",
    "yandex.com",     "mail.ru",        "qq.com",       "163.com",      "naver.com",
    "orange.fr",      "libero.it",      "protonmail.com", "proton.me",  "pm.me",
    "tutanota.com",   "zoho.com",       "fastmail.com", "comcast.net",  "verizon.net",
    "att.net",        "duck.com",       "mozmail.com",
};

std::string normalised(std::string_view domain) {
  std::string_view d = unicode::trim(domain);
  while (!d.empty() && d.back() == '.') d.remove_suffix(1);
  std::string out(d);
  for (char& c : out) c = orvel_text::ascii_lower(c);
  return out;
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool vowel(char c) {
  return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u' || c == 'y';
}

bool lower_letter(char32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z';
  return c >= 0xAA && unicode::is_lowercase(c);
}

bool upper_letter(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return c >= 0xC0 && unicode::is_uppercase(c);
}

}  // namespace

std::u32string characters(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto d = unicode::decode(text, i);
    out.push_back(d.c);
    i += d.len;
  }
  return out;
}

std::string registrable(std::string_view domain) {
  const std::string d = normalised(domain);
  std::vector<std::string_view> labels;
  std::string_view rest = d;
  for (;;) {
    const auto dot = rest.find('.');
    std::string_view label = rest.substr(0, dot);
    if (!label.empty()) labels.push_back(label);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  auto join = [&](std::size_t from) {
    std::string out;
    for (std::size_t i = from; i < labels.size(); ++i) {
      if (!out.empty()) out += '.';
      out += labels[i];
    }
    return out;
  };
  if (labels.size() < 3) return join(0);
  const std::string_view last = labels.back();
  const std::string_view second = labels[labels.size() - 2];
  static constexpr std::string_view kSecond[] = {"com", "org", "net", "gov", "edu",
                                                 "co",  "ac",  "ne",  "or"};
  const bool country = last.size() == 2 && ascii_letter(last[0]) && ascii_letter(last[1]);
  if (country && std::find(std::begin(kSecond), std::end(kSecond), second) != std::end(kSecond)) {
    return join(labels.size() - 3);
  }
  return join(labels.size() - 2);
}

bool free_mail(std::string_view domain) {
  const std::string d = normalised(domain);
  auto listed = [](std::string_view x) {
    return std::find(kFreeMail.begin(), kFreeMail.end(), x) != kFreeMail.end();
  };
  return listed(d) || listed(registrable(d));
}

std::uint64_t conversation_id(std::string_view account, std::string_view conversation) {
  // FNV-1a; 0xFF never occurs in UTF-8, so it ends each text unambiguously.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  auto eat = [&](unsigned char b) {
    h ^= b;
    h *= 0x100000001b3ULL;
  };
  for (char c : account) eat(static_cast<unsigned char>(c));
  eat(0xFF);
  for (char c : conversation) eat(static_cast<unsigned char>(c));
  eat(0xFF);
  return h;
}

std::string stem(std::string_view word) {
  if (word.empty() || !std::all_of(word.begin(), word.end(), ascii_letter)) {
    return std::string(word);
  }
  std::string w(word);
  auto ends = [&](std::string_view s) { return w.ends_with(s); };
  // A vowel somewhere before the last `n` letters.
  auto vowel_before = [&](std::size_t n) {
    return std::any_of(w.begin(), w.end() - static_cast<std::ptrdiff_t>(n), vowel);
  };
  if (w.size() >= 5 && ends("sses")) w.resize(w.size() - 2);
  if (w.size() >= 5 && ends("ies")) w.resize(w.size() - 2);
  if (w.size() >= 5 && ends("es") &&
      (w[w.size() - 3] == 's' || w[w.size() - 3] == 'x' || w[w.size() - 3] == 'z' ||
       ends("ches") || ends("shes"))) {
    w.resize(w.size() - 2);
  }
  if (w.size() >= 4 && ends("s") && !ends("ss") && !ends("us") && !ends("is")) {
    w.resize(w.size() - 1);
  }
  bool cut = false;
  if (w.size() >= 6 && ends("ing") && vowel_before(3)) {
    w.resize(w.size() - 3);
    cut = true;
  } else if (w.size() >= 5 && ends("ed") && vowel_before(2)) {
    w.resize(w.size() - 2);
    cut = true;
  }
  if (cut && w.size() > 3) {
    const char x = w.back();
    if (x == w[w.size() - 2] && std::string_view("aeilosuyz").find(x) == std::string_view::npos) {
      w.pop_back();
    }
  }
  if (w.size() >= 3 && ends("y") && !vowel(w[w.size() - 2])) w.back() = 'i';
  if (w.size() >= 4 && ends("e")) w.pop_back();
  return w;
}

std::vector<std::string_view> camel(std::string_view word) {
  std::vector<std::size_t> starts;  // byte offset of each character
  std::u32string cs;
  for (std::size_t i = 0; i < word.size();) {
    const auto d = unicode::decode(word, i);
    starts.push_back(i);
    cs.push_back(d.c);
    i += d.len;
  }
  if (cs.size() < 2) return {word};
  std::vector<std::string_view> out;
  std::size_t from = 0;
  for (std::size_t i = 1; i < cs.size(); ++i) {
    const bool cut = (lower_letter(cs[i - 1]) && upper_letter(cs[i])) ||
                     (upper_letter(cs[i - 1]) && upper_letter(cs[i]) && i + 1 < cs.size() &&
                      lower_letter(cs[i + 1]));
    if (!cut) continue;
    out.push_back(word.substr(from, starts[i] - from));
    from = starts[i];
  }
  out.push_back(word.substr(from));
  return out;
}

std::optional<std::uint32_t> distance(std::string_view a, std::string_view b, std::uint32_t max) {
  const std::u32string x = characters(a);
  const std::u32string y = characters(b);
  const std::size_t diff = x.size() > y.size() ? x.size() - y.size() : y.size() - x.size();
  if (diff > max) return std::nullopt;
  std::vector<std::uint32_t> before(y.size() + 1), prev(y.size() + 1), cur(y.size() + 1);
  for (std::size_t j = 0; j <= y.size(); ++j) prev[j] = static_cast<std::uint32_t>(j);
  std::uint32_t prev_min = 0;
  for (std::size_t i = 1; i <= x.size(); ++i) {
    cur[0] = static_cast<std::uint32_t>(i);
    std::uint32_t row_min = cur[0];
    for (std::size_t j = 1; j <= y.size(); ++j) {
      const std::uint32_t cost = x[i - 1] == y[j - 1] ? 0 : 1;
      std::uint32_t v = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
      if (i > 1 && j > 1 && x[i - 1] == y[j - 2] && x[i - 2] == y[j - 1]) {
        v = std::min(v, before[j - 2] + 1);
      }
      cur[j] = v;
      row_min = std::min(row_min, v);
    }
    if (row_min > max && prev_min >= max) return std::nullopt;
    prev_min = row_min;
    std::swap(before, prev);
    std::swap(prev, cur);
  }
  const std::uint32_t d = prev[y.size()];
  if (d > max) return std::nullopt;
  return d;
}

std::string_view prefix_of(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < text.size(); ++k) i += unicode::decode(text, i).len;
  return text.substr(0, i);
}

std::bitset<128> ascii_mask(std::string_view text) {
  std::bitset<128> out;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 128) out.set(b);
  }
  return out;
}

}  // namespace orvel_store::intent
