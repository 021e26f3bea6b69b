#include "orvel_server/agents/agents.hpp"

#include <atomic>
#include <mutex>

#include "orvel_core/json/json.hpp"
#include "orvel_server/agents/actions/routes.hpp"
#include "orvel_server/agents/hooks/session.hpp"
#include "orvel_server/agents/hooks/tools.hpp"
#include "orvel_server/agents/mcp.hpp"
#include "orvel_server/http/admission.hpp"
#include "orvel_server/http/helpers.hpp"

namespace orvel_server::agents {

namespace json = orvel_core::json;
using http::Answer;

namespace {

// Set once by start, never cleared; read by every handler afterwards.
std::mutex slot_lock;
std::shared_ptr<Agents> slot;

// A rights change as an object: unknown members ignored, null as absent.
struct AllowBody {
  std::optional<bool> send;
  std::optional<bool> manage;
};
ORVEL_RECORD(AllowBody, send, manage)

// The agents' view the local application shows.
struct AgentsView {
  std::vector<clients::Client> clients;
  json::Value hooks;
};
ORVEL_RECORD(AgentsView, clients, hooks)

}  // namespace

std::shared_ptr<Agents> Agents::make(const std::filesystem::path& profile) {
  auto agents = std::shared_ptr<Agents>(new Agents{profile, clients::Clients::open(profile)});
  agents->preferences = std::make_shared<desktop_preferences::Preferences>(profile);
  agents->desktop = std::make_shared<native_controls::Desktop>();
  agents->dispatch = &tools::call;
  return agents;
}

std::shared_ptr<Agents> current() {
  std::lock_guard held(slot_lock);
  return slot;
}

void start(const std::shared_ptr<const http::Served>& served, const std::filesystem::path& profile) {
  auto made = Agents::make(profile);
  {
    std::lock_guard held(slot_lock);
    if (slot) return;
    slot = made;
  }
  hooks::start(served ? served->hub : nullptr, std::move(made));
}

std::optional<Allow> read_allow(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return std::nullopt;
  Allow allow;
  auto flag = [](const json::Value& v, std::optional<bool>& into) {
    if (v.is_null()) return true;
    if (!v.is_bool()) return false;
    into = v.as_bool();
    return true;
  };
  if (parsed->is_object()) {
    // The record reader refuses a member given twice, which the tree keeps once.
    auto read = json::from_text<AllowBody>(body);
    if (!read) return std::nullopt;
    return Allow{read->send, read->manage};
  }
  if (parsed->is_array()) {
    const auto items = parsed->as_array();
    if (items.size() > 2) return std::nullopt;
    std::size_t i = 0;
    for (const auto& v : items) {
      if (!flag(v, i == 0 ? allow.send : allow.manage)) return std::nullopt;
      ++i;
    }
    return allow;
  }
  return std::nullopt;
}

boost::asio::awaitable<Answer> agents_get(std::shared_ptr<const http::Served> served, std::shared_ptr<Agents> agents,
                                          http::Request request) {
  auto admitted = co_await http::allow_local(*served, request.method, request.headers, *request.arrival);
  if (auto* refusal = std::get_if<Answer>(&admitted)) co_return std::move(*refusal);
  if (!agents) co_return http::empty(404);
  json::Value hooks = hooks::view(agents->profile);
  co_return http::json(200, AgentsView{agents->clients.list(), std::move(hooks)});
}

boost::asio::awaitable<Answer> client_put(std::shared_ptr<const http::Served> served, std::shared_ptr<Agents> agents,
                                          http::Request request, std::string id) {
  auto admitted = co_await http::allow_local(*served, request.method, request.headers, *request.arrival);
  if (auto* refusal = std::get_if<Answer>(&admitted)) co_return std::move(*refusal);
  if (!agents) co_return http::empty(404);
  auto read = co_await http::read(std::chrono::seconds(10), request.body, 8192);
  if (auto* refusal = std::get_if<Answer>(&read)) co_return std::move(*refusal);
  auto allow = read_allow(std::get<std::string>(read));
  if (!allow) co_return http::empty(400);
  std::optional<clients::Client> last;
  if (allow->send) last = agents->clients.set(id, Tier::Send, *allow->send);
  if (allow->manage) last = agents->clients.set(id, Tier::Manage, *allow->manage);
  if (last) co_return http::json(200, *last);
  for (const auto& c : agents->clients.list())
    if (c.id == id) co_return http::json(200, c);
  co_return http::empty(404);
}

boost::asio::awaitable<Answer> client_delete(std::shared_ptr<const http::Served> served,
                                             std::shared_ptr<Agents> agents, http::Request request, std::string id) {
  auto admitted = co_await http::allow_local(*served, request.method, request.headers, *request.arrival);
  if (auto* refusal = std::get_if<Answer>(&admitted)) co_return std::move(*refusal);
  if (!agents) co_return http::empty(404);
  co_return http::empty(agents->clients.forget(id) ? 204 : 404);
}

std::vector<http::Route> routes() {
  using http::Request;
  using Served = std::shared_ptr<const http::Served>;
  return {
      {"GET", "/api/desktop/next",
       [](Served served, Request request, std::string) -> boost::asio::awaitable<Answer> {
         auto agents = current();
         auto desktop = agents ? agents->desktop : nullptr;
         co_return co_await native_controls::next(std::move(served), std::move(desktop), std::move(request));
       }},
      {"POST", "/api/desktop/reply",
       [](Served served, Request request, std::string) -> boost::asio::awaitable<Answer> {
         auto agents = current();
         auto desktop = agents ? agents->desktop : nullptr;
         co_return co_await native_controls::reply(std::move(served), std::move(desktop), std::move(request));
       }},
      {"GET", "/api/desktop/preferences",
       [](Served served, Request request, std::string) -> boost::asio::awaitable<Answer> {
         auto agents = current();
         auto store = agents ? agents->preferences : nullptr;
         co_return co_await desktop_preferences::get(std::move(served), std::move(store), std::move(request));
       }},
      {"PUT", "/api/desktop/preferences",
       [](Served served, Request request, std::string) -> boost::asio::awaitable<Answer> {
         auto agents = current();
         auto store = agents ? agents->preferences : nullptr;
         co_return co_await desktop_preferences::put(std::move(served), std::move(store), std::move(request));
       }},
      {"POST", "/mcp",
       [](Served served, Request request, std::string) -> boost::asio::awaitable<Answer> {
         auto agents = current();
         co_return co_await mcp::post(std::move(served), std::move(agents), std::move(request));
       }},
      {"GET", "/mcp",
       [](Served, Request, std::string) -> boost::asio::awaitable<Answer> { co_return mcp::other(); }},
      {"DELETE", "/mcp",
       [](Served served, Request request, std::string) -> boost::asio::awaitable<Answer> {
         auto agents = current();
         co_return co_await mcp::end(std::move(served), std::move(agents), std::move(request));
       }},
      {"GET", "/api/agents",
       [](Served served, Request request, std::string) -> boost::asio::awaitable<Answer> {
         auto agents = current();
         co_return co_await agents_get(std::move(served), std::move(agents), std::move(request));
       }},
      {"GET", "/api/agents/actions",
       [](Served served, Request request, std::string) -> boost::asio::awaitable<Answer> {
         auto agents = current();
         co_return co_await actions::list_route(std::move(served), std::move(agents), std::move(request));
       }},
      {"POST", "/api/agents/actions/{}/run",
       [](Served served, Request request, std::string id) -> boost::asio::awaitable<Answer> {
         auto agents = current();
         co_return co_await actions::run_route(std::move(served), std::move(agents), std::move(request),
                                               std::move(id));
       }},
      {"PUT", "/api/agents/clients/{}",
       [](Served served, Request request, std::string id) -> boost::asio::awaitable<Answer> {
         auto agents = current();
         co_return co_await client_put(std::move(served), std::move(agents), std::move(request), std::move(id));
       }},
      {"DELETE", "/api/agents/clients/{}",
       [](Served served, Request request, std::string id) -> boost::asio::awaitable<Answer> {
         auto agents = current();
         co_return co_await client_delete(std::move(served), std::move(agents), std::move(request), std::move(id));
       }},
  };
}

}  // namespace orvel_server::agents
