// The whole-database check at start: at most once a day, told by the
// modification time of the empty "last-check" marker, which is written only
// after a check that passed.

#include "orvel_engine/worker/upkeep/maintenance.hpp"

#include <cerrno>
#include <fstream>
#include <system_error>

#include "orvel_api/state.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_store/salvage.hpp"

namespace orvel_engine::worker {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::nanoseconds kCheckEvery = std::chrono::seconds(86'400);

// Whether the marker says a check passed within the last day (a time in the
// future says nothing).
bool checked_lately(const fs::path& marker) {
  std::error_code ec;
  const auto modified = fs::last_write_time(marker, ec);
  if (ec) return false;
  const auto at = std::chrono::file_clock::to_sys(modified);
  const auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(orvel_core::time::now_ms()));
  const auto elapsed = now - at;
  return elapsed >= std::chrono::nanoseconds::zero() && elapsed <= kCheckEvery;
}

asio::awaitable<Done> launch_check_job(fs::path profile) {
  try {
    // Named locals: a temporary inside the co_await is destroyed twice by this compiler.
    auto check = [profile]() {
      if (!orvel_store::salvage::whole_ok(profile)) {
        orvel_api::state::note_damage();
        return;
      }
      errno = 0;
      std::ofstream marker(profile / "last-check", std::ios::binary | std::ios::trunc);
      if (!marker) log::note("marker not written", std::error_code(errno ? errno : EIO, std::generic_category()));
    };
    auto checking = orvel_core::task::spawn_blocking(std::move(check));
    co_await std::move(checking);
  } catch (...) {
  }
  co_return Done(Done::LaunchCheck{});
}

}  // namespace

void Maintenance::launch_check() {
  if (checked_lately(owner_.profile() / "last-check")) return;
  if (orvel_api::state::DAMAGED.load()) return;
  auto* rt = orvel_core::task::Runtime::current();
  if (!rt) return;
  owner_.jobs().spawn(rt->executor(), launch_check_job(owner_.profile()));
}

}  // namespace orvel_engine::worker
