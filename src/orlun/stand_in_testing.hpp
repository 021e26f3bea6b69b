#pragma once

// The tunnel service's stand-in for the tunnel client's tests:
// tests/servers/tunnel_service.py as its own process on 127.0.0.1, with a
// server certificate signed by the test authority (which the test process
// trusts through SSL_CERT_FILE) or, when asked, by an authority the process
// does not trust. Test code only.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "orvel_core/json/json.hpp"
#include "orvel_testing/servers.hpp"
#include "orvel_testing/temp_dir.hpp"

namespace orlun::testing {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A script of tests/servers/ run by python3 as its own process, its output
// in DIR/log, stopped when dropped.
class Script {
 public:
  Script() = default;
  Script(const Script&) = delete;
  Script& operator=(const Script&) = delete;
  ~Script() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Starts it and waits for the port it writes to DIR/port; 0 when it never does.
  int start(const std::string& name, const std::vector<std::string>& args, const fs::path& dir,
            const std::vector<std::pair<std::string, std::string>>& env = {}) {
    const std::string script = (orvel_testing::source_root() / "tests/servers" / name).string();
    std::vector<std::string> argv = {"python3", script};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    // Everything the child needs is made before it exists.
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) vars.emplace_back(*e);
    for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    const std::string log_path = (dir / "log").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      // It ends with this process however that ends, and never holds the
      // test's own output open.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (log >= 0) {
        ::dup2(log, 1);
        ::dup2(log, 2);
        ::close(log);
      }
      ::execve("/usr/bin/python3", raw.data(), envp.data());
      ::_exit(127);
    }
    const auto port_file = dir / "port";
    for (int i = 0; i < 400 && !fs::exists(port_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return fs::exists(port_file) ? std::stoi(slurp(port_file)) : 0;
  }

 private:
  pid_t pid_ = -1;
};

// One request as the stand-in saw it.
struct Seen {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::optional<std::string> alpn;  // the connection's application protocol
};

ORVEL_RECORD_UNCHECKED(Seen, method, path, headers, body, alpn)

class TunnelStandIn {
 public:
  // Signed by `authority`, or by an authority of its own when null.
  explicit TunnelStandIn(const orvel_testing::TestAuthority* authority) {
    std::error_code ec;
    if (authority) {
      fs::copy_file(authority->server_pem(), dir() / "server.pem", ec);
      fs::copy_file(authority->server_key(), dir() / "server.key", ec);
    } else {
      const auto own = dir() / "own-ca";
      if (orvel_testing::run_program({(orvel_testing::source_root() / "tests/servers/ca.sh").string(), own.string()})
              .status != 0)
        return;
      fs::copy_file(own / "server.pem", dir() / "server.pem", ec);
      fs::copy_file(own / "server.key", dir() / "server.key", ec);
    }
    port_ = script_.start("tunnel_service.py", {"serve", dir().string()}, dir());
  }
  TunnelStandIn(const TunnelStandIn&) = delete;
  TunnelStandIn& operator=(const TunnelStandIn&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  const fs::path& dir() const { return dir_.path(); }
  std::string base(std::string_view path = "/") const {
    return "https://localhost:" + std::to_string(port_) + std::string(path);
  }
  // The authority of the certificates it issues.
  fs::path issuer_pem() const { return dir() / "issuer" / "ca.pem"; }
  // What the server log says, for a failure's message.
  std::string log() const { return slurp(dir() / "log"); }

  // Replaces the script (a JSON object); the fault count starts again.
  void script(const std::string& json) const {
    const auto tmp = dir() / "script.tmp";
    {
      std::ofstream out(tmp);
      out << json;
    }
    fs::rename(tmp, dir() / "script.json");
  }

  // Hands an attached bridge one command (a JSON object, such as
  // {"do":"open","conn":7,"sni":"web.tunnel-1.tunnel.test"}); the bridge
  // takes the commands in the order given.
  void bridge_command(const std::string& json) {
    const fs::path folder = dir() / "bridge-commands";
    fs::create_directories(folder);
    char name[32];
    std::snprintf(name, sizeof name, "%08d", ++commands_);
    const fs::path tmp = folder / (std::string(name) + ".tmp");
    {
      std::ofstream out(tmp);
      out << json;
    }
    fs::rename(tmp, folder / (std::string(name) + ".json"));
  }

  // What its bridge side saw and did, one compact JSON line each.
  std::vector<std::string> bridge_log() const {
    std::vector<std::string> out;
    std::istringstream in(slurp(dir() / "bridge.jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // Waits up to five seconds for a line of the bridge log holding `part`.
  bool await_bridge(std::string_view part) const {
    for (int i = 0; i < 200; ++i) {
      for (const auto& line : bridge_log())
        if (line.find(part) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  // Every request received so far, oldest first.
  std::vector<Seen> requests() const {
    std::vector<Seen> out;
    std::istringstream in(slurp(dir() / "requests.jsonl"));
    for (std::string line; std::getline(in, line);)
      if (auto v = orvel_core::json::from_text<Seen>(line)) out.push_back(std::move(*v));
    return out;
  }

 private:
  orvel_testing::TempDir dir_{"orlun-tunnel-service"};
  Script script_;
  int port_ = 0;
  int commands_ = 0;
};

// An HTTP proxy that only tunnels (tests/servers/connect_proxy.py), asking
// for `authorization` as the Proxy-Authorization value when one is given,
// and spoken to over TLS with a certificate of `tls` when one is given.
class ConnectProxy {
 public:
  explicit ConnectProxy(std::optional<std::string> authorization = std::nullopt,
                        const orvel_testing::TestAuthority* tls = nullptr) {
    if (tls) {
      std::error_code ec;
      fs::copy_file(tls->server_pem(), dir_.path() / "server.pem", ec);
      fs::copy_file(tls->server_key(), dir_.path() / "server.key", ec);
    }
    std::vector<std::pair<std::string, std::string>> env;
    if (authorization) env.emplace_back("PROXY_AUTHORIZATION", *authorization);
    port_ = script_.start("connect_proxy.py", {dir_.path().string()}, dir_.path(), env);
  }
  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::string log() const { return slurp(dir_.path() / "log"); }
  // Each CONNECT as its JSON line, oldest first.
  std::vector<std::string> connects() const {
    std::vector<std::string> out;
    std::istringstream in(slurp(dir_.path() / "connects.jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  orvel_testing::TempDir dir_{"orlun-connect-proxy"};
  Script script_;
  int port_ = 0;
};

template <class T>
boost::asio::awaitable<void> into(std::optional<T>& out, boost::asio::awaitable<T> body) {
  out.emplace(co_await std::move(body));
}

// Runs one call to its end on a loop of its own.
template <class T>
T run(boost::asio::awaitable<T> body) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(io, into(out, std::move(body)), boost::asio::detached);
  io.run();
  return std::move(*out);
}

}  // namespace orlun::testing
