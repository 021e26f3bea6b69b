#include "orvel_server/agents/setup.hpp"

#include <chrono>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "orvel_api/command/command.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_server/agents/agents.hpp"
#include "orvel_server/agents/ask.hpp"
#include "orvel_server/agents/tiers.hpp"
#include "orvel_server/agents/tools.hpp"
#include "orvel_server/http/served.hpp"
#include "orvel_server/loopback.hpp"
#include "orvel_server/registration.hpp"

namespace orvel_server::agents::setup {

namespace json = orvel_core::json;
namespace command = orvel_api::command;
using orvel_api::answer::Answer;

namespace {

constexpr std::size_t kMostAnswerText = 400'000;
constexpr std::chrono::seconds kRouteLimit{30};
// A route's answer larger than this is treated as no answer.
constexpr std::size_t kMostRouteAnswer = 16u << 20;

constexpr std::string_view kStatus = R"({"name":"status","title":"Tovra status",
"description":"What Tovra has set up on this computer, how each account's mail is doing, Morvane, the other computers, and what this agent may do.",
"inputSchema":{"type":"object","properties":{},"additionalProperties":false},
"annotations":{"readOnlyHint":true,"openWorldHint":false}})";
constexpr std::string_view kRunCommand = R"({"name":"run_command","title":"Run a Tovra command",
"description":"Runs any command Tovra's app sends to its engine, in the shape docs/api.md \"Commands\" describes: a unit variant is a string such as \"Directory\", any other an object with one key such as {\"SetDefaultFrom\":{\"account\":\"work\",\"address\":null}}. Reading and organizing always work, sending and changing the setup only when the person allowed them for this agent; prefer the specific tools when one fits.",
"inputSchema":{"type":"object","properties":{
"command":{"type":["string","object"],"description":"The engine command: a unit variant's name as a string, or an object with one key, the variant's name, and its fields."},
"confirm":{"type":"boolean","description":"Set true to explicitly confirm a destructive change."}},
"required":["command"],"additionalProperties":false},
"annotations":{"readOnlyHint":false,"destructiveHint":true,"openWorldHint":true}})";
constexpr std::string_view kService = R"({"name":"service","title":"Use Tovra's service",
"description":"Calls the service's own routes, the ones Tovra uses: this computer and the other computers (GET /api/mesh, DELETE /api/mesh/servers/{id} to remove one), remote access (GET and PUT /api/remote), and devices (GET /api/devices, device pairing is owner-only). Reading always works; changes need the person to allow this agent to change the setup, and a pairing code between two computers is always confirmed by the person on both.",
"inputSchema":{"type":"object","properties":{
"method":{"type":"string","enum":["GET","PUT","POST","DELETE"]},
"path":{"type":"string","maxLength":300,"description":"The route's path, such as /api/mesh or /api/devices, starting with /api/."},
"body":{"type":"object","description":"The JSON body, for the routes that take one."},
"confirm":{"type":"boolean","description":"Required true for DELETE."}},
"required":["method","path"],"additionalProperties":false},
"annotations":{"readOnlyHint":false,"destructiveHint":true,"openWorldHint":true}})";

constexpr std::string_view kConfirmText = "Set confirm to true to make this change. Nothing was changed.";

bool confirmed(const json::Value& arguments) {
  const json::Value* confirm = arguments.is_object() ? arguments.find("confirm") : nullptr;
  return confirm != nullptr && confirm->is_bool() && confirm->as_bool();
}

std::string_view text_member(const json::Value& object, std::string_view key) {
  const json::Value* m = object.is_object() ? object.find(key) : nullptr;
  return m != nullptr && m->is_string() ? m->as_string() : std::string_view();
}

// Whether a mail command moves mail to Trash: its payload's action or edit.
bool trashing(std::string_view name, const json::Value& given) {
  if (name != "Act" && name != "SubmitMail" && name != "SubmitMailAll" && name != "SubmitMailKeys" &&
      name != "SubmitMailBatch")
    return false;
  const json::Value* payload = given.is_object() ? given.find(name) : nullptr;
  if (payload == nullptr || !payload->is_object()) return false;
  return text_member(*payload, "action") == "Trash" || text_member(*payload, "edit") == "Trash";
}

// The refusal of a command agents may not run by its name or shape.
std::optional<std::string_view> forbidden_shape(std::string_view name, const json::Value& given) {
  const json::Value* payload = given.is_object() ? given.find(name) : nullptr;
  if ((name == "Add" || name == "Test") && payload != nullptr) {
    const auto kind = tiers::variant(*payload);
    if (kind && (*kind == "Google" || *kind == "Microsoft" || *kind == "GoogleClient"))
      return "Use add_account for Google and Microsoft accounts: it returns the sign-in link.";
  }
  if (name == "Attachment") return "Use read_attachment to read the file without a host path.";
  if ((name == "AddGoogleClient" || name == "CheckGoogleClient") && payload != nullptr && payload->is_object()) {
    const json::Value* base = payload->find("api_base");
    if (base != nullptr && !base->is_null()) return "Use the configured provider to check a client.";
  }
  return std::nullopt;
}

bool agent_server_command(const command::Command& c) {
  return std::holds_alternative<command::ConnectMorvane>(c.v) ||
         std::holds_alternative<command::DisconnectMorvane>(c.v) ||
         std::holds_alternative<command::MorvaneStatus>(c.v) || std::holds_alternative<command::SetMorvaneModel>(c.v);
}

std::string_view network_text(orvel_api::accounts::NetworkPath path) {
  using orvel_api::accounts::NetworkPath;
  switch (path) {
    case NetworkPath::Unknown: return "unknown";
    case NetworkPath::Offline: return "offline";
    case NetworkPath::Metered: return "metered";
    case NetworkPath::Constrained: return "constrained";
    case NetworkPath::Unmetered: return "online";
  }
  return "unknown";
}

std::string_view trouble_text(const orvel_api::accounts::Trouble& trouble) {
  using orvel_api::accounts::TroubleKind;
  if (trouble.reason && *trouble.reason == "serverUnreachable") return "can't reach the server";
  switch (trouble.kind) {
    case TroubleKind::Offline: return "offline";
    case TroubleKind::SignIn: return "needs to be signed in again";
    case TroubleKind::Certificate: return "the server's certificate isn't trusted";
    case TroubleKind::ServerRefusing: return "the server refused Tovra";
    case TroubleKind::RateLimited: return "the server asked Tovra to slow down";
    case TroubleKind::Unavailable: return "the server is unavailable";
    case TroubleKind::Storage: return "mail couldn't be saved on this computer";
    case TroubleKind::Other: break;
  }
  return "not syncing";
}

std::string_view server_state_text(orvel_api::mesh::ServerState state) {
  using orvel_api::mesh::ServerState;
  switch (state) {
    case ServerState::Here: return "here";
    case ServerState::Connected: return "connected";
    case ServerState::Unreachable: return "unreachable";
    case ServerState::Removed: return "removed";
  }
  return "unreachable";
}

json::Value hidden(const json::Value& value) {
  if (value.is_array()) {
    json::Array items;
    for (const auto& e : value.as_array()) items.push_back(hidden(e));
    return json::Value(items);
  }
  if (value.is_object()) {
    json::Object members;
    for (const auto& f : value.as_object())
      if (f.key != "code" && f.key != "invite") members.push_back({std::string(f.key), hidden(f.value)});
    return json::Value(members);
  }
  return value;
}

// What the blocking part of a route call came to.
struct RouteOutcome {
  enum class Kind : std::uint8_t { NoService, NoAnswer, Answered } kind = Kind::NoAnswer;
  Routed routed;
};

}  // namespace

json::Value denied(const tools::Caller& caller, Tier tier) {
  const std::string what = tier == Tier::Send ? "Sending" : "Changing the setup";
  return tools::refusal(what + " is off for " + caller.name +
                        " on this computer. The person can allow it with \"orvelctl agents allow CLIENT " +
                        (tier == Tier::Send ? "send" : "manage") + "\".");
}

std::vector<json::Value> definitions() {
  std::vector<json::Value> out;
  for (std::string_view text : {kStatus, kRunCommand, kService}) {
    auto parsed = json::parse(text);
    out.push_back(parsed ? std::move(*parsed) : json::Value());
  }
  return out;
}

json::Value engine_answer(const Answer& answer) {
  std::string text;
  if (!orvel_api::answer::append_text(text, answer)) return tools::refusal("Tovra couldn't read that command's answer.");
  auto parsed = json::parse(text);
  if (!parsed) return tools::refusal("Tovra couldn't read that command's answer.");
  json::Value value = std::move(*parsed);
  tiers::scrub(value);
  if (json::to_text(value).size() > kMostAnswerText)
    return tools::refusal("The answer is too large for one call. Ask for less (a smaller limit or one conversation).");
  return tools::ok(json::Value(json::Object{{"answer", std::move(value)}}));
}

boost::asio::awaitable<tools::CallResult> run_command(std::shared_ptr<const http::Served> served,
                                                      std::shared_ptr<Agents> agents, tools::Caller caller,
                                                      json::Value arguments, bool direct) {
  const json::Value* given = arguments.is_object() ? arguments.find("command") : nullptr;
  const json::Value c = given != nullptr ? *given : json::Value();
  std::string name;
  if (c.is_string()) name = std::string(c.as_string());
  else if (c.is_object() && c.as_object().size() == 1) name = std::string(c.as_object().begin()->key);
  else
    co_return orvel_core::Err(tools::CallError{
        false, "command must be a command's name, or an object with one key: the command's name"});

  if (name == "RunSendCheck" || name == "BeginSendCheck" || name == "ConfirmSendCheck")
    co_return tools::refusal("Send checks are a local developer diagnostic.");
  const Tier tier = tiers::command_tier(name);
  if ((tier == Tier::Send || tier == Tier::Manage) && !agents->clients.allows(caller.id, tier))
    co_return denied(caller, tier);
  if ((tiers::requires_confirmation(name) || trashing(name, c)) && !confirmed(arguments))
    co_return tools::refusal(kConfirmText);
  if (auto refused = forbidden_shape(name, c)) co_return tools::refusal(*refused);

  auto read = command::read_value(c);
  if (!read) co_return orvel_core::Err(tools::CallError{false, "Invalid arguments for the engine command."});
  command::Command cmd = std::move(*read);
  if (const auto* morvane = std::get_if<command::ConnectMorvane>(&cmd.v);
      morvane != nullptr && (morvane->address || morvane->password))
    co_return tools::refusal("Connect the local Morvane registration, or set another server in Tovra.");
  if (command::local_only(cmd) && !agent_server_command(cmd))
    co_return tools::refusal("This command requires the person's local app.");
  if (direct && !tools::fits("run_command", arguments))
    co_return orvel_core::Err(tools::CallError{false, tools::invalid_arguments("run_command")});

  auto asked = co_await ask(*served->hub, std::move(cmd));
  if (!asked) co_return tools::refusal(tools::fault_words(asked.error()));
  co_return engine_answer(*asked);
}

void hide_pairing(json::Value& value) { value = hidden(value); }

std::optional<Routed> route(std::uint16_t port, std::string_view secret, std::string_view method,
                            std::string_view path, const std::optional<std::string>& body) {
  loopback::Socket s;
  if (loopback::dial(port, kRouteLimit, s) != loopback::Dial::Connected || !loopback::set_limits(s, kRouteLimit, kRouteLimit))
    return std::nullopt;
  std::string request;
  request.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
  request.append("Host: 127.0.0.1:").append(std::to_string(port)).append("\r\n");
  request.append("Authorization: Bearer ").append(secret).append("\r\n");
  request.append("Accept: application/json\r\n");
  if (body) {
    request.append("Content-Type: application/json\r\n");
    request.append("Content-Length: ").append(std::to_string(body->size())).append("\r\n");
  }
  request.append("Connection: close\r\n\r\n");
  if (body) request.append(*body);
  if (!loopback::write_all(s, request)) return std::nullopt;
  auto got = loopback::read_all(s, kMostRouteAnswer);
  if (!got || got->size() > kMostRouteAnswer) return std::nullopt;

  namespace bhttp = boost::beast::http;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.eager(true);
  parser.body_limit(kMostRouteAnswer);
  boost::beast::error_code ec;
  std::size_t used = 0;
  while (used < got->size() && !parser.is_done()) {
    const std::size_t n = parser.put(boost::asio::buffer(got->data() + used, got->size() - used), ec);
    if (ec == bhttp::error::need_more) {
      ec = {};
      break;
    }
    if (ec) return std::nullopt;
    if (n == 0) break;
    used += n;
  }
  if (!parser.is_done()) {
    parser.put_eof(ec);
    if (ec || !parser.is_done()) return std::nullopt;
  }
  return Routed{parser.get().result_int(), std::move(parser.get().body())};
}

boost::asio::awaitable<json::Value> service(std::shared_ptr<const http::Served> served,
                                            std::shared_ptr<Agents> agents, tools::Caller caller,
                                            json::Value arguments, bool direct) {
  const std::string method(text_member(arguments, "method"));
  const std::string path(text_member(arguments, "path"));
  const auto tier = tiers::route_tier(method, path);
  if (!tier) co_return tools::refusal("Tovra doesn't let agents use that.");
  if (*tier == Tier::Manage && !agents->clients.allows(caller.id, Tier::Manage)) co_return denied(caller, Tier::Manage);
  if ((method == "DELETE" || (method == "PUT" && path == "/api/remote")) && !confirmed(arguments))
    co_return tools::refusal("Set confirm to true to change this setting. Nothing was changed.");
  if (direct && !tools::fits("service", arguments)) co_return tools::refusal(tools::invalid_arguments("service"));

  std::optional<std::string> body;
  const json::Value* given = arguments.is_object() ? arguments.find("body") : nullptr;
  if (given != nullptr && !given->is_null()) body = json::to_text(*given);
  else if (method == "POST" || method == "PUT") body = "{}";

  const std::uint16_t port = served->port;
  auto call = [profile = agents->profile, port, method, path, body]() {
    RouteOutcome out;
    auto found = registration::read(profile);
    if (!found) {
      out.kind = RouteOutcome::Kind::NoService;
      return out;
    }
    if (auto routed = route(port, found->secret, method, path, body)) {
      out.kind = RouteOutcome::Kind::Answered;
      out.routed = std::move(*routed);
    }
    return out;
  };
  RouteOutcome outcome = co_await orvel_core::task::spawn_blocking(std::move(call));
  if (outcome.kind == RouteOutcome::Kind::NoService) co_return tools::refusal("Tovra's service can't be found.");
  if (outcome.kind == RouteOutcome::Kind::NoAnswer) co_return tools::refusal("Tovra's service didn't answer.");

  json::Value answer;
  if (auto parsed = json::parse(outcome.routed.body)) answer = std::move(*parsed);
  const unsigned status = outcome.routed.status;
  if (status < 200 || status > 299) {
    const json::Value* error = answer.is_object() ? answer.find("error") : nullptr;
    if (error != nullptr && error->is_string())
      co_return tools::refusal("Tovra's service refused that (" + std::to_string(status) +
                               "): " + std::string(error->as_string()) + ".");
    co_return tools::refusal("Tovra's service refused that (" + std::to_string(status) + ").");
  }
  if (path.size() >= 10 && path.starts_with("/api/mesh/")) hide_pairing(answer);
  tiers::scrub(answer);
  co_return tools::ok(json::Value(
      json::Object{{"status", json::Value(static_cast<std::uint64_t>(status))}, {"answer", std::move(answer)}}));
}

json::Value account_row(const orvel_api::accounts::Account& account) {
  json::Object row{
      {"id", json::Value(account.info.id)},
      {"name", json::Value(account.info.name)},
      {"address", account.info.address ? json::Value(*account.info.address) : json::Value()},
      {"kind", json::Value(account.info.kind)},
      {"state", json::Value(account.trouble ? trouble_text(*account.trouble) : std::string_view("up to date"))},
      {"can_send", json::Value(account.rights.can_send)},
  };
  const auto& inventory = account.inventory;
  if (inventory.of_about && *inventory.of_about > inventory.messages)
    row.push_back({"syncing", json::Value(json::Object{{"messages", json::Value(inventory.messages)},
                                                       {"of_about", json::Value(*inventory.of_about)}})});
  if (!account.rights.remote_writes) row.push_back({"read_only", json::Value(true)});
  return json::Value(row);
}

json::Value morvane_row(const orvel_api::answer::Morvane& morvane) {
  json::Object row{{"on", json::Value(morvane.on)}};
  if (morvane.on && morvane.model) row.push_back({"model", json::Value(morvane.model->name)});
  if (morvane.problem) {
    const std::string_view problem = *morvane.problem == orvel_api::answer::MorvaneProblem::Password
                                         ? "the password wasn't accepted"
                                         : "that address isn't a Morvane server";
    row.push_back({"problem", json::Value(problem)});
  }
  return json::Value(row);
}

json::Value mac_row(const orvel_api::mesh::ServerView& server, std::string_view self) {
  json::Object row{{"name", json::Value(server.name)}, {"state", json::Value(server_state_text(server.state))}};
  if (server.id == self) row.push_back({"this_mac", json::Value(true)});
  return json::Value(row);
}

boost::asio::awaitable<json::Value> status(std::shared_ptr<const http::Served> served,
                                           std::shared_ptr<Agents> agents, tools::Caller caller,
                                           json::Value arguments) {
  if (!tools::fits("status", arguments)) co_return tools::refusal(tools::invalid_arguments("status"));
  command::Command directory(command::Directory{});
  auto asked = co_await ask(*served->hub, std::move(directory));
  if (!asked) co_return tools::refusal(tools::fault_words(asked.error()));
  const auto* page = std::get_if<Answer::Directory>(&asked->v);
  if (page == nullptr) co_return tools::refusal("Tovra couldn't read the mailboxes.");
  json::Array accounts;
  for (const auto& account : page->value.accounts) accounts.push_back(account_row(account));
  json::Object picture{
      {"network", json::Value(network_text(page->value.network))},
      {"accounts", json::Value(accounts)},
      {"you", json::Value(json::Object{{"client", json::Value(caller.id)},
                                       {"send", json::Value(agents->clients.allows(caller.id, Tier::Send))},
                                       {"manage", json::Value(agents->clients.allows(caller.id, Tier::Manage))}})},
  };
  command::Command morvane_status(command::MorvaneStatus{});
  auto morvane = co_await ask(*served->hub, std::move(morvane_status));
  if (morvane)
    if (const auto* m = std::get_if<Answer::Morvane>(&morvane->v)) picture.push_back({"morvane", morvane_row(m->value)});
  command::Command mesh_command(command::Mesh{});
  auto mesh = co_await ask(*served->hub, std::move(mesh_command));
  if (mesh)
    if (const auto* m = std::get_if<Answer::Mesh>(&mesh->v)) {
      json::Array macs;
      for (const auto& server : m->value.servers) macs.push_back(mac_row(server, m->value.this_));
      picture.push_back({"macs", json::Value(macs)});
    }
  co_return tools::ok(json::Value(picture));
}

}  // namespace orvel_server::agents::setup
