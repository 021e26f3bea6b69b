// Fuzzes the web application's readers of request paths and headers: a safe
// path never climbs out or names a hidden file, and the header readers give
// an answer for any bytes.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orvel_server/web/site.hpp"

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "site_rules_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvel_server::web;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  if (safe_path(in)) {
    if (in.find("..") != std::string_view::npos) die("safe path climbs");
    if (in.find("/.") != std::string_view::npos || in.starts_with(".")) die("safe path names a hidden file");
    if (in.find('\0') != std::string_view::npos || in.find('\\') != std::string_view::npos)
      die("safe path with NUL or backslash");
  }
  (void)accepts_br(in);
  const std::string t = tag({size, static_cast<std::int64_t>(size) * 3});
  if (!none_match(t, t)) die("a tag does not match itself");
  (void)none_match(in, t);
  if (content_type(std::string(in)).empty()) die("empty content type");
  (void)cache_control(std::string(in));
  const std::string escaped = escape(in);
  if (escaped.find('<') != std::string::npos || escaped.find('"') != std::string::npos) die("escape left markup");
  return 0;
}
