// Fuzzes the transfer and charset decoders: never crash, the streamed base64
// gives what the strict whole-body decoder gives where both succeed, and a
// preview stays within its words and characters.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orvel_text/utf8.hpp"
#include "source_imap/mime/decode.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace source_imap::mime;
  if (size < 2) return 0;
  // The first byte picks the recipe and the chunk size; the rest is the body.
  static constexpr const char* kIds[] = {
      "1:text/plain:base64:utf-8",         "1:text/plain:quoted-printable:utf-8", "1:text/html:quoted-printable:iso-8859-1",
      "1:text/plain:7bit:us-ascii",        "1:text/html:base64:unknown",          "1:text/plain:8bit:x-no-such",
      "1:text/plain:binary:shift_jis",     "2:image/png:base64:unknown",
  };
  const std::string_view id = kIds[data[0] % std::size(kIds)];
  const std::size_t chunk = 1 + (data[0] >> 3);
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto whole = decode_transfer(id, body);
  Base64Stream s;
  std::string streamed;
  bool ok = true;
  for (std::size_t i = 0; i < body.size() && ok; i += chunk) {
    auto r = s.push(body.substr(i, chunk));
    if (r) streamed += *r;
    ok = r.has_value();
  }
  if (ok) {
    auto r = s.finish();
    if (r) streamed += *r;
    ok = r.has_value();
  }
  // A body the strict decoder takes is one the stream takes, with the same bytes.
  if (whole && id.find(":base64:") != std::string_view::npos) require(ok && streamed == *whole);

  if (auto d = decode(id, body)) require(orvel_text::valid_utf8(d->second));
  for (bool cut : {false, true})
    if (auto t = prefix_text(id, body, cut)) require(orvel_text::valid_utf8(*t));
  if (auto p = prefix(id, body.substr(0, kPreviewBytes))) require(orvel_text::count_chars(*p) <= kPreviewChars);
  return 0;
}
