#pragma once

// What agents see of the hooks: list_hooks, the hooks of hooks.json with
// what each did lately, and set_hooks, which only clears them (hooks are
// installed by the person in hooks.json). The same view is the "hooks" of
// the agents page.

#include <filesystem>
#include <string_view>
#include <vector>

#include "orvel_core/json/value.hpp"
#include "orvel_core/result.hpp"
#include "orvel_server/agents/call.hpp"
#include "orvel_server/agents/hooks/log.hpp"

namespace orvel_server::agents {
struct Agents;
}

namespace orvel_server::agents::hooks {

// list_hooks and set_hooks, in that order; the tool list completes them.
std::vector<orvel_core::json::Value> definitions();

// {"hooks":[...],"problem":...,"recent":[...]}; never fails.
orvel_core::json::Value view(const std::filesystem::path& profile);

// hooks-log.json of the profile; an empty log for any failure.
Log read_log(const std::filesystem::path& profile);

// Replaces every hook (agents may only clear them) and answers like
// list_hooks; a text is an argument failure.
orvel_core::Result<orvel_core::json::Value, std::string> set_hooks(Agents& agents, const tools::Caller& caller,
                                                                   const orvel_core::json::Value& arguments);

// Whether the name is one of the two hook tools.
bool is_hook_tool(std::string_view name);
// The dispatcher's part for the hook tools: its checks, then the tool.
tools::CallResult call(Agents& agents, const tools::Caller& caller, std::string_view name,
                       const orvel_core::json::Value& arguments);

}  // namespace orvel_server::agents::hooks
