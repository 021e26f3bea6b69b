#pragma once

// For tests: Google's OAuth token and revoke endpoints played by
// tests/servers/google_oauth.py, run as its own process on loopback over
// HTTPS with a certificate of the test authority (which the process trusts
// through SSL_CERT_FILE while the authority lives). Stopped when dropped.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "orvel_core/json/json.hpp"
#include "orvel_testing/servers.hpp"
#include "orvel_testing/temp_dir.hpp"

extern char** environ;

namespace orvel_engine::worker::testing {

class GoogleOAuth {
 public:
  // `state`: the JSON the script reads (its clients, grants and revoke status).
  GoogleOAuth(const orvel_testing::TestAuthority& authority, const std::string& state) {
    set_state(state);
    int out[2];
    if (::pipe(out) != 0) return;
    const std::string script = (orvel_testing::source_root() / "tests" / "servers" / "google_oauth.py").string();
    const std::string state_path = state_file().string();
    const std::string cert = authority.server_pem().string();
    const std::string key = authority.server_key().string();
    std::vector<char*> args = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>(script.c_str()),
                               const_cast<char*>(state_path.c_str()), const_cast<char*>(cert.c_str()),
                               const_cast<char*>(key.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const int spawned = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
      pid_ = -1;
      ::close(out[0]);
      return;
    }
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    try {
      port_ = static_cast<std::uint16_t>(std::stoi(line));
    } catch (...) {
      port_ = 0;
    }
  }
  ~GoogleOAuth() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  GoogleOAuth(const GoogleOAuth&) = delete;
  GoogleOAuth& operator=(const GoogleOAuth&) = delete;

  bool ok() const { return port_ != 0; }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::filesystem::path state_file() const { return dir_ / "state.json"; }
  void set_state(const std::string& state) { std::ofstream(state_file(), std::ios::trunc) << state; }
  std::string state() const {
    std::ifstream in(state_file());
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  // Every request so far: its path, form fields and content type.
  std::vector<orvel_core::json::Value> requests() const {
    std::vector<orvel_core::json::Value> out;
    std::ifstream in(dir_ / "state.json.log");
    for (std::string line; std::getline(in, line);)
      if (auto v = orvel_core::json::parse(line)) out.push_back(std::move(*v));
    return out;
  }

 private:
  orvel_testing::TempDir dir_{"orvel-google-oauth"};
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace orvel_engine::worker::testing
