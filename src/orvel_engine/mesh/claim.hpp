#pragma once

// One server's claim on one account in the lead election. Claims cross the
// wire between servers as JSON, so the keys, their order and the reader's
// defaults are a protocol: all ten keys are always written, the last three
// may be missing when read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_api/mesh.hpp"
#include "orvel_core/json/describe.hpp"
#include "orvel_core/json/error.hpp"
#include "orvel_core/result.hpp"

namespace orvel_engine::mesh {

// A plain value; two claims are told apart by (account, server).
struct Claim {
  std::string account;
  std::string server;  // the id of the server that makes the claim
  uint64_t term = 0;
  orvel_api::mesh::Role role = orvel_api::mesh::Role::Follow;
  bool signed_in = false;
  uint64_t seq = 0;  // how far its copy of the account's history has come
  bool caught_up = false;
  bool release = false;  // it is letting its lead go
  std::optional<uint64_t> final_seq;
  bool ready = false;

  static constexpr orvel_core::json::FieldOpts json_fields[] = {
      {"release", {}, orvel_core::json::Presence::Defaulted},
      {"final_seq", {}, orvel_core::json::Presence::Defaulted},
      {"ready", {}, orvel_core::json::Presence::Defaulted},
  };
  bool operator==(const Claim&) const = default;
};
ORVEL_RECORD(Claim, account, server, term, role, signed_in, seq, caught_up, release, final_seq, ready)

// A claim list as a compact JSON array, in list order.
std::string write_claims(const std::vector<Claim>& claims);

// A JSON array of claims; the first claim that does not read refuses the
// whole list with its error.
orvel_core::Result<std::vector<Claim>, orvel_core::json::Error> read_claims(std::string_view text);

}  // namespace orvel_engine::mesh
