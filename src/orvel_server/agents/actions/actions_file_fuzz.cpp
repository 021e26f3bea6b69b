// Fuzzes actions.json as the person writes it (and set_actions' arguments):
// never crash; actions that parse are written back to a file that parses to
// the same actions, every one with a target that passes the target checks;
// any value gives words or none.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orvel_core/json/json.hpp"
#include "orvel_server/agents/actions/actions.hpp"
#include "orvel_server/agents/run/target.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  namespace json = orvel_core::json;
  namespace actions = orvel_server::agents::actions;
  namespace run = orvel_server::agents::run;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto value = json::parse(in);
  if (!value) return 0;
  (void)actions::words(*value);
  auto parsed = actions::parse(*value);
  if (!parsed) return 0;
  require(parsed->size() <= 30);
  for (const auto& action : *parsed) {
    const auto* target = std::get_if<run::Target>(&action.run);
    require(target != nullptr && !run::check(*target));
    require(!action.show.empty() && action.version != 0);
  }
  auto text = actions::file_text(*parsed);
  require(text.has_value());
  auto back = json::parse(*text);
  require(back.has_value());
  auto again = actions::parse(*back);
  require(again && *again == *parsed);
  return 0;
}
