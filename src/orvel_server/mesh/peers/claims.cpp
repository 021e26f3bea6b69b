#include "orvel_server/mesh/peers/claims.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include "orvel_core/json/json.hpp"
#include "orvel_server/mesh/core.hpp"
#include "orvel_server/mesh/peers/ask.hpp"
#include "orvel_server/mesh/peers/table.hpp"

namespace orvel_server::mesh::peers {

namespace {

using orvel_core::Err;
using orvel_engine::mesh::Claim;
using orvel_engine::mesh::PeerError;

constexpr std::uint64_t kClaimAnswer = 262'144;

bool account_ok(std::string_view account) {
  if (account.empty() || account.size() > kLongestAccount) return false;
  return std::all_of(account.begin(), account.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == ':' ||
           c == '_';
  });
}

bool claim_ok(const Claim& claim, std::string_view sender) {
  if (claim.server != sender || !account_ok(claim.account)) return false;
  if (claim.term > kLargestNumber || claim.seq > kLargestNumber) return false;
  if (claim.final_seq && (!claim.release || *claim.final_seq > kLargestNumber)) return false;
  return true;
}

}  // namespace

std::optional<Told> read_told(std::string_view body) {
  auto read = orvel_core::json::from_bytes<Told>(body);
  if (!read) return std::nullopt;
  return std::move(*read);
}

bool take_claims(Core& core, const std::string& sender, const std::vector<Claim>& claims) {
  if (claims.size() > kMostClaims) return false;
  std::set<std::string_view> accounts;
  for (const auto& claim : claims)
    if (!claim_ok(claim, sender) || !accounts.insert(claim.account).second) return false;
  core.peers().claims_from(sender, claims);
  if (auto engine = core.engine())
    for (const auto& claim : claims) engine->heard(claim);
  return true;
}

boost::asio::awaitable<orvel_core::Result<std::string, PeerError>> tell(std::shared_ptr<Core> core,
                                                                        std::shared_ptr<Peer> peer,
                                                                        std::chrono::milliseconds time_limit) {
  auto claims = core->peers().own_claims(*core);
  auto digest = core->digest();
  if (!digest) co_return Err(PeerError(PeerError::Refused{}));
  const Told notice{std::move(claims), std::move(*digest)};
  auto request = Request::json("/mesh/v1/claim", notice, kClaimAnswer, time_limit);
  if (!request) co_return Err(std::move(request.error()));
  auto answer = co_await ask(core, peer, std::move(*request));
  if (!answer) co_return Err(std::move(answer.error()));
  auto told = read_told(*answer);
  if (!told || !take_claims(*core, peer->id(), told->claims)) co_return Err(PeerError(PeerError::Invalid{}));
  co_return std::move(told->list);
}

}  // namespace orvel_server::mesh::peers
