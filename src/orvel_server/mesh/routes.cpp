#include "orvel_server/mesh/routes.hpp"

#include <algorithm>
#include <chrono>
#include <variant>

#include "orvel_api/mesh.hpp"
#include "orvel_api/mesh_reach.hpp"
#include "orvel_api/mesh_settings.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_server/agents/agents.hpp"
#include "orvel_server/http/admission.hpp"
#include "orvel_server/http/helpers.hpp"
#include "orvel_server/http/remote.hpp"
#include "orvel_server/mesh/core.hpp"
#include "orvel_server/mesh/join/keys.hpp"
#include "orvel_server/mesh/join/routes.hpp"
#include "orvel_text/space.hpp"

namespace orvel_server::mesh::routes {

namespace {

namespace api = orvel_api::mesh;

constexpr std::chrono::seconds kBodyTime{10};
constexpr std::size_t kBodyLimit = 8192;

template <auto F>
http::RouteHandler plain() {
  return [](Served served, http::Request request, std::string) -> Answered {
    co_return co_await F(std::move(served), std::move(request));
  };
}

template <auto F>
http::RouteHandler with_id() {
  return [](Served served, http::Request request, std::string id) -> Answered {
    co_return co_await F(std::move(served), std::move(request), std::move(id));
  };
}

// The record a body holds, which must be one JSON object.
template <class Record>
std::optional<Record> record_of(std::string_view text) {
  const auto at = text.find_first_not_of(" \t\r\n");
  if (at == std::string_view::npos || text[at] != '{') return std::nullopt;
  auto read = orvel_core::json::from_text<Record>(text);
  if (!read) return std::nullopt;
  return std::move(*read);
}

// The body, or the answer that refuses it (408, 413, 400).
boost::asio::awaitable<std::variant<std::string, http::Answer>> body_of(http::Request& request) {
  co_return co_await http::read(kBodyTime, request.body, kBodyLimit);
}

// The body as the record, or the answer that refuses it.
template <class Record>
boost::asio::awaitable<std::variant<Record, http::Answer>> record_in(http::Request& request) {
  auto body = co_await body_of(request);
  if (auto* failed = std::get_if<http::Answer>(&body)) co_return std::move(*failed);
  auto record = record_of<Record>(std::get<std::string>(body));
  if (!record) co_return http::empty(400);
  co_return std::move(*record);
}

// Nothing when the local application asks; else the refusal to send.
boost::asio::awaitable<std::optional<http::Answer>> local_only(const http::Served& served,
                                                               const http::Request& request) {
  const std::string_view method = request.method;
  auto admitted = co_await http::allow_local(served, method, request.headers, *request.arrival);
  if (auto* refusal = std::get_if<http::Answer>(&admitted)) co_return std::move(*refusal);
  co_return std::nullopt;
}

// The reason is read in a turn of the lock of its own, after the operation
// that found the mesh off.
http::Answer off_answer(const Core& core) { return http::error(409, off_word(core.off())); }

http::Answer not_saved() { return http::error(500, http::kDoneNotSaved); }

}  // namespace

std::string_view off_word(std::optional<OffReason> reason) { return reason ? word(*reason) : "off"; }

std::vector<http::Route> api() {
  return {
      {"GET", "/api/mesh", plain<mesh>()},
      {"POST", "/api/mesh/invite", plain<static_cast<Answered (*)(Served, http::Request)>(&join::invite)>()},
      {"POST", "/api/mesh/join/preview", plain<join::join_preview>()},
      {"POST", "/api/mesh/join", plain<join::join_post>()},
      {"DELETE", "/api/mesh/servers/{}", with_id<server_delete>()},
      {"GET", "/api/mesh/reach", plain<reach_get>()},
      {"PUT", "/api/mesh/reach", plain<reach_put>()},
      {"PUT", "/api/mesh/name", plain<name_put>()},
      {"PUT", "/api/mesh/accounts/{}/prefer", with_id<prefer>()},
      {"PUT", "/api/mesh/offering", plain<join::offering>()},
      {"PUT", "/api/mesh/offer", plain<join::offer>()},
      {"GET", "/api/mesh/offers", plain<join::offers>()},
      {"POST", "/api/mesh/offers/{}/connect", with_id<join::connect>()},
      {"GET", "/api/mesh/pairings/{}", with_id<join::pairing_get>()},
      {"POST", "/api/mesh/pairings/{}", with_id<join::pairing_post>()},
      {"DELETE", "/api/mesh/pairings/{}", with_id<join::pairing_delete>()},
      {"POST", "/api/devices/key", plain<join::device_key>()},
      {"POST", "/auth/key/challenge", plain<join::challenge>()},
      {"POST", "/auth/key/session", plain<join::session>()},
  };
}

std::vector<std::string> known(const Core& core) {
  auto engine = core.engine();
  if (!engine) return {};
  std::vector<std::string> ids;
  for (auto& account : engine->view().accounts) ids.push_back(std::move(account.id));
  for (auto& claim : engine->claims()) ids.push_back(std::move(claim.account));
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::optional<http::Answer> leads(const Core& core, std::string_view account) {
  auto engine = core.engine();
  if (!engine) return http::empty(503);
  for (const auto& claim : engine->claims())
    if (claim.account == account && claim.role == api::Role::Lead) return std::nullopt;
  NotLead refusal;
  for (auto& a : engine->view().accounts) {
    if (a.id != account) continue;
    refusal.lead = std::move(a.lead);
    refusal.term = a.term;
    break;
  }
  return http::json(409, refusal);
}

Answered mesh(Served served, http::Request request) {
  const std::string_view method = request.method;
  auto admitted = co_await http::allow(*served, method, request.headers, *request.arrival);
  if (auto* refusal = std::get_if<http::Answer>(&admitted)) co_return std::move(*refusal);
  const bool local = std::get<guard::Principal>(admitted).is_local();
  auto view = served->core->view();
  if (!view) co_return off_answer(*served->core);
  if (!local) co_return http::json(200, api::MeshView::without_loopback(std::move(*view)));
  co_return http::json(200, *view);
}

Answered reach_get(Served served, http::Request request) {
  if (auto refused = co_await local_only(*served, request)) co_return std::move(*refused);
  const Core& core = *served->core;
  auto reach = core.reach();
  if (!reach) co_return off_answer(core);
  co_return http::json(200, api::Reached{reach->tailnet, reach->lan, core.listening()});
}

Answered reach_put(Served served, http::Request request) {
  if (auto refused = co_await local_only(*served, request)) co_return std::move(*refused);
  auto asked = co_await record_in<api::Reach>(request);
  if (auto* refusal = std::get_if<http::Answer>(&asked)) co_return std::move(*refusal);
  const auto reach = std::get<api::Reach>(asked);
  Core& core = *served->core;
  auto saved = core.set_reach(reach.tailnet, reach.lan);
  if (!saved) co_return off_answer(core);
  if (!*saved) co_return not_saved();
  // The listener follows the new settings later: this is where it is now.
  co_return http::json(200, api::Reached{reach.tailnet, reach.lan, core.listening()});
}

Answered name_put(Served served, http::Request request) {
  if (auto refused = co_await local_only(*served, request)) co_return std::move(*refused);
  auto asked = co_await record_in<api::MeshName>(request);
  if (auto* refusal = std::get_if<http::Answer>(&asked)) co_return std::move(*refusal);
  const auto& wanted = std::get<api::MeshName>(asked).name;
  if (orvel_text::trim_white_space(wanted).empty()) co_return http::empty(400);
  Core& core = *served->core;
  auto renamed = core.rename(wanted);
  if (!renamed) co_return off_answer(core);
  if (!renamed->second) co_return not_saved();
  co_return http::json(200, api::MeshName{std::move(renamed->first)});
}

Answered server_delete(Served served, http::Request request, std::string id) {
  if (auto refused = co_await local_only(*served, request)) co_return std::move(*refused);
  auto body = co_await body_of(request);
  if (auto* failed = std::get_if<http::Answer>(&body)) co_return std::move(*failed);
  const auto& text = std::get<std::string>(body);
  // No body: the removal takes along what the server vouched for. A keep
  // list, even an empty one, names the servers that stay.
  std::optional<std::vector<std::string>> keep;
  if (!text.empty()) {
    auto asked = record_of<api::RemoveServer>(text);
    if (!asked) co_return http::empty(400);
    keep = std::move(asked->keep);
  }
  auto removed = served->core->remove_server(id, std::move(keep));
  switch (removed.outcome) {
    case RemoveOutcome::NothingDone:
      co_return http::empty(404);
    case RemoveOutcome::NotRemoved:
      co_return http::error(409, "not_removed");
    case RemoveOutcome::Done:
      break;
  }
  if (!removed.saved) co_return not_saved();
  co_return http::empty(204);
}

Answered prefer(Served served, http::Request request, std::string id) {
  if (auto refused = co_await local_only(*served, request)) co_return std::move(*refused);
  auto asked = co_await record_in<api::Prefer>(request);
  if (auto* refusal = std::get_if<http::Answer>(&asked)) co_return std::move(*refusal);
  Core& core = *served->core;
  const auto accounts = known(core);
  if (!std::binary_search(accounts.begin(), accounts.end(), id)) co_return http::empty(404);
  auto preferred = core.prefer(id, std::move(std::get<api::Prefer>(asked).server));
  // This route names no reason for an off mesh.
  if (!preferred) co_return preferred.error() == PreferRefusal::Off ? http::error(409, "off") : http::empty(404);
  if (!*preferred) co_return not_saved();
  co_return http::empty(204);
}

std::vector<http::Route> service() {
  auto table = http::routes();
  for (auto& route : routes::api()) table.push_back(std::move(route));
  for (auto& route : agents::routes()) table.push_back(std::move(route));
  return table;
}

}  // namespace orvel_server::mesh::routes
