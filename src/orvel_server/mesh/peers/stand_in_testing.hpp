#pragma once

// Another server of the mesh for the client's tests: tests/servers/mesh_peer.py
// as its own process on 127.0.0.1, with a P-256 key of its own. Test code
// only.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "orvel_mesh/identity.hpp"
#include "orvel_testing/servers.hpp"
#include "orvel_testing/temp_dir.hpp"

namespace orvel_server::mesh::peers {

class PeerStandIn {
 public:
  PeerStandIn() {
    const std::string script = (orvel_testing::source_root() / "tests/servers/mesh_peer.py").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      // It ends with this process however that ends, and never holds the
      // test's own output open.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      const int log = ::open((dir_.path() / "log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (log >= 0) {
        ::dup2(log, 1);
        ::dup2(log, 2);
        ::close(log);
      }
      ::execl("/usr/bin/python3", "python3", script.c_str(), dir_.path().c_str(), nullptr);
      ::_exit(127);
    }
    const auto port_file = dir_.path() / "port";
    for (int i = 0; i < 200 && !std::filesystem::exists(port_file); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!std::filesystem::exists(port_file)) return;
    port_ = std::stoi(read(port_file));
    key_ = orvel_mesh::identity::PublicKey::parse(read(dir_.path() / "key"));
  }
  ~PeerStandIn() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  PeerStandIn(const PeerStandIn&) = delete;
  PeerStandIn& operator=(const PeerStandIn&) = delete;

  bool ok() const { return port_ > 0 && key_.has_value(); }
  int port() const { return port_; }
  const orvel_mesh::identity::PublicKey& key() const { return *key_; }
  std::string url(std::string_view target) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(target);
  }

 private:
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  orvel_testing::TempDir dir_{"orvel-mesh-peer"};
  pid_t pid_ = -1;
  int port_ = 0;
  std::optional<orvel_mesh::identity::PublicKey> key_;
};

}  // namespace orvel_server::mesh::peers
