// Fuzzes the calendar finder and the image decoder with any message bytes:
// never crash, never more bodies than the limit nor a body outside its size
// bounds, and a decoded base64 image never longer than three quarters of its
// body.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "orvel_mail/calendar_parts.hpp"
#include "source_imap/mime/image.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace source_imap::mime;
  const auto bodies = orvel_mail::calendar_parts(std::as_bytes(std::span(data, size)));
  require(bodies.size() <= orvel_mail::kCalendarBodiesMost);
  for (const auto& b : bodies) require(!b.empty() && b.size() <= orvel_mail::kCalendarBodyMost);

  const std::string_view body(reinterpret_cast<const char*>(data), size);
  struct Recipe {
    const char* id;
    bool base64;
  };
  for (const Recipe& r : {Recipe{"1:image/png:base64:x", true}, Recipe{"1:image/gif:quoted-printable:x", false},
                          Recipe{"1:image/jpeg:binary:x", false}}) {
    const auto image = decode_image(r.id, body);
    if (image && r.base64) require(image->size() <= size / 4 * 3 + 3);
  }
  return 0;
}
