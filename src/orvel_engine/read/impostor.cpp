#include "orvel_engine/read/impostor.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

#include "orvel_core/signin.hpp"
#include "orvel_core/time.hpp"
#include "orvel_core/unicode.hpp"
#include "orvel_store/facts/mail_facts.hpp"
#include "orvel_text/ascii.hpp"

namespace orvel_engine::impostor {

namespace {

namespace unicode = orvel_core::unicode;
using orvel_api::reader::Impostor;
using orvel_text::ascii_iequals;
using orvel_text::ascii_lower;

// Services whose mail is often imitated, compared whole with candidates.
constexpr std::array<std::string_view, 47> kBrands = {
    "paypal.com",      "venmo.com",         "wise.com",          "stripe.com",
    "westernunion.com", "apple.com",        "icloud.com",        "google.com",
    "gmail.com",       "microsoft.com",     "outlook.com",       "office.com",
    "amazon.com",      "facebook.com",      "instagram.com",     "whatsapp.com",
    "linkedin.com",    "twitter.com",       "telegram.org",      "dropbox.com",
    "wetransfer.com",  "docusign.com",      "adobe.com",         "chase.com",
    "bankofamerica.com", "wellsfargo.com",  "citibank.com",      "americanexpress.com",
    "mastercard.com",  "visa.com",          "barclays.co.uk",    "hsbc.co.uk",
    "natwest.com",     "coinbase.com",      "binance.com",       "kraken.com",
    "github.com",      "canva.com",         "intuit.com",        "ups.com",
    "fedex.com",       "dhl.com",           "usps.com",          "irs.gov",
    "steampowered.com", "netflix.com",      "zoom.us",
};

// Public mail providers where anyone can open an address.
constexpr std::array<std::string_view, 24> kFreeMail = {
    "gmx.de",     "web.de",      "qq.com",      "me.com",         "aol.com",
    "gmx.com",    "gmx.net",     "mail.ru",     "163.com",        "126.com",
    "mail.com",   "live.com",    "zoho.com",    "gmail.com",      "yahoo.com",
    "yandex.ru",  "proton.me",   "libero.it",   "icloud.com",     "hotmail.com",
    "outlook.com", "tutanota.com", "googlemail.com", "protonmail.com",
};

// Words that make a name a team's or a service's rather than a person's.
constexpr std::array<std::string_view, 35> kRoleWords = {
    "support", "team",     "service",  "services", "billing", "account",       "accounts",
    "security", "notifications", "notification", "info", "admin", "help",     "desk",
    "customer", "sales",   "orders",   "no",       "reply",   "noreply",       "news",
    "newsletter", "alerts", "updates", "store",    "shop",    "the",           "from",
    "at",      "via",      "mail",     "office",   "hr",      "payroll",       "it",
};

constexpr std::array<std::string_view, 24> kMoneyPhrases = {
    "wire transfer",     "bank transfer",    "gift card",         "itunes card",
    "western union",     "moneygram",        "bitcoin",           "btc wallet",
    "crypto wallet",     "send money",       "transfer the funds", "transfer funds",
    "make a payment",    "payment details",  "bank details",      "banking details",
    "account details",   "routing number",   "change of bank",    "new bank account",
    "outstanding invoice", "overdue invoice", "pay the invoice",  "urgent payment",
};

constexpr std::array<std::string_view, 20> kAccountPhrases = {
    "verify your account",      "confirm your account",       "verify your identity",
    "confirm your identity",    "your password",              "enter your password",
    "confirm your password",    "password expires",           "password will expire",
    "reset your password",      "login details",              "log in to verify",
    "sign in to verify",        "sign-in details",            "account will be suspended",
    "account has been suspended", "account will be closed",   "unusual sign-in",
    "update your payment",      "update your billing",
};

// Greek and Cyrillic letters (and the Latin script g) that pass for Latin ones.
constexpr std::array<std::pair<char32_t, char>, 19> kLatin = {{
    {U'\u0261', 'g'}, {U'\u03B1', 'a'}, {U'\u0430', 'a'}, {U'\u03B9', 'i'}, {U'\u0456', 'i'},
    {U'\u03BA', 'k'}, {U'\u03BD', 'v'}, {U'\u03BF', 'o'}, {U'\u043E', 'o'}, {U'\u03C1', 'p'},
    {U'\u0440', 'p'}, {U'\u03C4', 't'}, {U'\u0435', 'e'}, {U'\u0441', 'c'}, {U'\u0443', 'y'},
    {U'\u0445', 'x'}, {U'\u0455', 's'}, {U'\u0458', 'j'}, {U'\u0501', 'd'},
}};

// Digits and signs that pass for letters.
constexpr std::array<std::pair<char32_t, char>, 6> kSigns = {{
    {U'0', 'o'}, {U'1', 'l'}, {U'|', 'l'}, {U'3', 'e'}, {U'5', 's'}, {U'@', 'a'},
}};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& table, std::string_view text) {
  return std::find(table.begin(), table.end(), text) != table.end();
}

std::u32string chars_of(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto d = unicode::decode(text, i);
    out.push_back(d.c);
    i += d.len;
  }
  return out;
}

std::string utf8_of(std::u32string_view chars) {
  std::string out;
  for (char32_t c : chars) unicode::append_utf8(out, c);
  return out;
}

// The pieces of `text` between runs of white space.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i <= text.size();) {
    bool space = true;
    std::size_t len = 1;
    if (i < text.size()) {
      const auto d = unicode::decode(text, i);
      space = unicode::is_white_space(d.c);
      len = d.len;
    }
    if (!space && start == std::string_view::npos) start = i;
    if (space && start != std::string_view::npos) {
      out.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    }
    i += len;
  }
  return out;
}

std::string joined(const std::vector<std::string_view>& pieces) {
  std::string out;
  for (auto p : pieces) {
    if (!out.empty()) out.push_back(' ');
    out.append(p);
  }
  return out;
}

std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto d = unicode::decode(text, i);
    unicode::append_utf8(out, unicode::to_lower(d.c));
    i += d.len;
  }
  return out;
}

// Every non-overlapping `from`, left to right, becomes `to`.
std::string replaced(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text.substr(i, from.size()) == from) {
      out.append(to);
      i += from.size();
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

// RFC 3492 decoding of the part of a label after "xn--"; none when it is not
// valid Punycode. No label of a domain name is longer than 63 bytes; longer
// ones are refused before any work, as decoding costs the square of the length.
std::optional<std::u32string> punycode(std::string_view in) {
  constexpr std::uint32_t kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kDamp = 700;
  constexpr std::size_t kMaxLabel = 63 - 4;
  if (in.size() > kMaxLabel) return std::nullopt;
  std::u32string out;
  std::size_t b = in.rfind('-');
  if (b == std::string_view::npos) b = 0;
  for (std::size_t j = 0; j < b; ++j) {
    const auto c = static_cast<unsigned char>(in[j]);
    if (c >= 0x80) return std::nullopt;
    out.push_back(c);
  }
  std::uint64_t n = 128, i = 0, bias = 72;
  auto adapt = [&](std::uint64_t delta, std::uint64_t points, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / points;
    std::uint64_t k = 0;
    while (delta > ((kBase - kTmin) * kTmax) / 2) {
      delta /= kBase - kTmin;
      k += kBase;
    }
    return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
  };
  constexpr std::uint64_t kMax = 0x10FFFF;
  for (std::size_t in_pos = b > 0 ? b + 1 : 0; in_pos < in.size();) {
    const std::uint64_t old_i = i;
    std::uint64_t w = 1;
    for (std::uint64_t k = kBase;; k += kBase) {
      if (in_pos >= in.size()) return std::nullopt;
      const char c = in[in_pos++];
      std::uint64_t digit;
      if (c >= '0' && c <= '9') digit = static_cast<std::uint64_t>(c - '0') + 26;
      else if (c >= 'a' && c <= 'z') digit = static_cast<std::uint64_t>(c - 'a');
      else if (c >= 'A' && c <= 'Z') digit = static_cast<std::uint64_t>(c - 'A');
      else return std::nullopt;
      i += digit * w;
      if (i > kMax * (out.size() + 1) + kMax) return std::nullopt;
      const std::uint64_t t = k <= bias ? kTmin : (k >= bias + kTmax ? kTmax : k - bias);
      if (digit < t) break;
      w *= kBase - t;
      if (w > (std::uint64_t{1} << 40)) return std::nullopt;
    }
    const std::uint64_t points = out.size() + 1;
    bias = adapt(i - old_i, points, old_i == 0);
    n += i / points;
    i %= points;
    if (n > kMax || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(i), static_cast<char32_t>(n));
    ++i;
  }
  return out;
}

// (label, ending) split at the first ".".
std::pair<std::string_view, std::string_view> split_first(std::string_view domain) {
  const auto dot = domain.find('.');
  if (dot == std::string_view::npos) return {domain, {}};
  return {domain.substr(0, dot), domain.substr(dot + 1)};
}

std::vector<std::string_view> hyphen_pieces(std::string_view label) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const auto dash = label.find('-', start);
    out.push_back(label.substr(start, dash == std::string_view::npos ? std::string_view::npos
                                                                        : dash - start));
    if (dash == std::string_view::npos) return out;
    start = dash + 1;
  }
}

// The first candidate `reg` resembles, by the four tests in order.
std::optional<std::string> resembled(std::string_view reg, std::string_view sender_domain,
                                     const std::vector<std::string_view>& candidates) {
  const std::string r = decoded(reg);
  const auto [label, ending] = split_first(r);
  const std::u32string label_chars = chars_of(label);
  const std::string skel = skeleton(label);
  const std::string l = decoded(ascii_lower(sender_domain));
  for (auto c : candidates) {
    if (c == reg) continue;
    const auto [c_label, c_ending] = split_first(c);
    const std::u32string c_chars = chars_of(c_label);
    const bool brand = listed(kBrands, c);
    if (label != c_label && c_chars.size() >= 4 && skel == skeleton(c_label)) return std::string(c);
    if (ending == c_ending && c_chars.size() >= 6 && edit_distance(label_chars, c_chars) == 1)
      return std::string(c);
    if (brand && c_chars.size() >= 5 && label != c_label &&
        label.find('-') != std::string_view::npos) {
      const auto pieces = hyphen_pieces(label);
      if (std::find(pieces.begin(), pieces.end(), c_label) != pieces.end()) return std::string(c);
    }
    if (brand && l.size() > c.size() && l.starts_with(c) && l[c.size()] == '.')
      return std::string(c);
  }
  return std::nullopt;
}

struct WrittenEntry {
  std::int64_t filled_ms = 0;
  Domains domains;
};

struct Written {
  std::mutex mu;
  std::map<std::string, WrittenEntry, std::less<>> map;
};

Written& written() {
  static Written w;
  return w;
}

constexpr std::size_t kWrittenAccounts = 64;
constexpr std::int64_t kWrittenFreshSeconds = 59;

}  // namespace

std::string registrable(std::string_view host) { return orvel_core::signin::registrable(host); }

std::string domain_of(std::string_view address) {
  const auto at = address.rfind('@');
  if (at == std::string_view::npos) return {};
  return std::string(address.substr(at + 1));
}

std::string decoded(std::string_view domain) {
  std::string out;
  for (std::size_t start = 0;;) {
    const auto dot = domain.find('.', start);
    const auto label = domain.substr(start, dot == std::string_view::npos ? std::string_view::npos
                                                                            : dot - start);
    std::optional<std::u32string> chars;
    if (label.size() > 3 && label.starts_with("xn--")) chars = punycode(label.substr(4));
    if (chars) out += utf8_of(*chars);
    else out.append(label);
    if (dot == std::string_view::npos) return out;
    out.push_back('.');
    start = dot + 1;
  }
}

std::string skeleton(std::string_view label) {
  std::string folded;
  for (std::size_t i = 0; i < label.size();) {
    const auto d = unicode::decode(label, i);
    i += d.len;
    char32_t c = unicode::to_lower(d.c);
    for (const auto& [from, to] : kLatin)
      if (c == from) c = static_cast<char32_t>(to);
    for (const auto& [from, to] : kSigns)
      if (c == from) c = static_cast<char32_t>(to);
    unicode::append_utf8(folded, c);
  }
  folded = replaced(folded, "rn", "m");
  folded = replaced(folded, "vv", "w");
  folded = replaced(folded, "cl", "d");
  std::erase_if(folded, [](char c) { return c == '-' || c == '_'; });
  return folded;
}

std::string name_of(std::string_view name) {
  const std::string lower = unicode_lower(name);
  std::string_view s = unicode::trim(lower);
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return joined(words(s));
}

bool counts(std::string_view name) {
  const auto ws = words(name);
  if (ws.size() < 2 || unicode::count_chars(name) < 5) return false;
  if (name.find('@') != std::string_view::npos) return false;
  for (auto w : ws) {
    std::size_t letters = 0;
    for (std::size_t i = 0; i < w.size();) {
      const auto d = unicode::decode(w, i);
      i += d.len;
      if (unicode::is_ascii_digit(d.c)) return false;
      if (unicode::is_alphabetic(d.c)) ++letters;
    }
    if (letters < 2 || listed(kRoleWords, w)) return false;
  }
  return true;
}

bool via(std::string_view name) { return ascii_lower(name).find(" via ") != std::string::npos; }

std::string read_text(std::string_view text) {
  std::size_t end = 0;
  for (std::size_t n = 0; end < text.size() && n < 4000; ++n) end += unicode::decode(text, end).len;
  return joined(words(ascii_lower(text.substr(0, end))));
}

std::optional<bool> asks(std::string_view text) {
  for (auto p : kMoneyPhrases)
    if (text.find(p) != std::string_view::npos) return true;
  for (auto p : kAccountPhrases)
    if (text.find(p) != std::string_view::npos) return false;
  return std::nullopt;
}

std::size_t edit_distance(std::u32string_view a, std::u32string_view b) {
  // Three rows of the optimal-string-alignment table.
  std::vector<std::size_t> before(b.size() + 1), prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        cur[j] = std::min(cur[j], before[j - 2] + 1);
    }
    std::swap(before, prev);
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

Domains written_domains(orvel_store::Store& store, std::string_view account) {
  auto& cache = written();
  const std::int64_t now = orvel_core::time::now_ms();
  {
    std::lock_guard lock(cache.mu);
    if (auto it = cache.map.find(account); it != cache.map.end()) {
      // A clock that went back counts as stale, so the list is read again.
      const std::int64_t elapsed = now - it->second.filled_ms;
      if (elapsed >= 0 && elapsed / 1000 <= kWrittenFreshSeconds) return it->second.domains;
    }
  }
  auto list = std::make_shared<std::vector<std::string>>();
  if (auto found = store.mail_facts().written_domains(account)) {
    list->reserve(found->size());
    for (const auto& d : *found) list->push_back(registrable(d));
  }
  Domains shared = std::move(list);
  std::lock_guard lock(cache.mu);
  if (cache.map.size() >= kWrittenAccounts) cache.map.clear();
  cache.map.insert_or_assign(std::string(account), WrittenEntry{now, shared});
  return shared;
}

std::optional<Impostor> check(orvel_store::Store& store, std::string_view account,
                              const orvel_api::mail::Header& header, std::string_view raw_name,
                              const std::vector<std::string>& own) {
  if (!header.from.address) return std::nullopt;
  const std::string_view trimmed = unicode::trim(*header.from.address);
  if (trimmed.empty() || trimmed.find('@') == std::string_view::npos) return std::nullopt;
  for (const auto& o : own)
    if (ascii_iequals(unicode::trim(o), trimmed)) return std::nullopt;
  if (header.unsubscribe) return std::nullopt;
  if (via(raw_name) || via(header.from.name)) return std::nullopt;
  const std::string sender = ascii_lower(trimmed);
  if (auto known = store.mail_facts().has_written_to(account, sender); known && *known) return std::nullopt;

  const std::string sender_domain = domain_of(sender);
  const std::string reg = registrable(sender_domain);
  std::vector<std::string> own_domains;
  own_domains.reserve(own.size());
  for (const auto& o : own) own_domains.push_back(registrable(domain_of(unicode::trim(o))));

  const std::string name = name_of(header.from.name);
  if (counts(name)) {
    auto usual = store.mail_facts().written_by_name(account, name);
    for (const auto& w : usual ? *usual : std::vector<std::string>{}) {
      if (w == sender) continue;
      if (std::any_of(own.begin(), own.end(),
                      [&](const std::string& o) { return ascii_iequals(unicode::trim(o), w); }))
        continue;
      const std::string wr = registrable(domain_of(w));
      if (wr != reg || listed(kFreeMail, reg)) return Impostor::Name{w};
    }
  }

  if (std::find(own_domains.begin(), own_domains.end(), reg) == own_domains.end()) {
    const Domains known = written_domains(store, account);
    if (std::find(known->begin(), known->end(), reg) == known->end()) {
      std::vector<std::string_view> candidates;
      auto add = [&](std::string_view c) {
        if (std::find(candidates.begin(), candidates.end(), c) == candidates.end())
          candidates.push_back(c);
      };
      for (const auto& d : own_domains) add(d);
      for (const auto& d : *known) add(d);
      for (auto d : kBrands) add(d);
      if (auto like = resembled(reg, sender_domain, candidates))
        return Impostor::Lookalike{reg, std::move(*like)};
    }
  }

  auto google = store.mail_facts().is_google(account);
  if (!google || !*google) return std::nullopt;
  auto auth = store.mail_facts().auth_read(account, header.id);
  if (!auth || !*auth || !(*auth)->empty()) return std::nullopt;
  const std::string& text = header.text ? *header.text : header.preview;
  if (auto money = asks(read_text(text))) return Impostor::Unverified{reg, *money};
  return std::nullopt;
}

namespace detail {

std::size_t written_entries() {
  auto& cache = written();
  std::lock_guard lock(cache.mu);
  return cache.map.size();
}

void forget_written() {
  auto& cache = written();
  std::lock_guard lock(cache.mu);
  cache.map.clear();
}

}  // namespace detail

}  // namespace orvel_engine::impostor
