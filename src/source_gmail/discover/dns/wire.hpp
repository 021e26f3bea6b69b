#pragma once

// The DNS message format of RFC 1035 as the stub resolver speaks it: the
// question it sends, and the checks and record reading of an answer. Only
// CNAME, MX and SRV records of class IN are read. Pure except `question`
// and `secure_random` (draw random bytes) and `resolvers` (reads the
// system's resolver file); any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "orvel_core/result.hpp"
#include "source_gmail/discover/fail.hpp"

namespace source_gmail::discover::dns {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint16_t kCname = 5;
inline constexpr std::uint16_t kMx = 15;
inline constexpr std::uint16_t kSrv = 33;

// One record taken from an answer. Names are lower-case ASCII without a
// trailing dot; the root is the empty text.
struct Record {
  struct Mx {
    std::uint16_t preference = 0;
    std::string exchange;
    bool operator==(const Mx&) const = default;
  };
  struct Srv {
    std::uint16_t priority = 0;
    std::uint16_t weight = 0;
    std::uint16_t port = 0;
    std::string target;
    bool operator==(const Srv&) const = default;
  };
  std::variant<Mx, Srv> v;
  bool operator==(const Record&) const = default;
};

}  // namespace source_gmail::discover::dns

namespace source_gmail::discover::dns::wire {

// Fills `out` from OpenSSL's secure generator, or from the operating
// system's random device when that fails: question IDs and the weighted
// order of service records draw from here.
void secure_random(std::span<std::uint8_t> out);

// The query for an ASCII host name and record type, with a random ID; none
// when the name cannot be encoded (an empty or over-long label, a byte at or
// above 0x80, an encoded name over 255 bytes).
std::optional<Bytes> question(std::string_view name, std::uint16_t type);
// The same with the given ID.
std::optional<Bytes> question(std::string_view name, std::uint16_t type, std::array<std::uint8_t, 2> id);

// Success when the answer is a response to this query (same ID, QR set,
// opcode 0); else Fail::Unanswered.
orvel_core::Result<void, Fail> header(std::span<const std::uint8_t> answer, std::span<const std::uint8_t> query);

// The name that starts at `offset` (letter case as in the message) and the
// offset just after it (after the first compression pointer, when one was
// followed); none for a name that runs outside the message, points forward
// or to itself, holds a non-ASCII byte or a dot in a label, is longer than
// 253 characters or takes more than 255 labels and pointers.
std::optional<std::pair<std::string, std::size_t>> name(std::span<const std::uint8_t> message, std::size_t offset);

// The records of `type` for `name` (the converted name that was asked) in
// answer order, following CNAME records that stand after their owner's; an
// answer that does not match the query or is malformed is Unanswered, the
// response code "no such name" is Absent.
orvel_core::Result<std::vector<Record>, Fail> records(std::span<const std::uint8_t> answer,
                                                     std::span<const std::uint8_t> query, std::string_view name,
                                                     std::uint16_t type);

// The name servers of the "nameserver" lines of resolver-file text, in file
// order, duplicates kept. A scoped IPv6 word (fe80::1%eth0) is converted by
// the system's numeric address lookup and left out when that fails.
std::vector<boost::asio::ip::address> resolvers_in(std::string_view text);

// resolvers_in of /etc/resolv.conf; empty when the file cannot be read or is
// not UTF-8. Blocks (file read, address lookup).
std::vector<boost::asio::ip::address> resolvers();
// The same for another file.
std::vector<boost::asio::ip::address> resolvers(const char* path);

}  // namespace source_gmail::discover::dns::wire
