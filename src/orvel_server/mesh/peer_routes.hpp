#pragma once

// The routes another server or a pairing computer calls on the peer
// listener, under "/mesh/v1/", and what they share: the member check that
// ties a request to a server of the signed list, and the octet-stream answer.
// Every handler gets the service state, the request (its arrival set, for
// whom it is addressed and the connection's place) and what the connection
// proved; the handlers of a pairing also the pairing's id from the path. The
// joining and pairing handlers judge the proven key themselves; the others
// check the member first. Tasks of the service's runtime. The sync routes'
// readers, checks and admission are in peer_sync.hpp.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orvel_api/fault.hpp"
#include "orvel_mesh/identity.hpp"
#include "orvel_server/http/message.hpp"
#include "orvel_server/http/served.hpp"
#include "orvel_server/mesh/listener.hpp"

namespace orvel_server::mesh {
class Core;
}

namespace orvel_server::mesh::routes {

using listener::Proved;
using Served = std::shared_ptr<const http::Served>;

// POST /mesh/v1/join/preview: a joining computer previews its invitation.
boost::asio::awaitable<http::Answer> peer_preview(Served served, http::Request request, Proved proved);
// POST /mesh/v1/join: a joining computer redeems its invitation.
boost::asio::awaitable<http::Answer> peer_join(Served served, http::Request request, Proved proved);
// GET /mesh/v1/offer: this computer's open pairing offer.
boost::asio::awaitable<http::Answer> peer_offer(Served served, http::Request request, Proved proved);
// POST /mesh/v1/pair: another computer starts a pairing.
boost::asio::awaitable<http::Answer> peer_pair(Served served, http::Request request, Proved proved);
// POST /mesh/v1/pair/{id}/open: it reveals its side of pairing `id`.
boost::asio::awaitable<http::Answer> peer_pair_open(Served served, http::Request request, Proved proved,
                                                    std::string id);
// GET /mesh/v1/pair/{id}: how pairing `id` ended.
boost::asio::awaitable<http::Answer> peer_pair_end(Served served, http::Request request, Proved proved,
                                                   std::string id);
// DELETE /mesh/v1/pair/{id}: pairing `id` is taken back.
boost::asio::awaitable<http::Answer> peer_pair_back(Served served, http::Request request, Proved proved,
                                                    std::string id);
// POST /mesh/v1/list: a member sends its list, merged into this one, and
// gets this server's list back.
boost::asio::awaitable<http::Answer> peer_list(Served served, http::Request request, Proved proved);
// POST /mesh/v1/claim: a member tells its claims and its list's digest and
// gets this server's back.
boost::asio::awaitable<http::Answer> peer_claim(Served served, http::Request request, Proved proved);
// GET /mesh/v1/changes: a follower asks for the next page of an account this
// server leads, held until there is news or its wait runs out.
boost::asio::awaitable<http::Answer> peer_changes(Served served, http::Request request, Proved proved);
// GET /mesh/v1/body: a member asks for the bytes of one part of one message.
boost::asio::awaitable<http::Answer> peer_body(Served served, http::Request request, Proved proved);
// POST /mesh/v1/jobs: a follower hands its queued mail writes to the lead.
boost::asio::awaitable<http::Answer> peer_jobs(Served served, http::Request request, Proved proved);
// POST /mesh/v1/send: a follower relays a frozen send to the lead.
boost::asio::awaitable<http::Answer> peer_send(Served served, http::Request request, Proved proved);

inline constexpr std::size_t kListBody = 1'048'576;
inline constexpr std::chrono::seconds kListBodyTime{10};

// The server a request comes from, as the member check found it.
struct Member {
  std::string id;
  orvel_mesh::identity::PublicKey key;
};

// The member whose key the connection proved: the connection is then signed
// in as that server and the peer table notes it was heard from. Otherwise
// the answer to send: 401 "key" without a proven key, 403 "removed" when
// the caller's "x-orvel-server" names a server the list removed, else 401
// "unknown".
std::variant<Member, http::Answer> member(const http::Served& served, const Proved& proved,
                                          const http::Headers& headers, const http::Arrival& arrival);

// 200 with the bytes as an "application/octet-stream" body.
http::Answer bytes(std::string body);

// Whether the text holds a control character (U+0000 to U+001F, U+007F to
// U+009F).
bool controls(std::string_view text);

// Whether the identifier is one of the account's: at most 1024 bytes without
// a control character, and the longest of the known account ids (ascending,
// each once) that it continues with a colon and at least one more byte is
// the account.
bool belongs(const std::vector<std::string>& known, std::string_view account, std::string_view identifier);

// An engine's fault as the answer: 409 "behind" for Stale, 400 for Invalid,
// 503 for any other, the last two with an empty body.
http::Answer faulted(const orvel_api::fault::Fault& fault);

// Completes once the member's key no longer belongs to that server in the
// list; looks again on every change of the mesh and at least once a second.
// Holds no lock while it waits.
boost::asio::awaitable<void> no_longer(std::shared_ptr<Core> core, Member member);

}  // namespace orvel_server::mesh::routes
