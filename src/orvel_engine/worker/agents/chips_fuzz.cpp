// Fuzzes the reading of the model's short replies. Never crash, and keep the
// promised shape: none, two or three replies, each one line of 1 to 60
// characters with no white space around it, no two the same but for the case
// of ASCII letters.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orvel_engine/worker/agents/chips.hpp"
#include "orvel_text/ascii.hpp"
#include "orvel_text/space.hpp"
#include "orvel_text/utf8.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto replies = orvel_engine::worker::chips::parse(text);
  require(replies.empty() || replies.size() == 2 || replies.size() == 3);
  for (std::size_t i = 0; i < replies.size(); ++i) {
    const std::string& reply = replies[i];
    const std::size_t chars = orvel_text::count_chars(reply);
    require(chars >= 1 && chars <= orvel_engine::worker::chips::kReplyChars);
    require(reply.find('\n') == std::string::npos);
    require(orvel_text::trim_white_space(reply).size() == reply.size());
    for (std::size_t j = 0; j < i; ++j) require(!orvel_text::ascii_iequals(replies[j], reply));
  }
  return 0;
}
