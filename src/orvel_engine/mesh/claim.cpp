#include "orvel_engine/mesh/claim.hpp"

#include "orvel_core/json/json.hpp"

namespace orvel_engine::mesh {

std::string write_claims(const std::vector<Claim>& claims) { return orvel_core::json::to_text(claims); }

orvel_core::Result<std::vector<Claim>, orvel_core::json::Error> read_claims(std::string_view text) {
  return orvel_core::json::from_text<std::vector<Claim>>(text);
}

}  // namespace orvel_engine::mesh
