#pragma once

// Host names and the Public Suffix List: the ASCII form of a host, its public
// suffix and registrable domain, and the address ranges that must never be
// contacted. The list is built into the program; its rule table is built once,
// on first use, and only read afterwards. Every operation is pure, never
// fails (a refusal is none or false) and may run on any thread.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace orvel_domain {

// Which section of the list a rule came from. A suffix that no rule decided
// (the implicit rule "*") has no section.
enum class Section : std::uint8_t { Icann, Private };

// Hashes rule texts with a per-process random key, so that which hosts
// collide cannot be known in advance.
struct SeededHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept;
};

// The parsed list: rule text in ASCII form → the rule's section.
struct Rules {
  using Map = std::unordered_map<std::string, Section, SeededHash, std::equal_to<>>;
  Map exact;      // plain rules
  Map wildcard;   // "*.x" stored as "x"
  Map exception;  // "!x" stored as "x"
};

// The rule table of a list text (lines of LF, sections between the BEGIN and
// END markers, rules that do not convert to ASCII left out). `rules` is this
// over the built-in list.
Rules parse_rules(std::string_view list_text);

// The shared table of the built-in list, built on the first call (concurrent
// first callers wait for it) and never changed or freed.
const Rules& rules();

// The UTS #46 conversion of a domain to ASCII (non-transitional, NFC input,
// lower-casing, Punycode for non-ASCII labels); none when it fails or the text
// holds a NUL. Empty labels and trailing dots are kept.
std::optional<std::string> domain_to_ascii(std::string_view domain);

// The host in ASCII lower case (one trailing dot dropped, international names
// in Punycode), or none for an empty name, an empty label, a bracketed
// address or a name that does not convert. IPv4 literals pass unchanged.
std::optional<std::string> ascii_host(std::string_view host);

using Suffix = std::pair<std::string, std::optional<Section>>;

// The public suffix of the host by the longest matching rule (an exception
// wins at the shortest length at which it matches), with that rule's section.
std::optional<Suffix> public_suffix(std::string_view host);
std::optional<Suffix> public_suffix(const Rules& rules, std::string_view host);

// The public suffix plus one label; none for a numeric last label (an IPv4
// address), for a host that is itself a public suffix, or for a host that
// `ascii_host` refuses.
std::optional<std::string> registrable(std::string_view host);
std::optional<std::string> registrable(const Rules& rules, std::string_view host);

// The version and commit named in the header of the built-in list (among its
// first 40 lines), each empty when absent.
std::pair<std::string, std::string> version();
std::pair<std::string, std::string> list_version(std::string_view list_text);

// True when the address lies in a local, private, shared, documentation,
// benchmarking, multicast or reserved range and must not be contacted. An
// IPv4-mapped or 6to4 IPv6 address is judged as the IPv4 address it carries;
// the IPv4-translated and NAT64 forms are refused whatever they carry. Both
// take network byte order, as Asio's and Boost.URL's to_bytes() give it.
bool refused_address(const std::array<unsigned char, 4>& v4);
bool refused_address(const std::array<unsigned char, 16>& v6);

// Any address of either family, such as boost::asio::ip::address.
template <class Address>
  requires requires(const Address& a) {
    { a.is_v4() } -> std::convertible_to<bool>;
    a.to_v4().to_bytes();
    a.to_v6().to_bytes();
  }
bool refused_address(const Address& a) {
  return a.is_v4() ? refused_address(a.to_v4().to_bytes()) : refused_address(a.to_v6().to_bytes());
}

namespace detail {

// The list text built into the program.
extern const std::string_view kSuffixList;

}  // namespace detail
}  // namespace orvel_domain
