#pragma once

// Calling another server of the mesh: its candidate addresses in order, the
// one request tried at each until one answers, the answer's body read under
// the request's limit, and a refusal turned into the engine's peer error.
// Every call is watched against the list: a peer that stops being the
// list's server with its key is given up at once. Tasks of the service's
// runtime.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orvel_core/json/describe.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_core/result.hpp"
#include "orvel_engine/mesh/peers.hpp"
#include "orvel_server/mesh/peers/client.hpp"
#include "orvel_server/mesh/peers/table.hpp"

namespace orvel_server::mesh {
class Core;
}

namespace orvel_server::mesh::peers {

using orvel_engine::mesh::PeerError;

// Refusals' bodies are read up to this many bytes.
inline constexpr std::uint64_t kRefusalBody = 262'144;

// One call to a peer route.
struct Request {
  Method method = Method::Get;
  std::string path;  // begins with "/mesh/v1/"
  std::vector<std::pair<std::string, std::string>> query;
  std::optional<Body> body;
  std::uint64_t limit = 0;  // the largest answer body taken on success
  std::chrono::milliseconds time_limit{8'000};

  // A POST of `value` as compact JSON; Invalid when it cannot be written.
  template <class T>
  static orvel_core::Result<Request, PeerError> json(std::string path, const T& value, std::uint64_t limit,
                                                    std::chrono::milliseconds time_limit);
};

// Why a peer refused, read from a refusal's body.
namespace refused {
struct Why {
  std::string error;
  std::optional<std::string> lead;
  std::uint64_t term = 0;

  static constexpr orvel_core::json::FieldOpts json_fields[] = {
      {"error", {}, orvel_core::json::Presence::Required},
      {"term", {}, orvel_core::json::Presence::Defaulted},
  };
  bool operator==(const Why&) const = default;
};
ORVEL_RECORD(Why, error, lead, term)

// The reason a refusal's body gives, if it reads as one.
std::optional<Why> why(std::string_view body);
}  // namespace refused

template <class T>
orvel_core::Result<Request, PeerError> Request::json(std::string path, const T& value, std::uint64_t limit,
                                                     std::chrono::milliseconds time_limit) {
  // The records sent this way cannot fail to be written.
  return Request{.method = Method::Post,
                 .path = std::move(path),
                 .query = {},
                 .body = Body::json(orvel_core::json::to_text(value)),
                 .limit = limit,
                 .time_limit = time_limit};
}

// The IPv4 addresses a peer is called at, in order; none when it must not
// be called (the mesh is off, this server was removed, the peer is this
// server or no longer the list's server with its key).
std::optional<std::vector<Address>> dial_addresses(const Core& core, const Peer& peer);

// Sends `request` to `peer`: the answer's body on a 2xx status, otherwise
// the peer error. Marks the peer heard on any answer, failed on none.
boost::asio::awaitable<orvel_core::Result<std::string, PeerError>> ask(std::shared_ptr<Core> core,
                                                                       std::shared_ptr<Peer> peer, Request request);

// The peer error for a non-2xx answer. A 403 "removed" from a member tells
// this server it was removed.
PeerError refused_error(Core& core, const Peer& peer, std::uint16_t status, std::string_view body);

}  // namespace orvel_server::mesh::peers
