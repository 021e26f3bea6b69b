// Fuzzes what text generation hands the drafting code: the answer bodies it
// reads and the model's text it tidies (the input once alone, and once cut at
// its first NUL into a text and a signature). Never crash, and keep the
// promised shape: at most 20,000 bytes, no leading white space, no run of
// three line breaks, and UTF-8 in gives UTF-8 out.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orvel_core/json/json.hpp"
#include "orvel_engine/worker/agents/drafting.hpp"
#include "orvel_text/space.hpp"
#include "orvel_text/utf8.hpp"

namespace {

using namespace orvel_engine::worker;

void require(bool ok) {
  if (!ok) std::abort();
}

void tidied(std::string_view text, std::string_view signature) {
  const std::string out = write::tidy(text, signature);
  require(out.size() <= write::kTextBytes);
  require(orvel_text::trim_white_space_start(out).size() == out.size());
  require(out.find("\n\n\n") == std::string::npos);
  if (orvel_text::valid_utf8(text)) require(orvel_text::valid_utf8(out));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto reply = orvel_core::json::from_text<write::Reply>(text)) tidied(reply->data.text, "");
  (void)orvel_core::json::from_text<write::ServerError>(text);
  tidied(text, "");
  if (const auto cut = text.find('\0'); cut != std::string_view::npos)
    tidied(text.substr(0, cut), text.substr(cut + 1));
  return 0;
}
