#include "orvel_mesh/list.hpp"

namespace orvel_mesh::list {

std::string device_id(const identity::PublicKey& key) { return hex16(sha256({key.bytes})); }

}  // namespace orvel_mesh::list
