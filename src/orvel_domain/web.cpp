#include "orvel_domain/web.hpp"

#include <array>
#include <cstdint>
#include <exception>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "orvel_text/ascii.hpp"
#include "orvel_text/space.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_domain {
namespace {

namespace urls = boost::urls;

// Links with a longer text are refused before they are parsed.
constexpr std::size_t kMaxWebTarget = 2048;

enum class HostKind { None, Domain, V4, V6 };

// A parsed link. Boost.URL follows RFC 3986; what browsers do on top of it
// (lower case, IDNA, default ports, numeric hosts, dot segments, a "%" that
// starts no escape) is done here. Boost.URL holds the scheme and authority;
// the rest is kept as text, since RFC 3986 cannot hold a stray "%".
struct Link {
  urls::url url;     // scheme and authority only
  std::string tail;  // path, query and fragment as serialised
  std::string scheme;  // lower case
  HostKind kind = HostKind::None;
  std::string domain;  // ASCII lower case, when kind is Domain
  std::array<unsigned char, 4> v4{};
  std::array<unsigned char, 16> v6{};
};

std::string_view view(urls::string_view s) { return {s.data(), s.size()}; }

bool is_hex(char c) { return orvel_text::hex_value(c) >= 0; }

unsigned hex_value(char c) { return static_cast<unsigned>(orvel_text::hex_value(c)); }

void append_escape(std::string& out, unsigned char b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0xF]);
}

// The schemes whose hosts browsers lower-case, convert and read as numbers.
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Characters browsers accept in a path, query or fragment but RFC 3986 does
// not; they are percent-encoded before parsing. A backslash is left to fail
// the parse.
bool needs_escape(unsigned char c, bool in_fragment) {
  if (c >= 0x80 || c <= 0x20 || c == 0x7F) return true;
  switch (c) {
    case '"': case '<': case '>': case '`': case '{': case '}': case '|': case '^': case '[':
    case ']':
      return true;
    case '#':
      return in_fragment;
    default:
      return false;
  }
}

// The link text with what RFC 3986 refuses but browsers accept escaped: the
// non-ASCII bytes of the user information and the host (decoded again and
// converted with IDNA below), and the characters above after the authority.
// `tail_at` is set to where the path begins in the result.
std::string prepare(std::string_view text, std::size_t& tail_at) {
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  tail_at = 0;
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::string(text);
  out.append(text.substr(0, colon + 1));
  std::size_t i = colon + 1;
  if (text.substr(i).starts_with("//")) {
    out.append("//");
    i += 2;
    std::size_t end = text.find_first_of("/?#", i);
    if (end == std::string_view::npos) end = text.size();
    std::string_view authority = text.substr(i, end - i);
    std::size_t at = authority.rfind('@');
    for (std::size_t k = 0; k < authority.size(); ++k) {
      auto c = static_cast<unsigned char>(authority[k]);
      bool in_userinfo = at != std::string_view::npos && k < at;
      if (c >= 0x80 || (in_userinfo && c == '@')) append_escape(out, c);
      else out.push_back(authority[k]);
    }
    i = end;
  }
  tail_at = out.size();
  bool in_fragment = false;
  for (; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (needs_escape(c, in_fragment)) {
      append_escape(out, c);
    } else {
      if (c == '#') in_fragment = true;
      out.push_back(text[i]);
    }
  }
  return out;
}

bool starts_escape(std::string_view text, std::size_t i) {
  return i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2]);
}

// The text with each "%" that starts no escape written as "%25", which
// RFC 3986 can hold.
std::string escape_stray_percent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    out.push_back(text[i]);
    if (text[i] == '%' && !starts_escape(text, i)) out.append("25");
  }
  return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (c != b[i]) return false;
  }
  return true;
}

bool single_dot(std::string_view s) { return s == "." || ascii_iequal(s, "%2e"); }

bool double_dot(std::string_view s) {
  return s == ".." || ascii_iequal(s, ".%2e") || ascii_iequal(s, "%2e.") ||
         ascii_iequal(s, "%2e%2e");
}

// The path of a special link with its dot segments resolved the way the URL
// Standard's path parser does: "." (or "%2e") goes, ".." also takes the
// segment before it, and either one last leaves the path ending in "/".
std::string without_dot_segments(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> kept;
  std::string_view rest = path.substr(1);  // the leading "/"
  for (;;) {
    std::size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    if (double_dot(segment)) {
      if (!kept.empty()) kept.pop_back();
      if (last) kept.emplace_back();
    } else if (single_dot(segment)) {
      if (last) kept.emplace_back();
    } else {
      kept.push_back(segment);
    }
    if (last) break;
    rest.remove_prefix(slash + 1);
  }
  std::string out;
  out.reserve(path.size());
  for (auto segment : kept) {
    out.push_back('/');
    out.append(segment);
  }
  return out;
}

// One part of a numeric host: decimal, hex after "0x", octal after "0".
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t v = 0;
  for (char c : s) {
    unsigned d;
    if (radix == 16 && is_hex(c)) d = hex_value(c);
    else if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else return std::nullopt;
    if (d >= radix) return std::nullopt;
    v = v * radix + d;
    if (v > 0xFFFFFFFFull) v = 0x100000000ull;  // too large either way; keeps from overflowing
  }
  return v;
}

std::optional<std::array<unsigned char, 4>> parse_ipv4(std::string_view domain) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    std::size_t dot = domain.find('.', start);
    parts.push_back(domain.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t k = 0; k + 1 < numbers.size(); ++k)
    if (numbers[k] > 255) return std::nullopt;
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t v = numbers.back();
  for (std::size_t k = 0; k + 1 < numbers.size(); ++k) v += numbers[k] << (8 * (3 - k));
  return std::array<unsigned char, 4>{static_cast<unsigned char>(v >> 24),
                                      static_cast<unsigned char>(v >> 16),
                                      static_cast<unsigned char>(v >> 8),
                                      static_cast<unsigned char>(v)};
}

// Sets the host of a link with a special scheme from its decoded text: a
// domain in ASCII, or an IPv4 address when it ends in a number. False when
// the text is no valid host.
bool set_domain_host(Link& link, std::string_view decoded) {
  std::optional<std::string> ascii = domain_to_ascii(decoded);
  if (!ascii || ascii->empty()) return false;
  for (unsigned char c : *ascii) {
    if (c <= 0x20 || c == 0x7F) return false;
    switch (c) {
      case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@': case '[':
      case '\\': case ']': case '^': case '|':
        return false;
      default:
        break;
    }
  }
  if (ends_in_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return false;
    link.url.set_host_ipv4(urls::ipv4_address(*v4));
    link.kind = HostKind::V4;
    link.v4 = *v4;
    link.domain.clear();
    return true;
  }
  auto encoded = urls::make_pct_string_view(*ascii);
  if (!encoded) return false;
  link.url.set_encoded_host(*encoded);
  link.kind = HostKind::Domain;
  link.domain = std::move(*ascii);
  return true;
}

std::optional<Link> parse_link_unguarded(std::string_view text) {
  // Leading and trailing C0 controls and spaces go, and so do tabs and line
  // breaks anywhere.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string cleaned;
  cleaned.reserve(text.size());
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);

  std::size_t tail_at = 0;
  const std::string prepared = prepare(cleaned, tail_at);
  const std::string_view head = std::string_view(prepared).substr(0, tail_at);
  std::string tail = prepared.substr(tail_at);
  // The whole link must parse, with stray "%" escaped; Boost.URL then keeps
  // only the scheme and authority.
  if (!urls::parse_uri(std::string(head) + escape_stray_percent(tail))) return std::nullopt;
  auto parsed = urls::parse_uri(head);
  if (!parsed) return std::nullopt;
  // Boost.URL reads a host that begins with a dotted quad ("8.8.8.8.8",
  // "1.2.3.4.example.com") as that address followed by a path. Such a host is
  // parsed in place of a stand-in name and then judged as a whole below.
  std::optional<std::string> whole_host;
  std::string stand_in;
  if (!parsed->encoded_path().empty()) {
    std::size_t slashes = head.find("//");
    if (slashes == std::string_view::npos) return std::nullopt;
    std::string_view authority = head.substr(slashes + 2);
    std::size_t at = authority.rfind('@');
    std::string_view userinfo = at == std::string_view::npos ? "" : authority.substr(0, at + 1);
    std::string_view hostport = at == std::string_view::npos ? authority : authority.substr(at + 1);
    std::size_t colon = hostport.rfind(':');
    std::string_view host = hostport.substr(0, colon);
    std::string_view port = colon == std::string_view::npos ? "" : hostport.substr(colon);
    auto encoded = urls::make_pct_string_view(host);
    if (!encoded) return std::nullopt;
    whole_host = std::string(encoded->decode());
    stand_in = std::string(head.substr(0, slashes + 2)) + std::string(userinfo) + "x" +
               std::string(port);
    parsed = urls::parse_uri(stand_in);
    if (!parsed || !parsed->encoded_path().empty()) return std::nullopt;
  }
  Link link{urls::url(*parsed), std::move(tail)};
  link.url.normalize_scheme();
  link.scheme = std::string(view(link.url.scheme()));
  const bool special = is_special(link.scheme);

  if (special) {
    if (!link.url.has_authority()) return std::nullopt;
    std::size_t path_end = link.tail.find_first_of("?#");
    if (path_end == std::string::npos) path_end = link.tail.size();
    link.tail.replace(0, path_end, without_dot_segments(link.tail.substr(0, path_end)));
    switch (link.url.host_type()) {
      // A dotted quad is read again like any host, so that one with more
      // numeric labels than an address has is refused.
      case urls::host_type::ipv4:
      case urls::host_type::name: {
        std::string decoded = whole_host ? *whole_host : link.url.host();
        if (decoded.empty() || !set_domain_host(link, decoded)) return std::nullopt;
        break;
      }
      case urls::host_type::ipv6: {
        auto v6 = link.url.host_ipv6_address();
        link.url.set_host_ipv6(v6);  // the canonical form
        link.kind = HostKind::V6;
        link.v6 = v6.to_bytes();
        break;
      }
      default:
        return std::nullopt;
    }
  }

  // An empty password is no password, and empty credentials are none.
  if (link.url.has_password() && link.url.encoded_password().empty()) link.url.remove_password();
  if (link.url.has_userinfo() && !link.url.has_password() && link.url.encoded_user().empty()) {
    link.url.remove_userinfo();
  }

  if (link.url.has_port()) {
    std::string_view digits = view(link.url.port());
    if (digits.empty()) {
      link.url.remove_port();
    } else {
      std::uint32_t port = 0;
      for (char c : digits) {
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        if (port > 65535) return std::nullopt;
      }
      if (special && default_port(link.scheme) == port) link.url.remove_port();
      else if (special) link.url.set_port_number(static_cast<std::uint16_t>(port));
    }
  }
  return link;
}

// Boost.URL may throw on allocation or on limits; a link it cannot take is
// simply not a link.
std::optional<Link> parse_link(std::string_view text) {
  try {
    return parse_link_unguarded(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string serialised(const Link& link) {
  return std::string(view(link.url.buffer())) + link.tail;
}

void remove_fragment(Link& link) {
  std::size_t hash = link.tail.find('#');
  if (hash != std::string::npos) link.tail.erase(hash);
}

std::string_view strip_trailing_dots(std::string_view host) {
  while (host.ends_with('.')) host.remove_suffix(1);
  return host;
}

bool ends_with_any(std::string_view host, std::initializer_list<std::string_view> ends) {
  for (auto e : ends)
    if (host.ends_with(e)) return true;
  return false;
}

// Invisible characters, and those that change the direction of text, which
// can make a link read as another.
bool is_hidden_char(char32_t c) {
  return c == 0x061C || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF;
}

bool has_user_or_password(const Link& link) {
  return !link.url.encoded_user().empty() || link.url.has_password();
}

}  // namespace

bool ends_in_number(std::string_view domain) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    std::size_t dot = domain.find('.', start);
    parts.push_back(domain.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    for (char c : last.substr(2))
      if (!is_hex(c)) return false;
    return true;
  }
  return false;
}

std::optional<WebTarget> web_target(std::string_view link_text) {
  std::string_view text = orvel_text::trim_white_space(link_text);
  if (text.size() > kMaxWebTarget) return std::nullopt;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c;
    std::size_t len = orvel_text::next_char(text, i, c);
    // A byte that is not UTF-8 cannot be judged, so it refuses the link too.
    if (c <= 0x20 || (c >= 0x7F && c <= 0x9F) || orvel_text::is_white_space(c) ||
        is_hidden_char(c) || (c == 0xFFFD && len == 1)) {
      return std::nullopt;
    }
    i += len;
  }
  std::optional<Link> link = parse_link(text);
  if (!link || link->scheme != "https") return std::nullopt;
  if (has_user_or_password(*link)) return std::nullopt;
  if (link->url.has_port()) return std::nullopt;  // a written 443 was dropped
  if (link->kind != HostKind::Domain) return std::nullopt;
  std::string host(strip_trailing_dots(link->domain));
  if (host == "localhost" || host.find('.') == std::string::npos) return std::nullopt;
  if (ends_with_any(host, {".localhost", ".local", ".internal", ".lan", ".home.arpa", ".intranet",
                           ".corp"})) {
    return std::nullopt;
  }
  bool numeric = true;
  for (char c : host)
    if (c != '.' && (c < '0' || c > '9')) numeric = false;
  if (numeric) return std::nullopt;
  std::optional<std::string> site = registrable(host);
  if (!site) return std::nullopt;
  return WebTarget{serialised(*link), std::move(host), std::move(*site)};
}

bool public_target(std::string_view link_text) {
  std::optional<Link> link = parse_link(orvel_text::trim_white_space(link_text));
  if (!link || link->scheme != "https") return false;
  if (has_user_or_password(*link) || link->url.has_port()) return false;
  switch (link->kind) {
    case HostKind::V4:
      return !refused_address(link->v4);
    case HostKind::V6:
      return !refused_address(link->v6);
    case HostKind::Domain: {
      std::string_view host = strip_trailing_dots(link->domain);
      if (host == "localhost") return false;
      if (ends_with_any(host, {".localhost", ".local", ".internal", ".lan", ".home.arpa"})) {
        return false;
      }
      return host.find('.') != std::string_view::npos;
    }
    case HostKind::None:
      return false;
  }
  return false;
}

std::optional<std::string> link_host(std::string_view link_text) {
  std::optional<Link> link = parse_link(orvel_text::trim_white_space(link_text));
  if (!link) return std::nullopt;
  try {
    switch (link->kind) {
      case HostKind::Domain: {
        std::string_view host = strip_trailing_dots(link->domain);
        if (host.empty()) return std::nullopt;
        return std::string(host);
      }
      case HostKind::V4:
        return urls::ipv4_address(link->v4).to_string();
      case HostKind::V6:
        return urls::ipv6_address(link->v6).to_string();
      case HostKind::None:
        return std::nullopt;
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::optional<ParsedUrl> parse_url(std::string_view link_text) {
  std::optional<Link> link = parse_link(link_text);
  if (!link) return std::nullopt;
  try {
    ParsedUrl out;
    out.url = serialised(*link);
    out.scheme = link->scheme;
    out.host = link->kind == HostKind::Domain ? link->domain : std::string(view(link->url.encoded_host()));
    std::size_t path_end = link->tail.find_first_of("?#");
    out.path = link->tail.substr(0, path_end);
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string percent_normal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '%' && starts_escape(text, i)) {
      auto b = static_cast<unsigned char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      bool plain = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
                   b == '-' || b == '.' || b == '_' || b == '~';
      if (plain) out.push_back(static_cast<char>(b));
      else append_escape(out, b);
      i += 3;
    } else {
      out.push_back(text[i]);
      ++i;
    }
  }
  return out;
}

std::optional<std::string> url_key(std::string_view link_text) {
  std::optional<Link> link = parse_link(link_text);
  if (!link || (link->scheme != "http" && link->scheme != "https")) return std::nullopt;
  try {
    remove_fragment(*link);
    if (link->kind == HostKind::Domain && link->domain.ends_with('.')) {
      std::string_view stripped = strip_trailing_dots(link->domain);
      if (!stripped.empty() && !set_domain_host(*link, std::string(stripped))) {
        return std::nullopt;
      }
    }
    std::optional<Link> again = parse_link(percent_normal(serialised(*link)));
    if (!again) return std::nullopt;
    remove_fragment(*again);
    return percent_normal(serialised(*again));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace orvel_domain
