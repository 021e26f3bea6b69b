// Fuzzes the HTML-to-text conversion: any input gives a text, never a crash,
// and the text keeps the promised shape (nothing blank at either end, no two
// spaces in a row, at most one blank line in a row, no space beside a break).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orvel_core/html_text.hpp"

namespace {

[[noreturn]] void die(const char* what, std::string_view out) {
  std::fprintf(stderr, "html_text_fuzz: %s\n%.*s\n", what, static_cast<int>(out.size()),
               out.data());
  std::abort();
}

bool blank(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string out = orvel_core::html_text::html_to_text(in);
  if (out.size() > in.size() * 4 + 16) die("text grew beyond its input", out);
  if (!out.empty() && (blank(out.front()) || blank(out.back()))) die("blank at an end", out);
  for (std::string_view bad : {"  ", "\n\n\n", " \n", "\n ", "\t", "\r"}) {
    if (out.find(bad) != std::string::npos) die("whitespace not collapsed", out);
  }
  return 0;
}
