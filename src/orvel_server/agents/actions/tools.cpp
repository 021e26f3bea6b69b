#include "orvel_server/agents/actions/tools.hpp"

#include <mutex>

#include "orvel_core/json/json.hpp"
#include "orvel_server/agents/actions/actions.hpp"
#include "orvel_server/agents/actions/routes.hpp"
#include "orvel_server/agents/agents.hpp"
#include "orvel_server/agents/controls.hpp"
#include "orvel_server/agents/tier.hpp"

namespace orvel_server::agents::actions {

namespace json = orvel_core::json;

namespace {

// Two saves at once would share actions.tmp; one at a time.
std::mutex saving;

}  // namespace

std::vector<json::Value> definitions() {
  return {
      controls::fixed(R"({"name":"list_actions","title":"List actions",
"description":"The buttons the person has in Tovra's Ctrl+K, conversation menus and reader, built-in ones first.",
"inputSchema":{"type":"object","properties":{},"additionalProperties":false},
"annotations":{"readOnlyHint":true,"openWorldHint":false}})"),
      controls::fixed(R"({"name":"set_actions","title":"Set actions","description":"Replace the buttons the person has in Tovra.",
"inputSchema":{"type":"object","properties":{"actions":{"type":"array","maxItems":30}},"required":["actions"],"additionalProperties":false},
"annotations":{"readOnlyHint":false,"destructiveHint":true,"openWorldHint":true}})"),
  };
}

boost::asio::awaitable<orvel_core::Result<json::Value, std::string>> set_actions(
    std::shared_ptr<const http::Served> served, std::shared_ptr<Agents> agents, tools::Caller caller,
    json::Value arguments) {
  if (!agents->clients.allows(caller.id, Tier::Manage))
    co_return tools::refusal("Changing the setup is off for " + caller.name +
                             " on this computer. The person can allow it with \"orvelctl agents allow CLIENT manage\".");
  json::Object rest;
  if (arguments.is_object())
    for (const auto& field : arguments.as_object())
      if (field.key != "confirm") rest.push_back({std::string(field.key), field.value});
  auto parsed = parse(json::Value(rest));
  if (!parsed) co_return orvel_core::Err(std::move(parsed.error()));
  auto text = file_text(*parsed);
  {
    std::lock_guard held(saving);
    if (!text || !write(agents->profile / "actions.json", *text))
      co_return tools::refusal("The actions couldn't be saved on this computer.");
  }
  auto list = co_await view(std::move(served), std::move(agents));
  co_return tools::ok(list);
}

bool is_action_tool(std::string_view name) { return name == "list_actions" || name == "set_actions"; }

boost::asio::awaitable<tools::CallResult> call(std::shared_ptr<const http::Served> served,
                                               std::shared_ptr<Agents> agents, tools::Caller caller,
                                               std::string name, json::Value arguments) {
  if (name == "list_actions") {
    if (!tools::fits(name, arguments)) co_return orvel_core::Err(tools::CallError{false, tools::invalid_arguments(name)});
    auto list = co_await view(std::move(served), std::move(agents));
    co_return tools::ok(list);
  }
  const json::Value* confirm = arguments.is_object() ? arguments.find("confirm") : nullptr;
  if (confirm == nullptr || !confirm->is_bool() || !confirm->as_bool())
    co_return tools::refusal("Set confirm to true to replace the collection.");
  const json::Value* list = arguments.find("actions");
  if (list == nullptr || !list->is_array() || !list->as_array().empty())
    co_return tools::refusal("Installing executable hooks and actions requires the person's local configuration.");
  auto done = co_await set_actions(std::move(served), std::move(agents), std::move(caller), std::move(arguments));
  if (!done) co_return orvel_core::Err(tools::CallError{false, std::move(done.error())});
  co_return std::move(*done);
}

}  // namespace orvel_server::agents::actions
