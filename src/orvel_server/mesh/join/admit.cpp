#include "orvel_server/mesh/join/admit.hpp"

#include <utility>

#include "orvel_api/mesh_reach.hpp"
#include "orvel_server/auth/auth.hpp"
#include "orvel_server/connections/places.hpp"
#include "orvel_server/guard/guard.hpp"
#include "orvel_server/mesh/core.hpp"
#include "orvel_server/mesh/join/invites.hpp"
#include "orvel_server/mesh/peer_routes.hpp"

namespace orvel_server::mesh::join {

namespace {

namespace list = orvel_mesh::list;
using orvel_core::Err;
using orvel_mesh::identity::PublicKey;

Refusal identity() { return Refusal{"identity", 400}; }
Refusal off() { return Refusal{"off", 409}; }

}  // namespace

std::vector<Account> invited_accounts(const Invites& invites) { return invites.accounts(); }

orvel_core::Result<std::string, Refusal> admit(Core& core, const JoinAsked& asked, const PublicKey& key) {
  if (core.was_removed(asked.id)) return Err(Refusal{"removed", 403});
  if (auto refused = core.invites().check(asked.code, key)) return Err(std::move(*refused));

  struct Known {
    std::optional<std::string> by_key;       // the server listed with the proved key
    std::optional<PublicKey> asked_key;      // the key listed for the asked id
    PublicKey own;
  };
  auto known = core.with([&](const Own& own) {
    Known k{.by_key = std::nullopt, .asked_key = std::nullopt, .own = own.identity->public_key()};
    if (const auto* s = own.list.server_for_key(key)) k.by_key = std::string(s->id);
    if (const auto* s = own.list.server(asked.id)) k.asked_key = s->key;
    return k;
  });
  if (!known) return Err(off());
  if (key == known->own) return Err(identity());
  if (known->asked_key && *known->asked_key != key) return Err(identity());
  if (known->by_key && *known->by_key != asked.id) return Err(identity());
  if (core.device_with(key)) return Err(identity());

  if (auto refused = core.invites().redeem(asked.code, key)) return Err(std::move(*refused));

  if (!known->by_key) {
    auto added = core.change([&](Own& own) -> orvel_core::Result<Change<bool>, orvel_mesh::Error> {
      list::Server entry{.id = asked.id,
                         .name = orvel_api::mesh::clean(asked.name),
                         .kind = asked.kind,
                         .key = key,
                         .added_by = own.id(),
                         .added_ms = now_ms(),
                         .facts = {}};
      if (auto signed_in = own.list.add_server(*own.identity, std::move(entry)); !signed_in)
        return Err(signed_in.error());
      own.compared_ms = now_ms();
      return Change<bool>{true, {}};
    });
    if (!added) return Err(off());
    if (!*added) return Err(added->error() == orvel_mesh::Error::Removed ? Refusal{"removed", 403} : identity());
    // A failed save leaves the change in memory, marked unsaved; the answer
    // is the same.
  }

  const bool listed = core.with([&](const Own& own) {
                            const auto* s = own.list.server(asked.id);
                            return s && s->key == key;
                          }).value_or(false);
  if (!listed) return Err(identity());
  auto bytes = core.list_bytes();
  if (!bytes) return Err(off());
  return std::move(*bytes);
}

std::optional<Refusal> may_join(const Core& core, const orvel_mesh::invite::Invite& invite) {
  if (auto reason = core.off()) {
    switch (*reason) {
      case OffReason::Unsupported:
      case OffReason::Copied:
      case OffReason::NoMachine: return Refusal{std::string(word(*reason)), 409};
      case OffReason::OtherComputer:
      case OffReason::Unreadable: return std::nullopt;
    }
  }
  auto refused = core.with([&](const Own& own) -> std::optional<Refusal> {
    if (own.removed) return std::nullopt;
    if (invite.mesh == own.list.mesh || own.list.server(invite.server.id)) return Refusal{"already", 409};
    const std::string me = own.id();
    for (const auto& s : own.list.settled_servers)
      if (s.id != me) return Refusal{"in_another", 409};
    return std::nullopt;
  });
  return refused ? *refused : std::nullopt;
}

}  // namespace orvel_server::mesh::join

namespace orvel_server::mesh::routes {

namespace {

// A refusal, after the wait the guard puts on failed attempts.
boost::asio::awaitable<http::Answer> refused(const http::Served& served, const join::Refusal& refusal) {
  if (served.guard) co_await served.guard->serve_wait();
  co_return http::error(refusal.status, refusal.word);
}

}  // namespace

boost::asio::awaitable<http::Answer> peer_preview(Served served, http::Request request, Proved proved) {
  auto body = co_await sent<join::PreviewAsked>(request.body);
  if (auto* answer = std::get_if<http::Answer>(&body)) co_return std::move(*answer);
  const auto& asked = std::get<join::PreviewAsked>(body);
  auto& invites = served->core->invites();
  if (auto refusal = invites.check(asked.code, proved.key)) co_return co_await refused(*served, *refusal);
  co_return http::json(200, join::PreviewSaid{join::invited_accounts(invites)});
}

boost::asio::awaitable<http::Answer> peer_join(Served served, http::Request request, Proved proved) {
  if (!proved.key) co_return http::error(401, "key");
  auto body = co_await sent<join::JoinAsked>(request.body);
  if (auto* answer = std::get_if<http::Answer>(&body)) co_return std::move(*answer);
  const auto& asked = std::get<join::JoinAsked>(body);
  auto admitted = join::admit(*served->core, asked, *proved.key);
  if (!admitted) co_return co_await refused(*served, admitted.error());
  // The connection now stands for the admitted server, for as long as it
  // stays a member.
  if (request.arrival && request.arrival->place && served->auth)
    request.arrival->place->signed_in(guard::Standing{.principal = guard::Principal::peer(asked.id),
                                                      .host = request.arrival->host,
                                                      .generation = served->auth->generation()});
  co_return bytes(std::move(*admitted));
}

}  // namespace orvel_server::mesh::routes
