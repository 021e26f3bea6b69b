#include "orvel_api/path.hpp"

namespace orvel_api::path {
namespace {
thread_local int t_depth = 0;
thread_local bool t_failed = false;
}  // namespace

bool valid_utf8(std::string_view s) noexcept {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += len;
  }
  return true;
}

WriteCheck::WriteCheck() : outer_(t_failed) {
  ++t_depth;
  t_failed = false;
}

// An inner failure is also the enclosing write's.
WriteCheck::~WriteCheck() {
  --t_depth;
  t_failed = outer_ || t_failed;
  if (t_depth == 0) t_failed = false;
}

bool WriteCheck::failed() const { return t_failed; }

void note_unwritable() noexcept {
  if (t_depth > 0) t_failed = true;
}

void json_debug(std::string& out, const Path& p) { orvel_core::json::append_debug_quoted(out, p.native()); }

}  // namespace orvel_api::path
