#include "orvel_mesh/list/records.hpp"

namespace orvel_mesh::list {

bool server_key_ok(const Server& server) {
  return server.id.size() == 18 && server.id.starts_with("s_") && server.id.substr(2) == device_id(server.key) &&
         name_ok(server.name) && is_server_id(server.added_by);
}

bool server_ok(const Server& server) {
  if (!server_key_ok(server)) return false;
  const Facts& facts = server.facts;
  if (facts.counter == 0) return facts == Facts{};
  return facts_body_ok({.id = server.id,
                        .counter = facts.counter,
                        .name = facts.name,
                        .addresses = facts.addresses,
                        .version = facts.version,
                        .protocol = facts.protocol});
}

}  // namespace orvel_mesh::list
