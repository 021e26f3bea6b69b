// Fuzzes what the guard reads of a request before anyone is admitted: an
// Authorization value and an authority. Never crash; a parsed authority reads
// back the same from its own text, is lower case and names a port only when
// the input did; a Basic user name never holds a colon.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orvel_server/guard/authority.hpp"
#include "orvel_server/guard/credentials.hpp"

namespace {
void require(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace orvel_server::guard;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto c = parse_authorization(in)) {
    if (auto* b = std::get_if<Basic>(&*c)) require(b->user.find(':') == std::string::npos);
    if (auto* t = std::get_if<Bearer>(&*c)) require(!t->token.empty());
  }
  if (auto a = Authority::parse(in)) {
    auto again = Authority::parse(a->text());
    require(again && *again == *a);
    for (char ch : a->host) require(!(ch >= 'A' && ch <= 'Z'));
    require(a->port.has_value() == (in.find(':') != std::string_view::npos));
  }
  require(!cookie_name(in, true).empty());
  return 0;
}
