#include "orvel_api/mesh_keys.hpp"

#include "orvel_core/json/json.hpp"

namespace orvel_api::mesh {

void json_debug(std::string& out, const KeySession& s) {
  out += "KeySession { token: [secret], expires: ";
  orvel_core::json::debug(out, s.expires);
  out += ", device: ";
  orvel_core::json::debug(out, s.device);
  out += " }";
}

}  // namespace orvel_api::mesh
