#pragma once

// The controls that work on the desktop application rather than on mail:
// reading and setting one desktop preference, the tab layout, the colour
// themes, the problem report, and the requests relayed to the open desktop.

#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "orvel_core/json/value.hpp"
#include "orvel_server/agents/call.hpp"
#include "orvel_server/agents/tools.hpp"

namespace orvel_server::agents {

namespace preference_controls {

// A preference row's key, what stands for it when it was never set, and
// whether the row sets it.
struct Preference {
  std::string_view key;
  orvel_core::json::Value fallback;
  bool sets = false;
};
// The preference a row reads or sets; none for other rows.
std::optional<Preference> preference_of(std::string_view row_name);
// The first row of the control table that sets the key; none when no row does.
const catalog::Spec* setter(std::string_view key);

}  // namespace preference_controls

namespace desktop {

// Whether the row is one of the controls here.
bool runs(const catalog::Spec& row);

// Carries out such a row after the call frame's checks; always a tool result.
boost::asio::awaitable<tools::CallResult> run(std::shared_ptr<const http::Served> served,
                                              std::shared_ptr<Agents> agents, tools::Caller caller,
                                              const catalog::Spec& row, orvel_core::json::Value arguments);

}  // namespace desktop

}  // namespace orvel_server::agents
