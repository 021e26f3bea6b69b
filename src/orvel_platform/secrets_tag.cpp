// The process-wide profile tag of the credential store and the per-thread
// mark that switches its prompts off.

#include <mutex>

#include "orvel_platform/secrets.hpp"

#ifndef ORVEL_APP_ID
#define ORVEL_APP_ID "app.tovra.Tovra"
#endif

namespace orvel_platform::secrets {

namespace {

struct TagCell {
  std::mutex m;
  std::optional<std::string> tag;
};

TagCell& tag_cell() {
  static TagCell cell;
  return cell;
}

thread_local bool t_prompts_off = false;

}  // namespace

void set_profile_tag(std::string_view profile_id) {
  auto& cell = tag_cell();
  std::lock_guard lock(cell.m);
  // The first profile of the process names it.
  if (cell.tag) return;
  cell.tag = std::string(ORVEL_APP_ID) + " profile " + std::string(profile_id);
}

std::optional<std::string> profile_tag() {
  auto& cell = tag_cell();
  std::lock_guard lock(cell.m);
  return cell.tag;
}

bool prompts_off() noexcept { return t_prompts_off; }
void set_prompts_off(bool off) noexcept { t_prompts_off = off; }

}  // namespace orvel_platform::secrets
