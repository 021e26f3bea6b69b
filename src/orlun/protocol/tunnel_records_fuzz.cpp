// Fuzzes the reading of the tunnel service's answers: a created tunnel, a
// certificate and the error body. Never crash; a body reads the same way
// twice, and a refused one says why.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orlun/protocol/api.hpp"
#include "orvel_core/json/json.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

template <class Read>
void reads_alike(std::string_view in, Read read) {
  auto a = read(in);
  auto b = read(in);
  require(a.has_value() == b.has_value());
  if (a) require(orvel_core::json::debug_text(*a) == orvel_core::json::debug_text(*b));
  else require(!a.error().text().empty() && a.error().text() == b.error().text());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  namespace api = orlun::protocol::api;
  reads_alike(in, api::read_create_tunnel_response);
  reads_alike(in, api::read_certificate_info);
  reads_alike(in, api::read_api_error);
  if (auto created = api::read_create_tunnel_response(in)) {
    // The token shows in the debug text only as the secret's mark.
    require(orvel_core::json::debug_text(*created).find("[secret]") != std::string::npos);
  }
  return 0;
}
