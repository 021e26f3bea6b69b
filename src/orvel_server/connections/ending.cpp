#include "orvel_server/connections/ending.hpp"

#include <boost/asio/post.hpp>

namespace orvel_server::connections {

void Ending::post_locked() {
  if (executor_ && close_) boost::asio::post(*executor_, close_);
}

void Ending::end() {
  std::lock_guard lk(m_);
  if (ended_) return;
  ended_ = true;
  post_locked();
}

bool Ending::ended() const {
  std::lock_guard lk(m_);
  return ended_;
}

void Ending::set(boost::asio::any_io_executor executor, std::function<void()> close) {
  std::lock_guard lk(m_);
  executor_ = std::move(executor);
  close_ = std::move(close);
  if (ended_) post_locked();
}

void Ending::drain() {
  std::lock_guard lk(m_);
  draining_ = true;
  if (idle_ && !ended_) {
    ended_ = true;
    post_locked();
  }
}

bool Ending::idle() {
  std::lock_guard lk(m_);
  idle_ = true;
  return !draining_ && !ended_;
}

void Ending::busy() {
  std::lock_guard lk(m_);
  idle_ = false;
}

}  // namespace orvel_server::connections
