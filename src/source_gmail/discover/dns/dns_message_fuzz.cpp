// Fuzzes the DNS answer reader: the input is an answer to a fixed MX and a
// fixed SRV question (its ID patched to match, so the checks past the header
// are reached). Never crash; names that come out are lower-case ASCII of at
// most 253 characters.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "source_gmail/discover/dns/wire.hpp"

namespace {

namespace dns = source_gmail::discover::dns;

void require(bool ok) {
  if (!ok) std::abort();
}

void check_name(std::string_view n) {
  require(n.size() <= 253);
  for (char c : n) require(static_cast<unsigned char>(c) < 0x80 && !(c >= 'A' && c <= 'Z'));
}

void read_as(const dns::Bytes& answer, std::string_view asked, std::uint16_t type) {
  auto query = dns::wire::question(asked, type, {0xAB, 0xCD});
  require(query.has_value());
  dns::Bytes patched = answer;
  if (patched.size() >= 2) {
    patched[0] = 0xAB;
    patched[1] = 0xCD;
  }
  (void)dns::wire::header(patched, *query);
  auto found = dns::wire::records(patched, *query, asked, type);
  if (!found) return;
  for (const auto& r : *found) {
    if (const auto* mx = std::get_if<dns::Record::Mx>(&r.v)) check_name(mx->exchange);
    if (const auto* srv = std::get_if<dns::Record::Srv>(&r.v)) check_name(srv->target);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const dns::Bytes answer(data, data + size);
  read_as(answer, "example.com", dns::kMx);
  read_as(answer, "_imaps._tcp.example.com", dns::kSrv);
  for (std::size_t offset = 0; offset < size && offset < 64; ++offset) {
    if (auto n = dns::wire::name(answer, offset)) require(n->first.size() <= 253 && n->second <= size);
  }
  return 0;
}
