#include "orvel_api/mesh.hpp"

#include <algorithm>

namespace orvel_api::mesh {

MeshView MeshView::without_loopback(MeshView view) {
  for (auto& server : view.servers)
    std::erase_if(server.addresses, [](const Address& a) { return a.via == Via::Loopback; });
  return view;
}

namespace {

MeshView for_publishing(MeshView view) {
  for (auto& server : view.servers)
    if (server.state != ServerState::Unreachable) server.seen_ms.reset();
  return view;
}

}  // namespace

bool same(const MeshView& a, const MeshView& b) { return for_publishing(a) == for_publishing(b); }

}  // namespace orvel_api::mesh
