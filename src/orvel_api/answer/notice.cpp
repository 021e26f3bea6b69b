#include "orvel_api/answer/notice.hpp"

#include "orvel_core/json/record.hpp"

namespace orvel_api::answer {

namespace json = orvel_core::json;

void json_debug(std::string& out, const Delta& d) {
  // By hand only because last_commit has no JSON member to be described by.
  out += "Delta { visible_check: ";
  json::debug(out, d.visible_check);
  out += ", added: ";
  json::debug(out, d.added);
  out += ", removed: ";
  json::debug(out, d.removed);
  out += ", flags: ";
  json::debug(out, d.flags);
  out += ", pages: ";
  json::debug(out, d.pages);
  out += ", labels: ";
  json::debug(out, d.labels);
  out += ", complete: ";
  json::debug(out, d.complete);
  out += ", max_commit_us: ";
  json::debug(out, d.max_commit_us);
  out += ", last_commit: ";
  if (!d.last_commit) {
    out += "None";
  } else {
    // The instant as the monotonic clock's seconds and nanoseconds.
    const auto since = d.last_commit->first.time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
    out += "Some((Instant { tv_sec: ";
    json::append_i64(out, secs.count());
    out += ", tv_nsec: ";
    json::append_i64(out, nanos.count());
    out += " }, ";
    // A monotonic clock gives no negative span; 0 stands in should one appear.
    const auto took =
        std::chrono::duration_cast<std::chrono::nanoseconds>(d.last_commit->second).count();
    const uint64_t n = took < 0 ? 0 : static_cast<uint64_t>(took);
    accounts::append_duration_debug(out, n / 1'000'000'000,
                                    static_cast<uint32_t>(n % 1'000'000'000));
    out += "))";
  }
  out += " }";
}

}  // namespace orvel_api::answer
