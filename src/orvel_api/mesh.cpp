#include "orvel_api/mesh.hpp"

#include <algorithm>

namespace orvel_api::mesh {

MeshView MeshView::without_loopback(MeshView view) {
  for (auto& server : view.servers)
    std::erase_if(server.addresses, [](const Address& a) { return a.via == Via::Loopback; });
  return view;
}

}  // namespace orvel_api::mesh
