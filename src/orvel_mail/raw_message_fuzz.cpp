// Fuzzes the byte-level message walk: the header block and body always make
// up the input, removing blind copies never adds bytes, refolding never
// touches the body, and every token read lies inside its input.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orvel_mail/raw_message.hpp"

namespace {

[[noreturn]] void die(const char* what, std::string_view in) {
  std::fprintf(stderr, "raw_message_fuzz: %s\n%.*s\n", what, static_cast<int>(in.size()), in.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto [head, body] = orvel_mail::head_and_body(in);
  if (std::string(head) + std::string(body) != in) die("head and body do not make up the input", in);
  if (orvel_mail::without_bcc(in, 1).size() > in.size()) die("without_bcc added bytes", in);
  const std::string folded = orvel_mail::fold_addresses(std::string(in));
  if (const std::size_t end = in.find("\r\n\r\n"); end != std::string_view::npos) {
    if (!folded.ends_with(in.substr(end))) die("fold_addresses changed the body", in);
  } else if (folded != in) {
    die("fold_addresses changed a message without blank line", in);
  }
  for (std::size_t at = 0; at <= in.size(); at += 1 + in.size() / 8) {
    if (const auto token = orvel_mail::mime_token(in, in.size(), at)) {
      const auto& [bytes, after] = *token;
      const bool inside_input = bytes.data() >= in.data() && bytes.data() + bytes.size() <= in.data() + in.size();
      if (bytes.empty() || !inside_input || after > in.size() || after < at + bytes.size())
        die("token out of bounds", in);
    }
  }
  (void)orvel_mail::field_value(head, "content-type");
  (void)orvel_mail::field_count(head, "content-type");
  return 0;
}
