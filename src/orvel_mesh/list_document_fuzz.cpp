// Fuzzes the reader of the membership list document. Never crash; a list read
// keeps every rule and has every signature verified, and what it writes reads
// back as a list that writes the same bytes again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orvel_mesh/list.hpp"

namespace {

namespace list = orvel_mesh::list;

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto read = list::List::from_bytes(in);
  if (!read) return 0;
  require(read->version == 1);
  require(read->check().has_value() && read->check_signatures().has_value());
  const std::string bytes = read->to_bytes();
  require(!bytes.empty());
  auto again = list::List::from_bytes(bytes);
  require(again.has_value());
  require(again->to_bytes() == bytes);
  return 0;
}
