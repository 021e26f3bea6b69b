#include "orvel_server/http/streams.hpp"

namespace orvel_server::http {

Slot& Slot::operator=(Slot&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
    number_ = o.number_;
  }
  return *this;
}

Slot::~Slot() { release(); }

void Slot::release() {
  if (!state_) return;
  std::lock_guard lk(state_->m);
  state_->live.erase(number_);
  state_.reset();
}

Streams::Streams() : state_(std::make_shared<Slot::State>()) {}

std::optional<Slot> Streams::take(const Stands& stands, guard::Standing standing) {
  std::lock_guard lk(state_->m);
  std::erase_if(state_->live, [&](const auto& entry) { return !stands(entry.second); });
  if (state_->live.size() >= kAll) return std::nullopt;
  if (!standing.principal.is_local()) {
    std::size_t remote = 0, same = 0;
    for (const auto& [n, s] : state_->live) {
      if (s.principal.is_local()) continue;
      ++remote;
      if (s.principal == standing.principal) ++same;
    }
    if (remote >= kRemote || same >= kEach) return std::nullopt;
  }
  const std::uint64_t number = state_->next++;
  state_->live.emplace(number, std::move(standing));
  return Slot(state_, number);
}

std::size_t Streams::size() const {
  std::lock_guard lk(state_->m);
  return state_->live.size();
}

std::chrono::milliseconds send_limit(const WebSocket::Message& message) {
  std::chrono::milliseconds limit(10'000);
  if (message.kind == WebSocket::Message::Kind::Text)
    limit += std::chrono::milliseconds(static_cast<std::int64_t>(message.data.size() * 1000 / 65536));
  return limit;
}

asio::awaitable<bool> send(WebSocket& socket, WebSocket::Message message) {
  const auto limit = send_limit(message);
  co_return co_await socket.send(std::move(message), limit);
}

}  // namespace orvel_server::http
