#include "orvel_server/mesh/sync_testing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

#include "orvel_core/task/select.hpp"

namespace orvel_server::mesh::testing {

namespace task = orvel_core::task;
using orvel_engine::mesh::Ask;

Engine::Engine() {
  auto [tx, rx] = task::channel<Ask>(orvel_engine::mesh::kMeshQueue);
  asks_.emplace(std::move(rx));
  hub_.emplace(orvel_engine::mesh::MeshHandle(told, std::move(tx)));
}

void Engine::serve(http::Served& served) { served.hub = std::make_shared<hub::Hub>(*hub_->hub); }

void Engine::leads(const std::string& account, const std::string& server) {
  orvel_engine::mesh::Claim claim;
  claim.account = account;
  claim.server = server;
  claim.term = 1;
  claim.role = orvel_api::mesh::Role::Lead;
  auto claims = told->claims();
  claims.push_back(std::move(claim));
  told->set_claims(std::move(claims));
}

void Engine::knows(const std::string& account, std::optional<std::string> lead, std::uint64_t term) {
  auto view = told->view();
  orvel_api::mesh::AccountView seen;
  seen.id = account;
  seen.lead = std::move(lead);
  seen.term = term;
  view.accounts.push_back(std::move(seen));
  told->set_view(std::move(view));
}

std::optional<Ask> Engine::next(std::chrono::milliseconds limit) {
  const auto until = task::Clock::now() + limit;
  for (;;) {
    auto got = task::block_on_branch_until(task::recv(*asks_), until);
    if (!got || !*got) return std::nullopt;
    // Notifications of changes are no requests.
    const auto& v = (**got).v;
    if (std::holds_alternative<Ask::Page>(v) || std::holds_alternative<Ask::Body>(v) ||
        std::holds_alternative<Ask::AcceptJobs>(v) || std::holds_alternative<Ask::AcceptSend>(v) ||
        std::holds_alternative<Ask::Leave>(v))
      return std::move(**got);
  }
}

boost::asio::awaitable<http::Body::Chunk> Held::next(std::chrono::steady_clock::duration) {
  constexpr std::size_t kPart = 65'536;
  if (auto reading = std::exchange(reading_, nullptr)) reading();
  if (at_ >= bytes_.size()) co_return http::Body::Chunk{};
  const std::size_t n = std::min(kPart, bytes_.size() - at_);
  http::Body::Chunk chunk{http::Body::Chunk::Kind::Data, bytes_.substr(at_, n)};
  at_ += n;
  co_return chunk;
}

}  // namespace orvel_server::mesh::testing
