// Fuzzes the SMTP reply reader and the size limit of an EHLO reply: never
// crash, take at least one byte per reply and no more than given, and keep
// the bounds on lines.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "source_imap/smtp_reply.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace source_imap::smtp;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  for (;;) {
    std::size_t used = 0;
    auto r = take_reply(rest, used);
    if (!r || !*r) break;
    require(used > 0 && used <= rest.size());
    require(!(*r)->lines.empty() && (*r)->lines.size() <= kReplyLines);
    require((*r)->code <= 999);
    if (auto limit = size_in(**r)) require(*limit > 0);
    rest.remove_prefix(used);
  }
  return 0;
}
