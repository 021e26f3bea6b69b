#include "orvel_api/path.hpp"

namespace orvel_api::path {
namespace {
thread_local int t_depth = 0;
thread_local bool t_failed = false;
}  // namespace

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
