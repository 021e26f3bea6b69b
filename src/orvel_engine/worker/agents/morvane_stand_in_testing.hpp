#pragma once

// The loopback stand-in of the agent server (tests/servers/morvane.py) as
// its own process for the tests: its registration under folder()/morvane
// (folder() stands for the state directory), its script of answers, and the
// requests it was sent. Test code only.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "orvel_testing/servers.hpp"
#include "orvel_testing/temp_dir.hpp"

namespace orvel_engine::worker::morvane_testing {

inline std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class StandIn {
 public:
  // Over plain HTTP, or over HTTPS with the authority's server certificate.
  explicit StandIn(std::string_view password, const orvel_testing::TestAuthority* authority = nullptr) {
    if (authority) {
      std::filesystem::copy_file(authority->server_pem(), dir_.path() / "server.pem");
      std::filesystem::copy_file(authority->server_key(), dir_.path() / "server.key");
    }
    const std::string script = (orvel_testing::source_root() / "tests/servers/morvane.py").string();
    const std::string secret(password);
    pid_ = ::fork();
    if (pid_ == 0) {
      // The stand-in ends with this process however it ends, and never
      // holds the test's own output open.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      const int log = ::open((dir_.path() / "log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (log >= 0) {
        ::dup2(log, 1);
        ::dup2(log, 2);
        ::close(log);
      }
      ::setenv("MORVANE_PASSWORD", secret.c_str(), 1);
      ::execl("/usr/bin/python3", "python3", script.c_str(), "serve", dir_.path().c_str(), nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 200 && !std::filesystem::exists(dir_.path() / "port"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (std::filesystem::exists(dir_.path() / "port")) port_ = std::stoi(read_all(dir_.path() / "port"));
  }
  ~StandIn() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  const std::filesystem::path& folder() const { return dir_.path(); }
  // Where its registration files are.
  std::filesystem::path registrations() const { return dir_.path() / "morvane"; }
  std::string base(std::string_view scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
  }
  // What it answers from now on (a JSON object, see the script).
  void script(std::string_view json) const { std::ofstream(dir_.path() / "script.json") << json; }
  // One JSON line per request the client made, in order. The copy libcurl
  // sends again on a fresh connection after one it reused was dropped is
  // the transport's, not the client's, and is left out.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    std::istringstream in(read_all(dir_.path() / "requests"));
    for (std::string line; std::getline(in, line);)
      if (line.find("\"resent\": true") == std::string::npos) out.push_back(line);
    return out;
  }

 private:
  orvel_testing::TempDir dir_{"orvel-morvane"};
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace orvel_engine::worker::morvane_testing
