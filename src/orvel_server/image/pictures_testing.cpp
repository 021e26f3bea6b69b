#include "orvel_server/image/pictures_testing.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <vector>

extern char** environ;

namespace orvel_server::image {

PictureServer::PictureServer(const orvel_testing::TestAuthority& ca) {
  const auto scripts = orvel_testing::source_root() / "tests" / "servers";
  std::vector<std::string> sign = {(scripts / "ca.sh").string(), ca.dir().string()};
  for (const char* n : kNames) sign.emplace_back(n);
  if (orvel_testing::run_program(sign).status != 0) return;

  int out[2];
  if (::pipe(out) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string script = (scripts / "pictures.py").string();
  std::string cert = ca.server_pem().string(), key = ca.server_key().string();
  std::string python = "python3";
  char* argv[] = {python.data(), script.data(), cert.data(), key.data(), nullptr};
  int spawned = ::posix_spawnp(&pid_, "python3", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    pid_ = -1;
    ::close(out[0]);
    return;
  }
  // The first line is the port; a server that fails to start closes the pipe.
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(out[0]);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), port);
  if (ec == std::errc() && end == line.data() + line.size() && port > 0 && port < 65536)
    port_ = static_cast<std::uint16_t>(port);
}

PictureServer::~PictureServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

}  // namespace orvel_server::image
