// Fuzzes the reader of a settled server record, the form an invitation link
// carries. Never crash; a record read writes back to compact text that reads
// as the same record and writes the same bytes again; a server that passes
// the full rule passes the key rule.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orvel_core/json/json.hpp"
#include "orvel_mesh/list.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  namespace json = orvel_core::json;
  namespace list = orvel_mesh::list;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto server = json::from_bytes<list::Server>(in);
  if (!server) return 0;
  const std::string text = json::to_text(*server);
  auto again = json::from_bytes<list::Server>(text);
  require(again.has_value() && *again == *server);
  require(json::to_text(*again) == text);
  if (list::server_ok(*server)) require(list::server_key_ok(*server));
  return 0;
}
