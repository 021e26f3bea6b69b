#include "orvel_server/mesh/peers/table.hpp"

#include <tuple>

#include "orvel_server/mesh/core.hpp"

namespace orvel_server::mesh::peers {

void Table::reconcile(Core& core) {
  using Row = std::tuple<std::string, orvel_mesh::identity::PublicKey, orvel_mesh::list::Kind>;
  auto rows = core.with([](const Own& own) {
                    std::vector<Row> out;
                    if (own.removed) return out;
                    for (const auto* s : own.others()) out.emplace_back(std::string(s->id), s->key, s->kind);
                    return out;
                  }).value_or(std::vector<Row>{});
  std::lock_guard lock(mutex_);
  std::map<std::string, Peer> next;
  for (auto& [id, key, kind] : rows) {
    auto it = peers_.find(id);
    Peer p;
    if (it != peers_.end() && it->second.key == key) p = it->second;
    p.key = key;
    p.kind = kind;
    next.emplace(id, std::move(p));
  }
  peers_ = std::move(next);
}

std::map<std::string, Seen> Table::seen() const {
  std::lock_guard lock(mutex_);
  std::map<std::string, Seen> out;
  for (const auto& [id, p] : peers_) out[id] = Seen{p.heard_ms, false};
  return out;
}

std::optional<LastWord> Table::last_word(const std::string& server) const {
  std::lock_guard lock(mutex_);
  auto it = peers_.find(server);
  if (it == peers_.end()) return std::nullopt;
  return LastWord{it->second.address, it->second.key};
}

void Table::heard(const std::string& server, boost::asio::ip::tcp::endpoint from, std::int64_t at_ms) {
  std::lock_guard lock(mutex_);
  auto it = peers_.find(server);
  if (it == peers_.end()) return;
  it->second.address = from;
  it->second.heard_ms = at_ms;
}

void Table::mark(const std::string& server, std::int64_t at_ms) {
  std::lock_guard lock(mutex_);
  auto it = peers_.find(server);
  if (it != peers_.end()) it->second.heard_ms = at_ms;
}

boost::asio::awaitable<void> Table::let_go(std::vector<orvel_engine::mesh::Claim> claims) {
  std::lock_guard lock(mutex_);
  let_go_ = std::move(claims);
  co_return;
}

boost::asio::awaitable<void> Table::goodbye() { co_return; }

}  // namespace orvel_server::mesh::peers
