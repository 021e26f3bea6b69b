#pragma once

// File-system paths inside records. On Linux a path is bytes; JSON can carry
// only text, so a path that is not UTF-8 cannot be written. The writers of the
// record layer cannot fail, so such a path is noted in a per-thread slot that
// the writer of the enclosing answer checks (see WriteCheck).

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "orvel_core/json/source.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_api::path {

inline constexpr std::string_view kNotUtf8 = "path contains invalid UTF-8 characters";

struct Path {
  std::filesystem::path value;

  Path() = default;
  Path(std::filesystem::path p) : value(std::move(p)) {}
  Path(const char* p) : value(p) {}
  Path(std::string p) : value(std::move(p)) {}

  const std::string& native() const { return value.native(); }
  bool operator==(const Path&) const = default;
};

using orvel_text::valid_utf8;

// Marks the start and end of one fallible write on this thread: a path written
// in between that is not UTF-8 makes failed() true. Checks may nest; a failure
// inside an inner one counts for the outer one too.
class WriteCheck {
 public:
  WriteCheck();
  ~WriteCheck();
  WriteCheck(const WriteCheck&) = delete;
  WriteCheck& operator=(const WriteCheck&) = delete;
  bool failed() const;

 private:
  bool outer_;
};

// Called by the path writer.
void note_unwritable() noexcept;

template <class Src>
bool json_read(Src& s, Path& out) {
  using orvel_core::json::Peek;
  Peek pk = s.peek();
  if (pk == Peek::String) {
    std::string_view v;
    if (!s.string(v)) return false;
    out.value = std::filesystem::path(std::string(v));
    return true;
  }
  if (pk == Peek::Eof) return s.eof_value();
  return s.invalid_type("a string");
}

template <class W>
void json_write(W& w, const Path& p) {
  const std::string& s = p.native();
  if (!valid_utf8(s)) {
    note_unwritable();
    w.null();  // keeps the writer's structure whole; the write is refused anyway
    return;
  }
  w.string(s);
}

// The path as a quoted text.
void json_debug(std::string& out, const Path& p);

}  // namespace orvel_api::path
