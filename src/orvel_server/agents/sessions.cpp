#include "orvel_server/agents/sessions.hpp"

namespace orvel_server::agents::mcp {

void Sessions::open(std::string id, std::string client, std::string version) {
  std::lock_guard held(lock_);
  table_.insert_or_assign(std::move(id), Legacy{std::move(client), std::move(version), now_()});
  while (table_.size() > kLimit) {
    auto oldest = table_.begin();
    for (auto it = table_.begin(); it != table_.end(); ++it)
      if (it->second.used < oldest->second.used) oldest = it;
    table_.erase(oldest);
  }
}

std::optional<Sessions::Found> Sessions::lookup(std::string_view id) {
  std::lock_guard held(lock_);
  auto it = table_.find(std::string(id));
  if (it == table_.end()) return std::nullopt;
  const auto now = now_();
  if (now - it->second.used >= kIdle) {
    table_.erase(it);
    return std::nullopt;
  }
  it->second.used = now;
  return Found{it->second.client, it->second.version};
}

bool Sessions::end(std::string_view id) {
  std::lock_guard held(lock_);
  return table_.erase(std::string(id)) != 0;
}

std::size_t Sessions::size() const {
  std::lock_guard held(lock_);
  return table_.size();
}

}  // namespace orvel_server::agents::mcp
