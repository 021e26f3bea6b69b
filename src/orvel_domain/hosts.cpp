#include "orvel_domain/hosts.hpp"

#include <dlfcn.h>
#include <idn2.h>

#include <mutex>
#include <random>
#include <vector>

#include "orvel_domain/siphash.hpp"
#include "orvel_text/ascii.hpp"
#include "orvel_text/space.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_domain {
namespace {

// The hash key, drawn once per process.
struct SipKey {
  std::uint64_t k0, k1;
};

const SipKey& sip_key() {
  static const SipKey key = [] {
    std::random_device rd;
    auto word = [&rd] { return (std::uint64_t{rd()} << 32) ^ rd(); };
    return SipKey{word(), word()};
  }();
  return key;
}

bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A name that the IDNA conversion gives back unchanged: lower-case ASCII
// letters, digits and hyphens in labels of 1 to 63 bytes, none beginning or
// ending with a hyphen or holding one in its third and fourth place (which
// also leaves out A-labels). Most of the suffix list is such names;
// converting each one made every process start pay for the whole list.
bool plain_ascii_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '.') {
      if (label == 0 || label > 63) return false;
      const std::string_view l = name.substr(i - label, label);
      if (l.front() == '-' || l.back() == '-' || (l.size() >= 4 && l.substr(2, 2) == "--")) return false;
      label = 0;
      continue;
    }
    const char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    ++label;
  }
  return true;
}

// The list's lines: split at LF, one CR dropped, white space trimmed.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!f(orvel_text::trim_white_space(line))) return;
    if (nl == std::string_view::npos) return;
    start = nl + 1;
  }
}

// Start offsets of the labels of an ASCII host.
std::vector<std::size_t> label_starts(std::string_view host) {
  std::vector<std::size_t> starts{0};
  for (std::size_t i = 0; i < host.size(); ++i)
    if (host[i] == '.') starts.push_back(i + 1);
  return starts;
}

const Section* find(const Rules::Map& map, std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

// The public suffix of a host already in the form `ascii_host` gives.
Suffix suffix_of(const Rules& rules, std::string_view host) {
  const std::vector<std::size_t> starts = label_starts(host);
  const std::size_t n = starts.size();
  std::size_t best = 1;
  std::optional<Section> section;
  for (std::size_t h = 1; h <= n; ++h) {
    std::string_view candidate = host.substr(starts[n - h]);
    if (const Section* s = find(rules.exception, candidate)) {
      std::string_view rest = h == 1 ? std::string_view() : host.substr(starts[n - h + 1]);
      return {std::string(rest), *s};
    }
    if (const Section* s = find(rules.exact, candidate)) {
      best = h;
      section = *s;
    }
    if (h >= 2) {
      if (const Section* s = find(rules.wildcard, host.substr(starts[n - h + 1]))) {
        best = h;
        section = *s;
      }
    }
  }
  return {std::string(host.substr(starts[n - best])), section};
}

std::optional<std::string> registrable_of(const Rules& rules, std::string_view host) {
  const std::vector<std::size_t> starts = label_starts(host);
  std::string_view last = host.substr(starts.back());
  if (last.empty() || all_digits(last)) return std::nullopt;
  Suffix suffix = suffix_of(rules, host);
  std::size_t dots = 0;
  for (char c : suffix.first)
    if (c == '.') ++dots;
  const std::size_t n = starts.size();
  if (n <= dots + 1) return std::nullopt;
  return std::string(host.substr(starts[n - (dots + 2)]));
}

// libidn2, loaded on the first domain name that is mapped rather than at
// program start: most commands never map one. Never closed, as a linked
// library would not be. Without it (the library is part of every Debian
// system) no name maps.
struct Idn2 {
  decltype(&idn2_to_ascii_8z) to_ascii = nullptr;
  decltype(&idn2_free) free = nullptr;
};

const Idn2& idn2() {
  static const Idn2 loaded = [] {
    Idn2 f;
    void* handle = dlopen("libidn2.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!handle) return f;
    f.to_ascii = reinterpret_cast<decltype(f.to_ascii)>(dlsym(handle, "idn2_to_ascii_8z"));
    f.free = reinterpret_cast<decltype(f.free)>(dlsym(handle, "idn2_free"));
    if (!f.to_ascii || !f.free) f = Idn2{};
    return f;
  }();
  return loaded;
}

}  // namespace

std::size_t SeededHash::operator()(std::string_view text) const noexcept {
  return static_cast<std::size_t>(siphash13(sip_key().k0, sip_key().k1, text));
}

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  if (domain.find('\0') != std::string_view::npos) return std::nullopt;
  const Idn2& idn = idn2();
  if (!idn.to_ascii) return std::nullopt;
  const std::string in(domain);
  char* out = nullptr;
  int rc = idn.to_ascii(in.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc != IDN2_OK || out == nullptr) {
    idn.free(out);
    return std::nullopt;
  }
  std::string ascii(out);
  idn.free(out);
  orvel_text::ascii_lower_in_place(ascii);
  return ascii;
}

Rules parse_rules(std::string_view list_text) {
  Rules rules;
  std::optional<Section> section;
  for_each_line(list_text, [&](std::string_view line) {
    if (line.find("===BEGIN ICANN DOMAINS===") != std::string_view::npos) {
      section = Section::Icann;
    } else if (line.find("===BEGIN PRIVATE DOMAINS===") != std::string_view::npos) {
      section = Section::Private;
    } else if (line.find("===END") != std::string_view::npos) {
      section.reset();
    }
    if (!section) return true;
    std::size_t word_end = line.size();
    for (std::size_t i = 0; i < line.size();) {
      char32_t cp;
      std::size_t len = orvel_text::next_char(line, i, cp);
      if (orvel_text::is_white_space(cp)) {
        word_end = i;
        break;
      }
      i += len;
    }
    std::string_view word = line.substr(0, word_end);
    if (word.empty() || word.starts_with("//")) return true;
    Rules::Map* map = &rules.exact;
    if (word.starts_with("!")) {
      map = &rules.exception;
      word.remove_prefix(1);
    } else if (word.starts_with("*.")) {
      map = &rules.wildcard;
      word.remove_prefix(2);
    }
    if (plain_ascii_name(word)) {
      (*map)[std::string(word)] = *section;
      return true;
    }
    std::optional<std::string> ascii = domain_to_ascii(word);
    if (!ascii || ascii->empty()) return true;
    (*map)[std::move(*ascii)] = *section;
    return true;
  });
  return rules;
}

const Rules& rules() {
  // Built under the one-time guard of a function-local static.
  static const Rules* const shared = new Rules(parse_rules(detail::kSuffixList));
  return *shared;
}

std::optional<std::string> ascii_host(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty() || host.starts_with('.') || host.starts_with('[') ||
      host.find("..") != std::string_view::npos) {
    return std::nullopt;
  }
  std::optional<std::string> ascii = domain_to_ascii(host);
  if (!ascii || ascii->empty()) return std::nullopt;
  if (ascii->starts_with('.') || ascii->ends_with('.') ||
      ascii->find("..") != std::string::npos) {
    return std::nullopt;
  }
  return ascii;
}

std::optional<Suffix> public_suffix(std::string_view host) { return public_suffix(rules(), host); }

std::optional<Suffix> public_suffix(const Rules& rules, std::string_view host) {
  std::optional<std::string> ascii = ascii_host(host);
  if (!ascii) return std::nullopt;
  return suffix_of(rules, *ascii);
}

std::optional<std::string> registrable(std::string_view host) {
  return registrable(rules(), host);
}

std::optional<std::string> registrable(const Rules& rules, std::string_view host) {
  std::optional<std::string> ascii = ascii_host(host);
  if (!ascii) return std::nullopt;
  return registrable_of(rules, *ascii);
}

std::pair<std::string, std::string> version() { return list_version(detail::kSuffixList); }

std::pair<std::string, std::string> list_version(std::string_view list_text) {
  std::optional<std::string_view> ver;
  std::optional<std::string_view> commit;
  int seen = 0;
  for_each_line(list_text, [&](std::string_view line) {
    if (!ver && line.starts_with("// VERSION:")) {
      ver = orvel_text::trim_white_space(line.substr(11));
    } else if (!commit && line.starts_with("// COMMIT:")) {
      commit = orvel_text::trim_white_space(line.substr(10));
    }
    return ++seen < 40;
  });
  return {std::string(ver.value_or("")), std::string(commit.value_or(""))};
}

bool refused_address(const std::array<unsigned char, 4>& a) {
  const unsigned b0 = a[0], b1 = a[1], b2 = a[2];
  return b0 == 0 ||                                    // this network
         b0 == 10 ||                                   // private
         (b0 == 100 && (b1 & 0xC0) == 64) ||           // shared address space
         b0 == 127 ||                                  // loopback
         (b0 == 169 && b1 == 254) ||                   // link-local
         (b0 == 172 && (b1 & 0xF0) == 16) ||           // private
         (b0 == 192 && b1 == 0) ||                     // protocol assignments, documentation
         (b0 == 192 && b1 == 168) ||                   // private
         (b0 == 198 && (b1 & 0xFE) == 18) ||           // benchmarking
         (b0 == 198 && b1 == 51 && b2 == 100) ||       // documentation
         (b0 == 203 && b1 == 0 && b2 == 113) ||        // documentation
         b0 >= 224;                                    // multicast, reserved, broadcast
}

bool refused_address(const std::array<unsigned char, 16>& a) {
  auto zero = [&a](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i)
      if (a[i] != 0) return false;
    return true;
  };
  auto carried_v4 = [&a](std::size_t at) {
    return refused_address(std::array<unsigned char, 4>{a[at], a[at + 1], a[at + 2], a[at + 3]});
  };
  if (zero(0, 10) && a[10] == 0xFF && a[11] == 0xFF) return carried_v4(12);  // IPv4-mapped
  if (a[0] == 0x20 && a[1] == 0x02) return carried_v4(2);                    // 6to4
  return zero(0, 12) ||                                     // unspecified, loopback, compatible
         (zero(0, 8) && a[8] == 0xFF && a[9] == 0xFF && a[10] == 0 && a[11] == 0) ||  // translated
         (a[0] == 0x00 && a[1] == 0x64 && a[2] == 0xFF && a[3] == 0x9B) ||  // NAT64, the whole /32
         (a[0] == 0x01 && zero(1, 7) && a[7] <= 1) ||       // discard and dummy prefixes
         (a[0] == 0x20 && a[1] == 0x01 && a[2] <= 0x01) ||  // protocol assignments: Teredo,
                                                            // benchmarking, ORCHID
         (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0x0D && a[3] == 0xB8) ||  // documentation
         (a[0] == 0x3F && a[1] == 0xFF && (a[2] & 0xF0) == 0) ||            // documentation
         (a[0] == 0x5F && a[1] == 0x00) ||                  // segment routing
         (a[0] & 0xFE) == 0xFC ||                           // unique local
         (a[0] == 0xFE && (a[1] & 0x80) == 0x80) ||         // link-local and old site-local
         a[0] == 0xFF;                                      // multicast
}

}  // namespace orvel_domain
