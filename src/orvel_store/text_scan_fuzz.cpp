// Fuzzes previews and display names: any bytes give a preview of valid UTF-8
// within its limit (one more character when a pending space lands at it),
// never beginning or ending with a space nor holding two in a row, and every
// name has a text to show.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "orvel_store/text.hpp"
#include "orvel_text/utf8.hpp"

using namespace orvel_store::text;

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

void check_line(const std::string& line, std::size_t limit) {
  require(orvel_text::valid_utf8(line));
  require(orvel_text::count_chars(line) <= limit + 1);
  require(line.empty() || (line.front() != ' ' && line.back() != ' '));
  require(line.find("  ") == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The first byte picks a limit, small ones often, so the cut is exercised.
  const std::size_t limit = size == 0 ? 300 : static_cast<std::size_t>(data[0]) % 64;
  check_line(preview(text, limit), limit);
  check_line(preview(text, 300), 300);
  require(!best_name(text, std::nullopt).empty());
  require(!best_name(text, text.substr(0, size / 2)).empty());
  // A name rebuilt around " via " may end in it when the service part
  // unquotes to nothing, so only its encoding is checked.
  if (auto name = clean_name(text, std::nullopt)) require(orvel_text::valid_utf8(*name));
  (void)relayed(text);
  return 0;
}
