// Fuzzes what the agent server hands the unsubscribe agent: opening answers,
// messages answers and the agent's reply text. Never crash; an id taken as a
// path segment never carries a character that could leave the segment; a
// line break after the reply changes nothing in the verdict.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orvel_engine/worker/agents/unsubscribe_agent.hpp"

namespace {

using namespace orvel_engine::worker::unsub_agent::session;

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto id = opened_id(text); id && plain_segment(*id)) {
    require(!id->empty() && *id != "." && *id != "..");
    require(id->find_first_of("/?#%\\ \r\n") == std::string::npos);
  }
  if (auto reply = reply_text(text)) (void)said(*reply);
  require(said(text) == said(std::string(text) + "\r\n"));
  return 0;
}
