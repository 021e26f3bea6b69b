#include "orvel_api/mesh.hpp"

#include "orvel_core/json/json.hpp"

namespace orvel_api::mesh {

void json_debug(std::string& out, const MeshView& m) {
  using orvel_core::json::debug;
  out += "MeshView { mesh: ";
  debug(out, m.mesh);
  out += ", revision: ";
  debug(out, m.revision);
  out += ", this: ";
  debug(out, m.this_);
  out += ", servers: ";
  debug(out, m.servers);
  out += ", accounts: ";
  debug(out, m.accounts);
  out += ", devices: ";
  debug(out, m.devices);
  out += ", removed_by: ";
  debug(out, m.removed_by);
  out += " }";
}

}  // namespace orvel_api::mesh
