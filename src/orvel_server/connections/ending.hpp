#pragma once

// How a connection is ended from outside its task: by the table of open
// connections or by a drain. Whoever owns the socket at the moment installs
// the closer, which runs on the connection's executor.

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <mutex>
#include <optional>

namespace orvel_server::connections {

class Ending {
 public:
  // Any thread. The closer runs (now or once installed) on its executor.
  void end();
  bool ended() const;

  // Installs the closer of the socket's current owner, replacing the last.
  void set(boost::asio::any_io_executor executor, std::function<void()> close);

  // Draining: an idle connection (waiting for its next request) ends at
  // once; a busy one after its answer.
  void drain();
  // Marks the connection idle; false when it is draining and should stop.
  bool idle();
  void busy();

 private:
  void post_locked();
  mutable std::mutex m_;
  bool ended_ = false;
  bool draining_ = false;
  bool idle_ = false;
  std::optional<boost::asio::any_io_executor> executor_;
  std::function<void()> close_;
};

}  // namespace orvel_server::connections
