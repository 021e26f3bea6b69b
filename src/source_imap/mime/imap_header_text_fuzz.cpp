// Fuzzes reading header bytes as text: never crash, always valid UTF-8,
// cut only past the limit, and valid UTF-8 input comes back unchanged; and
// reading internal dates: never crash, whole seconds.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orvel_text/utf8.hpp"
#include "source_imap/mime/header_text.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace source_imap::mime;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const HeaderText t = header_text(bytes);
  require(orvel_text::valid_utf8(t.text));
  require(t.cut == (size > kHeaderLimit));
  if (orvel_text::valid_utf8(bytes) && !t.cut) require(t.text == bytes);
  (void)threading("a", "e", {}, {}, std::string(bytes), std::string(bytes));
  (void)display_address(bytes, std::string(bytes));
  if (const auto ms = internal_date_ms(bytes)) require(*ms % 1000 == 0);
  return 0;
}
