#pragma once

// A private system bus for one test: a dbus-daemon of the test's own, with the
// system bus address of the test process pointed at it, and python3-dbusmock
// serving the login manager, NetworkManager or the power-profiles service on
// it. Everything a test starts is stopped when it ends, with time limits, so a
// hung daemon never hangs the run. Without start_bus() the address points at
// nothing: the "no system bus" case.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "orvel_testing/temp_dir.hpp"

extern char** environ;

namespace orvel_platform::testing {

using namespace std::chrono_literals;

// Polls `ok` until it holds or the limit passes; the limit only guards against
// a hang, it is no expectation of speed.
template <class F>
bool eventually(F&& ok, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (ok()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// Records what a watch reports, from the watch's thread, and notices when the
// watch drops its callback (which it does when it ends).
template <class T>
class Recorder {
 public:
  std::function<void(T)> callback() {
    auto dropped = std::shared_ptr<void>(nullptr, [state = state_](void*) {
      std::lock_guard lock(state->m);
      state->dropped = true;
      state->cv.notify_all();
    });
    return [state = state_, dropped](T value) {
      std::lock_guard lock(state->m);
      state->seen.push_back(value);
      state->cv.notify_all();
    };
  }

  std::vector<T> seen() const {
    std::lock_guard lock(state_->m);
    return state_->seen;
  }

  // Waits until at least n reports have arrived.
  bool wait_count(size_t n, std::chrono::milliseconds limit = 20s) const {
    std::unique_lock lock(state_->m);
    return state_->cv.wait_for(lock, limit, [&] { return state_->seen.size() >= n; });
  }

  // Waits until the watch has dropped its callback.
  bool wait_dropped(std::chrono::milliseconds limit = 20s) const {
    std::unique_lock lock(state_->m);
    return state_->cv.wait_for(lock, limit, [&] { return state_->dropped; });
  }

  bool dropped() const {
    std::lock_guard lock(state_->m);
    return state_->dropped;
  }

 private:
  struct State {
    mutable std::mutex m;
    std::condition_variable cv;
    std::vector<T> seen;
    bool dropped = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class BusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.emplace("orvel-bus");
    dir_ = tmp_->path();
    point_at(dir_ / "no-bus");
  }

  void TearDown() override {
    client_.reset();
    for (auto it = children_.rbegin(); it != children_.rend(); ++it) stop_process(*it);
    children_.clear();
    if (hung_fd_ >= 0) ::close(hung_fd_);
    hung_fd_ = -1;
    point_at(dir_ / "no-bus");
    if (HasFailure()) {
      std::cerr << "the bus's and the mocks' logs are kept in " << dir_ << '\n';
      tmp_->keep();
    }
    tmp_.reset();
  }

  const std::filesystem::path& dir() const { return dir_; }

  // Starts the private bus and points the system bus address at it.
  void start_bus() {
    const auto config = dir_ / "bus.conf";
    std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)" << (dir_ / "bus").string()
                          << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t pid = spawn({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=3"},
                            dir_ / "bus.log", ready[1]);
    ::close(ready[1]);
    ASSERT_GT(pid, 0) << "dbus-daemon did not start";
    daemon_ = pid;
    children_.push_back(pid);
    std::string address;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (address.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{ready[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      const ssize_t n = ::read(ready[0], buf, sizeof buf);
      if (n <= 0) break;
      address.append(buf, static_cast<size_t>(n));
    }
    ::close(ready[0]);
    ASSERT_NE(address.find('\n'), std::string::npos) << "dbus-daemon gave no address";
    address.resize(address.find('\n'));
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  }

  // Ends the bus under the test's feet.
  void kill_bus() {
    client_.reset();
    if (daemon_ > 0) stop_process(daemon_);
    std::erase(children_, daemon_);
    daemon_ = -1;
  }

  // Points the system bus address at a socket that takes connections and never
  // answers them.
  void start_hung_bus() {
    const auto path = (dir_ / "hung").string();
    hung_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(hung_fd_, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::copy(path.begin(), path.end(), addr.sun_path);
    ASSERT_EQ(::bind(hung_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(hung_fd_, 16), 0);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);
  }

  // Starts python3-dbusmock on the bus with these arguments (a template, or a
  // name, path and interface) and waits until it owns `name`.
  void start_mock(const std::vector<std::string>& args, const std::string& name,
                  const std::filesystem::path& log = {}) {
    // Debian's interpreter: another python3 first on PATH may lack the module.
    std::vector<std::string> argv = {"/usr/bin/python3", "-m", "dbusmock", "--system"};
    if (!log.empty()) {
      argv.push_back("--logfile");
      argv.push_back(log.string());
    }
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = spawn(argv, dir_ / ("mock-" + std::to_string(children_.size()) + ".log"), -1);
    ASSERT_GT(pid, 0) << "dbusmock did not start";
    children_.push_back(pid);
    const bool owned = eventually([&] {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) return true;  // ended: reported below
      return has_owner(name);
    });
    ASSERT_TRUE(owned && has_owner(name)) << "dbusmock never took " << name;
  }

  // The test's own connection to the private bus.
  sdbus::IConnection& client() {
    if (!client_) client_ = sdbus::createSystemBusConnection();
    return *client_;
  }

  bool has_owner(const std::string& name) {
    try {
      auto bus = sdbus::createProxy(client(), "org.freedesktop.DBus", "/org/freedesktop/DBus");
      bool owned = false;
      bus->callMethod("NameHasOwner").onInterface("org.freedesktop.DBus").withArguments(name).storeResultsTo(owned);
      return owned;
    } catch (const sdbus::Error&) {
      return false;
    }
  }

  // Whether some connection on the bus has asked for messages matching a rule
  // that contains `text`: a watch that has subscribed to a signal.
  bool has_match(const std::string& text) {
    try {
      auto bus = sdbus::createProxy(client(), "org.freedesktop.DBus", "/org/freedesktop/DBus");
      std::map<std::string, std::vector<std::string>> rules;
      bus->callMethod("GetAllMatchRules").onInterface("org.freedesktop.DBus.Debug.Stats").storeResultsTo(rules);
      for (const auto& [name, list] : rules)
        for (const auto& rule : list)
          if (rule.find(text) != std::string::npos) return true;
    } catch (const sdbus::Error&) {
    }
    return false;
  }

  // Emits a signal from one of the mock's objects.
  void emit(const std::string& destination, const std::string& path, const std::string& interface,
            const std::string& name, const std::string& signature, const std::vector<sdbus::Variant>& args) {
    mock_call(destination, path, "EmitSignal", interface, name, signature, args);
  }

  // Calls a method of dbusmock's control interface on one of its objects and
  // waits for the mock's reply.
  template <class... Args>
  void mock_call(const std::string& destination, const std::string& path, const std::string& method,
                 const Args&... args) {
    try {
      auto proxy = sdbus::createProxy(client(), destination, path);
      auto call = proxy->createMethodCall("org.freedesktop.DBus.Mock", method);
      (call << ... << args);
      (void)proxy->callMethod(call);
    } catch (const sdbus::Error& e) {
      ADD_FAILURE() << method << ": " << e.getName() << ": " << e.getMessage();
    }
  }

  static std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  static void point_at(const std::filesystem::path& socket) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + socket.string()).c_str(), 1);
  }

  // Starts argv[0] (searched on PATH) with stdout and stderr into `out` and,
  // when given, `fd3` as its descriptor 3.
  static pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path& out, int fd3) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (fd3 >= 0) posix_spawn_file_actions_adddup2(&actions, fd3, 3);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
  }

  // TERM, then KILL when it has not ended within a few seconds.
  static void stop_process(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int sig : {SIGTERM, SIGKILL}) {
      if (sig == SIGKILL) ::kill(pid, SIGKILL);
      const auto end = std::chrono::steady_clock::now() + 5s;
      while (std::chrono::steady_clock::now() < end) {
        const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
        if (r == pid || r < 0) return;
        std::this_thread::sleep_for(5ms);
      }
    }
  }

  std::optional<orvel_testing::TempDir> tmp_;
  std::filesystem::path dir_;
  std::vector<pid_t> children_;
  pid_t daemon_ = -1;
  int hung_fd_ = -1;
  std::unique_ptr<sdbus::IConnection> client_;
};

}  // namespace orvel_platform::testing
