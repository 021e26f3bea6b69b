// Fuzzes what the agent server hands a session run: the text of a
// registration file and the answer to opening a session. Never crash; an
// accepted registration has an address without white space at its ends or a
// trailing "/", and a session id read from an answer is never empty.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orvel_server/agents/run/morvane.hpp"
#include "orvel_text/space.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace run = orvel_server::agents::run;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto found = run::accepted(in)) {
    require(!found->address.empty() && !found->address.ends_with('/'));
    require(orvel_text::trim_white_space(found->address) == found->address);
  }
  if (auto id = run::created_id(in)) require(!id->empty());
  return 0;
}
