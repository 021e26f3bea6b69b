#include "orvel_server/agents/call.hpp"

#include <chrono>
#include <cstdio>

#include "orvel_core/json/json.hpp"
#include "orvel_server/agents/actions/tools.hpp"
#include "orvel_server/agents/agents.hpp"
#include "orvel_server/agents/hooks/tools.hpp"
#include "orvel_server/agents/reading.hpp"
#include "orvel_server/agents/running.hpp"
#include "orvel_server/agents/setup.hpp"
#include "orvel_server/agents/signin.hpp"
#include "orvel_server/agents/tools.hpp"
#include "orvel_server/agents/writes.hpp"

namespace orvel_server::agents::tools {

namespace json = orvel_core::json;

json::Value ok(const json::Value& value) {
  json::Array content;
  content.push_back(json::Value(json::Object{{"text", json::Value(json::to_text(value))}, {"type", json::Value("text")}}));
  return json::Value(json::Object{
      {"content", json::Value(content)}, {"isError", json::Value(false)}, {"structuredContent", value}});
}

json::Value refusal(std::string_view text) {
  json::Array content;
  content.push_back(json::Value(json::Object{{"text", json::Value(text)}, {"type", json::Value("text")}}));
  return json::Value(json::Object{{"content", json::Value(content)}, {"isError", json::Value(true)}});
}

std::string invalid_arguments(std::string_view tool) {
  return "Invalid arguments for " + std::string(tool) + "; see its input schema.";
}

std::string fault_words(const orvel_api::fault::Fault& fault) {
  if (std::holds_alternative<orvel_api::fault::Fault::Invalid>(fault.v))
    return "Tovra couldn't do that with these arguments.";
  return fault.message();
}

std::string iso(std::int64_t ms) {
  // Whole seconds toward the past, then the civil date of the day number.
  std::int64_t secs = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
  std::int64_t days = secs / 86400 - (secs % 86400 < 0 ? 1 : 0);
  const std::int64_t rest = secs - days * 86400;
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  char out[64];
  std::snprintf(out, sizeof out, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(y),
                static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(rest / 3600),
                static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
  return out;
}

boost::asio::awaitable<CallResult> call(std::shared_ptr<const http::Served> served, std::shared_ptr<Agents> agents,
                                        Caller caller, std::string name, json::Value arguments) {
  if (auto reader = reading::find(name)) {
    co_return co_await reading::run(*reader, std::move(served), std::move(agents), std::move(caller),
                                    std::move(arguments));
  }
  if (hooks::is_hook_tool(name)) co_return hooks::call(*agents, caller, name, arguments);
  if (actions::is_action_tool(name))
    co_return co_await actions::call(std::move(served), std::move(agents), std::move(caller), std::move(name),
                                     std::move(arguments));
  if (writes::is_write_tool(name))
    co_return co_await writes::run(std::move(served), std::move(agents), std::move(caller), std::move(name),
                                   std::move(arguments));
  if (name == "status")
    co_return co_await setup::status(std::move(served), std::move(agents), std::move(caller), std::move(arguments));
  if (name == "run_command")
    co_return co_await setup::run_command(std::move(served), std::move(agents), std::move(caller),
                                          std::move(arguments), true);
  if (name == "service")
    co_return co_await setup::service(std::move(served), std::move(agents), std::move(caller), std::move(arguments),
                                      true);
  if (name == "sign_in_status") co_return signin::sign_in_status(arguments);
  if (name == "add_account")
    co_return co_await signin::add_account(std::move(served), std::move(agents), std::move(caller),
                                           std::move(arguments));
  // Every other name is a control row's, the first of that name.
  for (const auto& row : catalog::commands()) {
    if (row.name != name) continue;
    co_return co_await catalog::call(std::move(served), std::move(agents), std::move(caller), row,
                                     std::move(arguments));
  }
  co_return orvel_core::Err(CallError{true, {}});
}

}  // namespace orvel_server::agents::tools
