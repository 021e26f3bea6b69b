#include "orvel_server/agents/hooks/tools.hpp"

#include <mutex>

#include "orvel_core/json/json.hpp"
#include "orvel_server/agents/agents.hpp"
#include "orvel_server/agents/controls.hpp"
#include "orvel_server/agents/hooks/hooks.hpp"
#include "orvel_server/agents/tier.hpp"
#include "orvel_server/agents/tools.hpp"

namespace orvel_server::agents::hooks {

namespace json = orvel_core::json;

namespace {

// Two saves at once would share hooks.tmp; one at a time.
std::mutex saving;

json::Value firing_state(const Firing& f) {
  json::Object fields{{"state", json::Value(state_name(f.state))}, {"at", json::Value(tools::iso(f.at_ms))}};
  if (f.result) fields.push_back({"result", json::Value(*f.result)});
  return json::Value(fields);
}

json::Value recent_of(const Firing& f) {
  json::Object fields{{"at", json::Value(tools::iso(f.at_ms))},
                      {"from", json::Value(f.from)},
                      {"hook", json::Value(f.hook)},
                      {"state", json::Value(state_name(f.state))},
                      {"subject", json::Value(f.subject)}};
  if (f.result) fields.push_back({"result", json::Value(*f.result)});
  if (f.tries > 1) fields.push_back({"tries", json::Value(static_cast<std::uint64_t>(f.tries))});
  return json::Value(fields);
}

}  // namespace

std::vector<json::Value> definitions() {
  return {
      controls::fixed(R"({"name":"list_hooks","title":"List hooks",
"description":"The hooks that run when new mail comes in, and what each did lately.",
"inputSchema":{"type":"object","properties":{},"additionalProperties":false},
"annotations":{"readOnlyHint":true,"openWorldHint":false}})"),
      controls::fixed(R"({"name":"set_hooks","title":"Set hooks","description":"Replace the hooks that run when new mail comes in.",
"inputSchema":{"type":"object","properties":{"hooks":{"type":"array"}},"required":["hooks"],"additionalProperties":false},
"annotations":{"readOnlyHint":false,"destructiveHint":true,"openWorldHint":true}})"),
  };
}

Log read_log(const std::filesystem::path& profile) {
  bool missing = false;
  auto text = read_whole(profile / "hooks-log.json", missing);
  if (!text) return {};
  auto log = read_log_text(*text);
  return log ? std::move(*log) : Log{};
}

json::Value view(const std::filesystem::path& profile) {
  const Loaded loaded = load(profile);
  const Log log = read_log(profile);
  json::Array hooks;
  for (const auto& hook : loaded.hooks) {
    json::Object fields{{"name", json::Value(hook.name)},
                        {"run", run::to_value(hook.run)},
                        {"when", to_value(hook.when)}};
    if (hook.off) fields.push_back({"off", json::Value(true)});
    for (auto it = log.firings.rbegin(); it != log.firings.rend(); ++it)
      if (it->hook == hook.name) {
        fields.push_back({"last", firing_state(*it)});
        break;
      }
    hooks.push_back(json::Value(fields));
  }
  json::Array recent;
  for (auto it = log.firings.rbegin(); it != log.firings.rend() && recent.size() < 20; ++it)
    recent.push_back(recent_of(*it));
  json::Object out{{"hooks", json::Value(hooks)}, {"recent", json::Value(recent)}};
  if (loaded.problem) out.push_back({"problem", json::Value(*loaded.problem)});
  return json::Value(out);
}

orvel_core::Result<json::Value, std::string> set_hooks(Agents& agents, const tools::Caller& caller,
                                                       const json::Value& arguments) {
  if (!agents.clients.allows(caller.id, Tier::Manage))
    return tools::refusal("Changing the setup is off for " + caller.name +
                          " on this computer. The person can allow it with \"orvelctl agents allow CLIENT manage\".");
  json::Object rest;
  if (arguments.is_object())
    for (const auto& field : arguments.as_object())
      if (field.key != "confirm") rest.push_back({std::string(field.key), field.value});
  auto parsed = parse(json::Value(rest));
  if (!parsed) return orvel_core::Err(std::move(parsed.error()));
  const std::string text = file_text(*parsed);
  std::lock_guard held(saving);
  if (!write(agents.profile / "hooks.json", text)) return tools::refusal("The hooks couldn't be saved on this computer.");
  return tools::ok(view(agents.profile));
}

bool is_hook_tool(std::string_view name) { return name == "list_hooks" || name == "set_hooks"; }

tools::CallResult call(Agents& agents, const tools::Caller& caller, std::string_view name,
                       const json::Value& arguments) {
  if (name == "list_hooks") {
    if (!tools::fits(name, arguments)) return orvel_core::Err(tools::CallError{false, tools::invalid_arguments(name)});
    return tools::ok(view(agents.profile));
  }
  const json::Value* confirm = arguments.is_object() ? arguments.find("confirm") : nullptr;
  if (confirm == nullptr || !confirm->is_bool() || !confirm->as_bool())
    return tools::refusal("Set confirm to true to replace the collection.");
  const json::Value* list = arguments.find("hooks");
  if (list == nullptr || !list->is_array() || !list->as_array().empty())
    return tools::refusal("Installing executable hooks and actions requires the person's local configuration.");
  auto done = set_hooks(agents, caller, arguments);
  if (!done) return orvel_core::Err(tools::CallError{false, std::move(done.error())});
  return std::move(*done);
}

}  // namespace orvel_server::agents::hooks
