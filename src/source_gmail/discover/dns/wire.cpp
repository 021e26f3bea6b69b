#include "source_gmail/discover/dns/wire.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

#include "orvel_text/ascii.hpp"
#include "orvel_text/space.hpp"
#include "orvel_text/utf8.hpp"

namespace source_gmail::discover::dns::wire {
namespace {

// The question name's bytes with the header, before the final zero byte.
constexpr std::size_t kQuestionNameEnd = 266;
constexpr std::size_t kNameText = 253;
constexpr std::size_t kNameSteps = 255;
// A resolver file longer than this is not read.
constexpr std::size_t kResolverFileLimit = 1 << 20;

std::uint16_t be16(std::span<const std::uint8_t> m, std::size_t at) {
  return static_cast<std::uint16_t>((m[at] << 8) | m[at + 1]);
}

bool is_response_to(std::span<const std::uint8_t> answer, std::span<const std::uint8_t> query) {
  return answer.size() >= 12 && query.size() >= 2 && answer[0] == query[0] && answer[1] == query[1] &&
         answer[2] >= 0x80 && answer[2] <= 0x87;
}

// A name in RDATA, which must end exactly where the RDATA does.
std::optional<std::string> rdata_name(std::span<const std::uint8_t> m, std::size_t at, std::size_t end) {
  auto n = name(m, at);
  if (!n || n->second != end) return std::nullopt;
  return orvel_text::ascii_lower(n->first);
}

std::optional<boost::asio::ip::address> plain_address(const std::string& word) {
  in_addr v4{};
  if (::inet_pton(AF_INET, word.c_str(), &v4) == 1) {
    boost::asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &v4, b.size());
    return boost::asio::ip::address_v4(b);
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, word.c_str(), &v6) == 1) {
    boost::asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &v6, b.size());
    return boost::asio::ip::address_v6(b);
  }
  return std::nullopt;
}

// An IPv6 address with its interface zone, as the system converts it.
std::optional<boost::asio::ip::address> scoped_address(const std::string& word) {
  const auto percent = word.find('%');
  if (percent == std::string::npos) return std::nullopt;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, word.substr(0, percent).c_str(), &v6) != 1) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(word.c_str(), "53", &hints, &found) != 0 || !found) return std::nullopt;
  std::optional<boost::asio::ip::address> out;
  if (found->ai_family == AF_INET6 && found->ai_addrlen >= sizeof(sockaddr_in6)) {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(found->ai_addr);
    boost::asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &sa->sin6_addr, b.size());
    out = boost::asio::ip::address_v6(b, sa->sin6_scope_id);
  }
  ::freeaddrinfo(found);
  return out;
}

}  // namespace

void secure_random(std::span<std::uint8_t> out) {
  if (out.empty() || RAND_bytes(out.data(), static_cast<int>(out.size())) == 1) return;
  std::random_device rd;
  for (std::size_t i = 0; i < out.size(); i += sizeof(unsigned)) {
    const unsigned v = rd();
    for (std::size_t k = 0; k < sizeof v && i + k < out.size(); ++k)
      out[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
  }
}

std::optional<Bytes> question(std::string_view name, std::uint16_t type) {
  std::array<std::uint8_t, 2> id{};
  secure_random(id);
  return question(name, type, id);
}

std::optional<Bytes> question(std::string_view name, std::uint16_t type, std::array<std::uint8_t, 2> id) {
  Bytes m = {id[0], id[1], 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = name.find('.', start);
    const std::string_view part = name.substr(start, dot == std::string_view::npos ? name.npos : dot - start);
    if (part.empty() || part.size() > 63) return std::nullopt;
    m.push_back(static_cast<std::uint8_t>(part.size()));
    for (char c : part) {
      if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
      m.push_back(static_cast<std::uint8_t>(c));
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (m.size() > kQuestionNameEnd) return std::nullopt;
  m.push_back(0x00);
  m.push_back(static_cast<std::uint8_t>(type >> 8));
  m.push_back(static_cast<std::uint8_t>(type));
  m.push_back(0x00);
  m.push_back(0x01);
  return m;
}

orvel_core::Result<void, Fail> header(std::span<const std::uint8_t> answer, std::span<const std::uint8_t> query) {
  if (!is_response_to(answer, query)) return orvel_core::Err(Fail::Unanswered);
  return {};
}

std::optional<std::pair<std::string, std::size_t>> name(std::span<const std::uint8_t> m, std::size_t offset) {
  std::size_t steps = 0;
  std::string text;
  std::optional<std::size_t> next;
  std::size_t at = offset;
  for (;;) {
    if (at >= m.size()) return std::nullopt;
    const std::uint8_t b = m[at];
    if (b == 0x00) return std::pair{std::move(text), next.value_or(at + 1)};
    if (b >= 0xC0) {
      if (at + 1 >= m.size()) return std::nullopt;
      const std::size_t target = static_cast<std::size_t>(b & 0x3F) * 256 + m[at + 1];
      if (target >= at) return std::nullopt;  // only strictly backwards
      if (!next) next = at + 2;
      if (steps >= kNameSteps) return std::nullopt;
      ++steps;
      at = target;
      continue;
    }
    if (b >= 0x40) return std::nullopt;
    const std::size_t len = b;
    if (at + 1 + len > m.size()) return std::nullopt;
    const auto label = m.subspan(at + 1, len);
    for (std::uint8_t c : label)
      if (c >= 0x80 || c == '.') return std::nullopt;
    if (!text.empty()) text += '.';
    text.append(label.begin(), label.end());
    if (text.size() > kNameText) return std::nullopt;
    if (steps >= kNameSteps) return std::nullopt;
    ++steps;
    at += 1 + len;
  }
}

orvel_core::Result<std::vector<Record>, Fail> records(std::span<const std::uint8_t> answer,
                                                     std::span<const std::uint8_t> query, std::string_view asked,
                                                     std::uint16_t type) {
  using orvel_core::Err;
  if (!is_response_to(answer, query)) return Err(Fail::Unanswered);
  auto q = name(answer, 12);
  if (!q) return Err(Fail::Unanswered);
  if (answer[2] & 0x02) return Err(Fail::Unanswered);  // truncated: never read
  if (be16(answer, 4) != 1) return Err(Fail::Unanswered);
  if (!orvel_text::ascii_iequals(q->first, asked)) return Err(Fail::Unanswered);
  std::size_t at = q->second;
  if (query.size() < 4 || at + 4 > answer.size() ||
      !std::equal(query.end() - 4, query.end(), answer.begin() + static_cast<std::ptrdiff_t>(at)))
    return Err(Fail::Unanswered);
  const unsigned rcode = answer[3] & 0x0F;
  if (rcode == 3) return Err(Fail::Absent);
  if (rcode != 0) return Err(Fail::Unanswered);

  std::string owner = orvel_text::ascii_lower(q->first);
  at += 4;
  std::vector<Record> out;
  const unsigned count = be16(answer, 6);
  for (unsigned i = 0; i < count; ++i) {
    auto rr = name(answer, at);
    if (!rr) return Err(Fail::Unanswered);
    at = rr->second;
    if (at + 10 > answer.size()) return Err(Fail::Unanswered);
    const std::uint16_t rtype = be16(answer, at);
    const std::uint16_t rclass = be16(answer, at + 2);
    const std::size_t rdlength = be16(answer, at + 8);
    at += 10;
    if (at + rdlength > answer.size()) return Err(Fail::Unanswered);
    const std::size_t end = at + rdlength;
    if (orvel_text::ascii_iequals(rr->first, owner) && rclass == 1) {
      if (rtype == kCname) {
        auto target = rdata_name(answer, at, end);
        if (!target) return Err(Fail::Unanswered);
        owner = std::move(*target);
      } else if (rtype == kMx && type == kMx && rdlength > 2) {
        auto exchange = rdata_name(answer, at + 2, end);
        if (!exchange) return Err(Fail::Unanswered);
        out.push_back(Record{Record::Mx{be16(answer, at), std::move(*exchange)}});
      } else if (rtype == kSrv && type == kSrv && rdlength > 6) {
        auto target = rdata_name(answer, at + 6, end);
        if (!target) return Err(Fail::Unanswered);
        out.push_back(
            Record{Record::Srv{be16(answer, at), be16(answer, at + 2), be16(answer, at + 4), std::move(*target)}});
      }
    }
    at = end;
  }
  return out;
}

std::vector<boost::asio::ip::address> resolvers_in(std::string_view text) {
  std::vector<boost::asio::ip::address> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto words = orvel_text::split_white_space(line);
    if (words.size() < 2 || words[0] != "nameserver") continue;
    const std::string word(words[1]);
    if (auto a = plain_address(word)) {
      out.push_back(*a);
    } else if (auto s = scoped_address(word)) {
      out.push_back(*s);
    }
  }
  return out;
}

std::vector<boost::asio::ip::address> resolvers() { return resolvers("/etc/resolv.conf"); }

std::vector<boost::asio::ip::address> resolvers(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text;
  char buf[4096];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<std::size_t>(in.gcount()));
    if (text.size() > kResolverFileLimit) return {};
  }
  if (in.bad() || !orvel_text::valid_utf8(text)) return {};
  return resolvers_in(text);
}

}  // namespace source_gmail::discover::dns::wire
