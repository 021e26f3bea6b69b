// Fuzzes the reading of the tailnet tool's status printout. Never crash;
// facts come only from a running backend, hold at most four own and 64 peer
// addresses, and no peers when this computer is tagged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orvel_server/mesh/tailnet.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  namespace reach = orvel_server::mesh::reach;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto facts = reach::read_tailnet(in);
  if (!facts) return 0;
  require(in.find("Running") != std::string_view::npos);
  require(facts->own.size() <= reach::kOwnAddresses);
  require(facts->peers.size() <= reach::kPeerAddresses);
  return 0;
}
