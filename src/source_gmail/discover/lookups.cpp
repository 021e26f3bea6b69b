#include "source_gmail/discover/lookups.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "source_gmail/discover/dns/wire.hpp"
#include "source_gmail/discover/provider_answer.hpp"

namespace source_gmail::discover {
namespace {

std::uint64_t random_u64() {
  std::array<std::uint8_t, 8> b{};
  dns::wire::secure_random(b);
  std::uint64_t v = 0;
  for (std::uint8_t c : b) v = (v << 8) | c;
  return v;
}

}  // namespace

boost::asio::awaitable<orvel_core::Result<std::vector<std::string>, Fail>> lookup_mx(
    std::shared_ptr<dns::Resolver> resolver, std::string domain) {
  auto found = co_await resolver->query(std::move(domain), dns::kMx);
  if (!found) co_return orvel_core::Err(found.error());
  std::vector<std::pair<std::uint16_t, std::string>> pairs;
  for (auto& r : *found)
    if (auto* mx = std::get_if<dns::Record::Mx>(&r.v)) pairs.emplace_back(mx->preference, std::move(mx->exchange));
  if (pairs.empty()) co_return orvel_core::Err(Fail::Absent);
  std::sort(pairs.begin(), pairs.end());
  std::vector<std::string> out;
  out.reserve(pairs.size());
  for (auto& p : pairs) out.push_back(std::move(p.second));
  co_return out;
}

std::size_t weighted_index(std::span<const Candidate> candidates, std::uint64_t r) {
  std::uint64_t sum = 0;
  for (const auto& c : candidates) sum += c.weight;
  if (sum == 0) return static_cast<std::size_t>(r % candidates.size());
  r %= sum + 1;
  if (r == 0) {
    for (std::size_t i = 0; i < candidates.size(); ++i)
      if (candidates[i].weight == 0) return i;
  }
  std::uint64_t running = 0;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    running += candidates[i].weight;
    if (running >= r) return i;
  }
  return candidates.size() - 1;  // not reached: the weights add up to sum >= r
}

std::vector<Candidate> srv_order(std::vector<Candidate> c, std::uint64_t (*draw)()) {
  std::stable_sort(c.begin(), c.end(), [](const Candidate& a, const Candidate& b) {
    return a.priority != b.priority ? a.priority < b.priority : a.weight > b.weight;
  });
  std::size_t run = 0;
  while (run < c.size()) {
    std::size_t end = run;
    while (end < c.size() && c[end].priority == c[run].priority) ++end;
    for (std::size_t first = run; first + 1 < end; ++first) {
      const std::size_t i = first + weighted_index(std::span(c).subspan(first, end - first), draw());
      std::swap(c[i], c[first]);
    }
    run = end;
  }
  return c;
}

boost::asio::awaitable<orvel_core::Result<std::vector<ServerSetting>, Fail>> lookup_srv(
    std::shared_ptr<dns::Resolver> resolver, std::string name, orvel_api::provider::Security security) {
  auto found = co_await resolver->query(std::move(name), dns::kSrv);
  if (!found) co_return orvel_core::Err(found.error());
  std::vector<Candidate> candidates;
  for (auto& r : *found) {
    auto* srv = std::get_if<dns::Record::Srv>(&r.v);
    if (!srv || srv->port == 0 || !valid_host(srv->target)) continue;
    candidates.push_back(Candidate{std::move(srv->target), srv->priority, srv->weight, srv->port});
  }
  std::vector<ServerSetting> out;
  for (auto& c : srv_order(std::move(candidates), &random_u64))
    out.push_back(ServerSetting{std::move(c.host), c.port, security, orvel_api::provider::UsernameForm::Address{}});
  co_return out;
}

}  // namespace source_gmail::discover
