#include "orvel_server/agents/running.hpp"

#include "orvel_api/answer/answer.hpp"
#include "orvel_api/command/command.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_server/agents/agents.hpp"
#include "orvel_server/agents/ask.hpp"
#include "orvel_server/agents/attachment.hpp"
#include "orvel_server/agents/mail_controls.hpp"
#include "orvel_server/agents/desktop_runs.hpp"
#include "orvel_server/agents/builders.hpp"
#include "orvel_server/agents/compose.hpp"
#include "orvel_server/agents/messages.hpp"
#include "orvel_server/agents/imap_request.hpp"
#include "orvel_server/agents/schema.hpp"
#include "orvel_server/agents/setup.hpp"
#include "orvel_server/agents/signin.hpp"
#include "orvel_server/agents/tiers.hpp"
#include "orvel_server/http/served.hpp"
#include "orvel_server/hub/hub.hpp"

namespace orvel_server::agents::catalog {

namespace json = orvel_core::json;

namespace {

constexpr std::string_view kNotHere = "That control isn't available on this computer yet.";

boost::asio::awaitable<tools::CallResult> account_state(const http::Served& served, const json::Value& arguments) {
  orvel_api::command::Command directory(orvel_api::command::Directory{});
  auto asked = co_await ask(*served.hub, std::move(directory));
  if (!asked) co_return tools::refusal(tools::fault_words(asked.error()));
  std::string text;
  if (!std::holds_alternative<orvel_api::answer::Answer::Directory>(asked->v) ||
      !orvel_api::answer::append_text(text, *asked))
    co_return tools::refusal("Tovra couldn't read this account.");
  auto parsed = json::parse(text);
  const json::Value* page = parsed ? parsed->find("Directory") : nullptr;
  if (page == nullptr) co_return tools::refusal("Tovra couldn't read this account.");
  const json::Value* wanted = arguments.find("account");
  const std::string_view id = wanted != nullptr && wanted->is_string() ? wanted->as_string() : std::string_view();
  const json::Value* accounts = page->find("accounts");
  if (accounts == nullptr || !accounts->is_array()) co_return tools::refusal("No account with that id.");
  for (const auto& account : accounts->as_array()) {
    const json::Value* info = account.find("info");
    const json::Value* aid = info != nullptr && info->is_object() ? info->find("id") : nullptr;
    if (aid == nullptr || !aid->is_string() || aid->as_string() != id) continue;
    json::Array boxes;
    if (const json::Value* all = page->find("boxes"); all != nullptr && all->is_array())
      for (const auto& b : all->as_array()) {
        const json::Value* owner = b.find("account");
        if (owner != nullptr && owner->is_string() && owner->as_string() == id) boxes.push_back(b);
      }
    json::Object members;
    for (const auto& f : account.as_object())
      if (f.key != "boxes") members.push_back({std::string(f.key), f.value});
    members.push_back({"boxes", json::Value(boxes)});
    json::Value state(members);
    tiers::scrub(state);
    co_return tools::ok(state);
  }
  co_return tools::refusal("No account with that id.");
}

}  // namespace

boost::asio::awaitable<tools::CallResult> call(std::shared_ptr<const http::Served> served,
                                               std::shared_ptr<Agents> agents, tools::Caller caller, const Spec& row,
                                               json::Value arguments) {
  if (!agents->clients.allows(caller.id, row.tier)) {
    const std::string what = row.tier == Tier::Send ? "Sending" : "Changing the setup";
    co_return tools::refusal(what + " is off for " + caller.name +
                             " on this computer. The person can allow it with \"orvelctl agents allow CLIENT " +
                             (row.tier == Tier::Send ? "send" : "manage") + "\".");
  }
  if (row.destructive) {
    const json::Value* confirm = arguments.is_object() ? arguments.find("confirm") : nullptr;
    if (confirm == nullptr || !confirm->is_bool() || !confirm->as_bool())
      co_return tools::refusal("Set confirm to true to make this change. Nothing was changed.");
  }
  const json::Value definition = catalog::definition(row);
  const json::Value* schema = definition.find("inputSchema");
  if (!matches_schema(arguments, schema != nullptr ? *schema : json::Value()))
    co_return orvel_core::Err(tools::CallError{false, tools::invalid_arguments(row.name)});
  if (row.name == "list_agents") {
    json::Array list;
    for (const auto& c : agents->clients.list()) list.push_back(json::to_value(c));
    co_return tools::ok(json::Value(json::Object{{"clients", json::Value(list)}}));
  }
  if (row.name == "account_state") co_return co_await account_state(*served, arguments);
  if (row.name == "read_attachment") co_return co_await read_attachment(*served, arguments);
  // Rows that build an engine command or a route call hand it on with the
  // call's own confirm, so the command's or the route's checks apply too.
  const json::Value* confirm = arguments.is_object() ? arguments.find("confirm") : nullptr;
  if (auto built = builders::engine_command(row.name, arguments)) {
    const json::Value request(json::Object{{"command", std::move(*built)},
                                           {"confirm", confirm != nullptr ? *confirm : json::Value()}});
    co_return co_await setup::run_command(served, agents, caller, request);
  }
  if (auto route = builders::service_route(row.name, arguments)) {
    const json::Value request(json::Object{{"method", json::Value(route->method)},
                                           {"path", json::Value(route->path)},
                                           {"body", std::move(route->body)},
                                           {"confirm", confirm != nullptr ? *confirm : json::Value()}});
    co_return co_await setup::service(served, agents, caller, request);
  }
  if (row.name == "add_imap_account") co_return co_await account_controls::add_imap_account(served, arguments);
  if (row.name == "move_google_account") {
    const json::Value* account = arguments.find("account");
    const json::Value* client = arguments.find("client");
    std::string id = account != nullptr && account->is_string() ? std::string(account->as_string()) : std::string();
    orvel_api::command::Command move(orvel_api::command::MoveGoogleAccount{
        id, client != nullptr && client->is_string() ? std::string(client->as_string()) : std::string(), false});
    hub::Hub hub = *served->hub;
    std::string kind = "google";
    co_return co_await signin::begin(std::move(hub), std::move(move), std::move(id), std::move(kind));
  }
  if (auto built = mail_controls::command(row.name, arguments)) {
    const json::Value request(json::Object{{"command", std::move(*built)},
                                           {"confirm", confirm != nullptr ? *confirm : json::Value()}});
    co_return co_await setup::run_command(served, agents, caller, request);
  }
  if (auto tool = compose::Tool::of(row.name))
    co_return co_await compose::Tool::run(*tool, std::move(served), std::move(agents), std::move(caller),
                                          std::move(arguments));
  if (auto tool = messages::MailTool::of(row.name))
    co_return co_await messages::MailTool::run(*tool, std::move(served), agents->profile, std::move(arguments));
  if (desktop::runs(row)) co_return co_await desktop::run(served, agents, std::move(caller), row, std::move(arguments));
  co_return tools::refusal(kNotHere);
}

}  // namespace orvel_server::agents::catalog
