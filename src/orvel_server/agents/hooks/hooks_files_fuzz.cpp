// Fuzzes the files the hooks read: hooks.json as the person writes it (and
// set_hooks' arguments), each target in it, and hooks-log.json. Never crash;
// hooks that parse are written back to a file that parses to the same hooks
// and pass the target checks; a log that reads is written back to text that
// reads as the same log; a trimmed log keeps at most 200 finished firings.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orvel_core/json/json.hpp"
#include "orvel_server/agents/hooks/hooks.hpp"
#include "orvel_server/agents/hooks/log.hpp"
#include "orvel_server/agents/run/target.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  namespace json = orvel_core::json;
  namespace hooks = orvel_server::agents::hooks;
  namespace run = orvel_server::agents::run;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto value = json::parse(in)) {
    if (auto parsed = hooks::parse(*value)) {
      auto back = json::parse(hooks::file_text(*parsed));
      require(back.has_value());
      auto again = hooks::parse(*back);
      require(again && *again == *parsed);
      for (const auto& hook : *parsed) {
        require(!run::check(hook.run));
        (void)hooks::from_matches(hook.when.from.value_or(""), hook.name);
      }
    }
    if (auto target = run::read_target(*value)) {
      auto back = run::read_target(run::to_value(*target));
      require(back && *back == *target);
      (void)run::check(*target);
    }
  }

  if (auto log = hooks::read_log_text(in)) {
    auto back = hooks::read_log_text(hooks::log_text(*log));
    require(back && *back == *log);
    log->trim();
    std::size_t finished = 0;
    for (const auto& f : log->firings) finished += hooks::finished(f.state) ? 1 : 0;
    require(finished <= 200);
  }
  (void)run::first_line(in, 80);
  return 0;
}
