// Fuzzes what a person's actions bring: a key as typed, and the reading
// tool's answers that the Markdown copy is made from. Never crash; a key that
// is accepted is in normal form and reads as itself again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_core/json/json.hpp"
#include "orvel_server/agents/actions/keys.hpp"
#include "orvel_server/agents/actions/markdown.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  namespace actions = orvel_server::agents::actions;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  const std::vector<actions::KeyHolder> earlier{{"w", "Archive"}};
  if (auto key = actions::check_key("Action 2", in, earlier)) {
    auto again = actions::check_key("Action 2", *key, earlier);
    require(again && *again == *key);
    require(!actions::shown(*key).empty());
  } else {
    require(key.error().starts_with("Action 2: "));
  }
  (void)actions::key_of(in);

  if (auto value = orvel_core::json::parse(in)) {
    (void)actions::markdown({*value, *value});
    (void)actions::who(*value);
    (void)actions::file_name(*value);
  }
  return 0;
}
