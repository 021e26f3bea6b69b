// Fuzzes the query reader and the path segment reader: any target gives
// pairs or a refusal, any segment a text or a refusal, never a crash, and
// every key, value and segment they give is UTF-8.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "orvel_server/http/query.hpp"
#include "orvel_text/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto q = orvel_server::http::query(in)) {
    for (const auto& [key, value] : *q) {
      if (!orvel_text::valid_utf8(key) || !orvel_text::valid_utf8(value)) {
        std::fprintf(stderr, "query_fuzz: a pair that is not UTF-8\n");
        std::abort();
      }
    }
  }
  if (auto s = orvel_server::http::segment(in)) {
    if (!orvel_text::valid_utf8(*s) || s->size() > in.size()) {
      std::fprintf(stderr, "query_fuzz: a segment that is not UTF-8 or grew\n");
      std::abort();
    }
  }
  return 0;
}
