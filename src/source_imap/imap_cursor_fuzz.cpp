// Fuzzes the continuation and checkpoint readers: never crash, a parsed
// cursor keeps next <= top and writes back to a text that parses to itself.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "source_imap/cursor.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace source_imap;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto c = Cursor::parse(text)) {
    require(c->next <= c->top);
    const std::string again = std::count(text.begin(), text.end(), ':') == 2
                                  ? plain_text(c->uidvalidity, c->top, c->next)
                                  : flag_text(c->uidvalidity, c->top, c->next, c->flag_modseq, c->flag_after);
    const auto back = Cursor::parse(again);
    require(back && *back == *c);
  }
  for (const uint32_t uidvalidity : {0u, 7u, 4294967295u}) {
    (void)pull_cursor(text, uidvalidity, 55);
    (void)last_uid(text, std::nullopt, uidvalidity);
    (void)last_uid(std::nullopt, text, uidvalidity);
    (void)unchanged(text, uidvalidity, 55, true);
    (void)unchanged(text, uidvalidity, 55, false);
    const auto head = Cursor::parse(head_continuation(text, uidvalidity, 9));
    require(head.has_value());
  }
  return 0;
}
