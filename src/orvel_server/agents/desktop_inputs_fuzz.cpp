// Fuzzes what the desktop application and the profile hand the desktop side
// of the agents: the saved preferences file, a relay reply body, the long
// poll's query and theme files. Never crash; a file that reads writes back
// to text that reads as the same snapshot.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orvel_core/json/json.hpp"
#include "orvel_core/themes.hpp"
#include "orvel_server/agents/desktop_preferences.hpp"
#include "orvel_server/agents/native_controls.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  namespace agents = orvel_server::agents;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto snapshot = agents::desktop_preferences::Snapshot::read(in)) {
    require(snapshot->values.is_object());
    auto back = agents::desktop_preferences::Snapshot::read(snapshot->text());
    require(back && back->revision == snapshot->revision && back->values == snapshot->values);
    require(snapshot->wire().find("values")->is_object());
  }

  (void)agents::native_controls::read_reply(in);

  const std::string target = "/api/desktop/preferences?" + std::string(in);
  (void)agents::desktop_preferences::read_since(target);

  (void)orvel_core::themes::read(in);
  return 0;
}
