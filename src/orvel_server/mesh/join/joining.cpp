#include "orvel_server/mesh/join/joining.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <utility>
#include <variant>

#include "orvel_api/command/command.hpp"
#include "orvel_api/mesh_reach.hpp"
#include "orvel_server/http/admission.hpp"
#include "orvel_server/http/helpers.hpp"
#include "orvel_server/http/served.hpp"
#include "orvel_server/mesh/core.hpp"
#include "orvel_server/mesh/join/admit.hpp"
#include "orvel_server/mesh/join/invites.hpp"
#include "orvel_server/mesh/join/listening.hpp"
#include "orvel_server/mesh/join/local.hpp"
#include "orvel_server/mesh/join/offers.hpp"
#include "orvel_server/mesh/join/plan.hpp"
#include "orvel_server/mesh/peers/client.hpp"
#include "orvel_server/mesh/tls.hpp"
#include "orvel_text/without_controls.hpp"

namespace orvel_server::mesh::join {

namespace {

namespace list = orvel_mesh::list;
namespace api = orvel_api::mesh;
using orvel_core::Err;

constexpr std::size_t kLongestVersion = 80;

Refusal unreachable() { return Refusal{"unreachable", 502}; }
Refusal bad_answer() { return Refusal{"answer", 502}; }
Refusal off() { return Refusal{"off", 409}; }

// One more than `version`, the largest value staying the largest.
std::uint64_t above(std::uint64_t version) {
  return version == std::numeric_limits<std::uint64_t>::max() ? version : version + 1;
}

// The text without control characters, at most 80 characters.
std::string shown_version(std::string_view text) { return orvel_text::without_controls(text, kLongestVersion); }

}  // namespace

orvel_core::Result<Invite, Refusal> decode(std::string_view text, std::int64_t at_ms) {
  if (text.size() > kLongestLink) return Err(Refusal{"wrong", 400});
  auto invite = Invite::decode(text);
  if (!invite) return Err(Refusal{"wrong", 400});
  if (at_ms > 0 && static_cast<std::uint64_t>(at_ms / 1000) > invite->expires_s)
    return Err(Refusal{"expired", 410});
  return std::move(*invite);
}

std::vector<std::string> callable(const Invite& invite) {
  constexpr std::string_view kScheme = "wss://";
  std::vector<std::string> out;
  const std::size_t n = std::min(invite.addresses.size(), kAddressesTried);
  for (std::size_t i = 0; i < n; ++i) {
    auto a = Core::address(invite.addresses[i], true);
    if (!a || (a->via != api::Via::Tailnet && a->via != api::Via::Lan)) continue;
    out.push_back(a->url.substr(kScheme.size()));
  }
  return out;
}

Refusal Heard::refusal(std::uint16_t status, std::string_view body) {
  auto why = read_body<Why>(body);
  const std::string word = why ? why->error : std::string();
  if (status == 403 && word == "removed") return Refusal{"removed", 403};
  if (status == 410) {
    if (word == "used" || word == "expired") return Refusal{word, 410};
    return Refusal{"wrong", 410};
  }
  return bad_answer();
}

boost::asio::awaitable<orvel_core::Result<Heard, Refusal>> ask(std::shared_ptr<const tls::Own> own, Invite invite,
                                                               std::string path, std::string body) {
  std::optional<tls::Own> presented;
  if (own) presented = *own;
  auto config = tls::caller(std::move(presented), tls::Expect(invite.server.key));
  if (!config) co_return Err(Refusal{"key", 500});
  const auto client = peers::builder(std::move(*config)).build();
  for (const auto& at : callable(invite)) {
    peers::Call call{.method = peers::Method::Post,
                     .url = "https://" + at + path,
                     .headers = {},
                     .body = peers::Body::json(body),
                     .time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(kAskLimit)};
    auto sent = co_await client.send(std::move(call));
    if (!sent) {
      if (sent.error().connecting()) continue;  // another address may serve
      co_return Err(unreachable());
    }
    const std::uint16_t status = sent->status();
    auto answered = std::move(*sent);
    auto read = co_await peers::read(std::move(answered), kLongestAnswer);
    if (!read) co_return Err(bad_answer());
    co_return Heard{status, std::move(*read)};
  }
  co_return Err(unreachable());
}

boost::asio::awaitable<orvel_core::Result<std::vector<Account>, Refusal>> look(std::shared_ptr<Core> core,
                                                                               Invite invite) {
  auto own = core->with([](const Own& o) { return o.removed ? nullptr : o.tls; }).value_or(nullptr);
  std::string body;
  write_body(body, PreviewAsked{invite.code});
  if (body.empty()) co_return Err(Refusal{"invite", 500});
  std::string path = "/mesh/v1/join/preview";
  auto heard = co_await ask(std::move(own), std::move(invite), std::move(path), std::move(body));
  if (!heard) co_return Err(std::move(heard.error()));
  if (heard->status != 200) co_return Err(Heard::refusal(heard->status, heard->body));
  auto said = read_body<PreviewSaid>(heard->body);
  if (!said) co_return Err(bad_answer());
  auto accounts = taken_accounts(std::move(*said));
  if (!accounts) co_return Err(bad_answer());
  co_return std::move(*accounts);
}

boost::asio::awaitable<orvel_core::Result<std::string, Refusal>> enter(std::shared_ptr<Core> core, Invite invite) {
  auto own = core->with([](const Own& o) { return o.tls; });
  if (!own || !*own) co_return Err(off());
  auto id = core->id();
  if (!id) co_return Err(off());
  std::string body;
  write_body(body, JoinAsked{invite.code, std::move(*id), core->name(), core->computer().kind});
  if (body.empty()) co_return Err(Refusal{"invite", 500});
  std::string path = "/mesh/v1/join";
  auto heard = co_await ask(std::move(*own), std::move(invite), std::move(path), std::move(body));
  if (!heard) co_return Err(std::move(heard.error()));
  if (heard->status != 200) co_return Err(Heard::refusal(heard->status, heard->body));
  co_return std::move(heard->body);
}

api::ServerView server_view(const Invite& invite) {
  const list::Server& s = invite.server;
  api::ServerView view;
  view.id = s.id;
  view.name = display_name(s);
  view.kind = s.kind == list::Kind::Portable ? api::ServerKind::Portable : api::ServerKind::Desktop;
  view.key = s.key.text();
  view.version = shown_version(s.facts.version);
  view.protocol = s.facts.protocol;
  view.state = api::ServerState::Connected;
  view.seen_ms = now_ms();
  for (const auto& text : invite.addresses)
    if (auto a = Core::address(text, true)) view.addresses.push_back(std::move(*a));
  return view;
}

std::optional<Refusal> take(Core& core, const Invite& invite, list::List taken) {
  enum class NotTaken : std::uint8_t { Unacceptable };
  auto changed = core.change([&](Own& own) -> orvel_core::Result<Change<list::List>, NotTaken> {
    const std::string me = own.id();
    const auto* mine = taken.server(me);
    const auto* theirs = taken.server(invite.server.id);
    const bool alone = std::all_of(own.list.settled_servers.begin(), own.list.settled_servers.end(),
                                   [&](const list::Server& s) { return s.id == me; });
    if (taken.mesh != invite.mesh || !mine || mine->key != own.identity->public_key() || !theirs ||
        theirs->key != invite.server.key || !alone)
      return Err(NotTaken::Unacceptable);
    // The devices this computer paired come along, unless one of their keys
    // is a server's there.
    for (const auto& d : own.list.settled_devices) {
      if (d.removed_ms || d.added_by != me || taken.server_for_key(d.key)) continue;
      (void)taken.add_device(*own.identity, d);
    }
    taken.resume(above(own.list.version));
    Change<list::List> out{std::move(own.list), {}};
    own.list = std::move(taken);
    own.compared_ms = now_ms();
    own.removed = false;
    own.removed_by.reset();
    return out;
  });
  if (!changed) return off();
  if (!*changed) return bad_answer();
  if ((*changed)->saved) return std::nullopt;

  // Not saved: the previous list comes back, above the one it replaces.
  list::List previous = std::move((*changed)->value);
  (void)core.change([&](Own& own) -> orvel_core::Result<Change<bool>, NotTaken> {
    previous.resume(above(own.list.version));
    own.list = std::move(previous);
    return Change<bool>{true, {}};
  });
  return Refusal{"not_saved", 500};
}

boost::asio::awaitable<orvel_core::Result<api::JoinPreview, Refusal>> preview(
    std::shared_ptr<const http::Served> served, api::JoinRequest request) {
  auto core = served->core;
  auto invite = decode(request.invite);
  if (!invite) co_return Err(std::move(invite.error()));
  if (auto refused = may_join(*core, *invite)) co_return Err(std::move(*refused));
  auto theirs = co_await look(core, *invite);
  if (!theirs) co_return Err(std::move(theirs.error()));
  auto ours = co_await own_accounts(*served);
  auto lines = co_await plan(*served, std::move(ours), std::move(*theirs));
  co_return api::JoinPreview{server_view(*invite), std::move(lines)};
}

boost::asio::awaitable<orvel_core::Result<api::MeshView, Refusal>> join(std::shared_ptr<const http::Served> served,
                                                                        api::JoinRequest request) {
  auto core = served->core;
  auto permit = co_await core->joining().acquire();
  if (!permit) co_return Err(off());  // the lock is never closed

  auto invite = decode(request.invite);
  if (!invite) co_return Err(std::move(invite.error()));
  if (core->offers().unconfirmed(invite->code)) co_return Err(Refusal{"unconfirmed", 409});
  if (auto refused = may_join(*core, *invite)) co_return Err(std::move(*refused));
  if (auto reason = core->ready()) co_return Err(Refusal{std::string(word(*reason)), 409});

  auto theirs = co_await look(core, *invite);
  if (!theirs) co_return Err(std::move(theirs.error()));
  auto ours = co_await own_accounts(*served);
  auto lines = co_await plan(*served, std::move(ours), std::move(*theirs));
  if (auto refused = accept(lines, request.use_theirs)) co_return Err(std::move(*refused));

  if (auto engine = core->engine()) engine->joining();

  auto entered = co_await enter(core, *invite);
  if (!entered && entered.error() == Refusal{"removed", 403}) {
    // Removed from that mesh once: this computer starts over under a new
    // identity, which that mesh has never removed, and asks once more.
    core->told_removed();
    if (auto reason = core->ready()) co_return Err(Refusal{std::string(word(*reason)), 409});
    entered = co_await enter(core, *invite);
  }
  if (!entered) co_return Err(std::move(entered.error()));

  auto listed = list::List::from_bytes(*entered);
  if (!listed) co_return Err(bad_answer());
  if (auto refused = take(*core, *invite, std::move(*listed))) co_return Err(std::move(*refused));

  for (const auto& account : request.use_theirs) {
    if (co_await unsent(*served, account)) continue;  // work came in since the plan: it stays
    orvel_api::command::Command remove(orvel_api::command::Remove{account});
    auto removed = co_await local(*served, std::move(remove));
    if (!removed) {
      const std::string line =
          "orvel: an account that was to be the other computer's stays: " + removed.error().message() + "\n";
      std::fputs(line.c_str(), stderr);
    }
  }

  core->say_facts();
  (void)co_await listening(core);
  core->say_facts();
  auto view = core->view();
  if (!view) co_return Err(off());
  co_return std::move(*view);
}

namespace {

template <class Procedure>
boost::asio::awaitable<http::Answer> joining_route(std::shared_ptr<const http::Served> served,
                                                   http::Request request, Procedure procedure) {
  auto admitted = co_await http::allow_local(*served, request.method, request.headers, *request.arrival);
  if (auto* refusal = std::get_if<http::Answer>(&admitted)) co_return std::move(*refusal);
  auto body = co_await routes::sent<orvel_api::mesh::JoinRequest>(request.body);
  if (auto* refusal = std::get_if<http::Answer>(&body)) co_return std::move(*refusal);
  auto asked = std::get<orvel_api::mesh::JoinRequest>(std::move(body));
  auto done = co_await procedure(std::move(served), std::move(asked));
  if (!done) co_return http::error(done.error().status, done.error().word);
  co_return http::json(200, *done);
}

}  // namespace

boost::asio::awaitable<http::Answer> join_preview(std::shared_ptr<const http::Served> served, http::Request request) {
  auto* procedure = &preview;
  co_return co_await joining_route(std::move(served), std::move(request), procedure);
}

boost::asio::awaitable<http::Answer> join_post(std::shared_ptr<const http::Served> served, http::Request request) {
  auto* procedure = &join;
  co_return co_await joining_route(std::move(served), std::move(request), procedure);
}

}  // namespace orvel_server::mesh::join
