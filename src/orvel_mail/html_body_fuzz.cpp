// Fuzzes body decoding and reference finding: any bytes decode to valid
// UTF-8 under any declared charset, and the references found are at most
// 128 content ids that are already in normalised form.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "orvel_mail/html_body.hpp"
#include "orvel_text/utf8.hpp"

namespace {

[[noreturn]] void die(const char* what, std::string_view out) {
  std::fprintf(stderr, "html_body_fuzz: %s\n%.*s\n", what, static_cast<int>(out.size()), out.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace html_body = orvel_mail::html_body;
  auto bytes = std::as_bytes(std::span(data, size));
  // The first byte picks the declared charset, so that decoders other than
  // UTF-8 and windows-1252 are reached too.
  static constexpr std::string_view kDeclared[] = {"", "utf-8", "utf-16be", "shift_jis", "iso-2022-jp",
                                                   "gb18030", "big5", "euc-kr", "x-user-defined", "bogus"};
  std::optional<std::string_view> declared;
  if (size > 0 && data[0] % 11 < 10) declared = kDeclared[data[0] % 11];
  for (const std::string& text : {html_body::decode(bytes, declared), html_body::gmail_decode(bytes, declared)}) {
    if (!orvel_text::valid_utf8(text)) die("decoded text is not UTF-8", text);
    auto refs = html_body::references(text);
    if (refs.size() > html_body::kMostReferences) die("too many references", text);
    for (const auto& r : refs)
      if (html_body::cid(r) != r) die("a reference is not a normalised content id", r);
  }
  return 0;
}
