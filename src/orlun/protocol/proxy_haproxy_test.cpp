// The PROXY headers read back by HAProxy, an independent reader of the
// protocol, started on loopback by tests/servers/haproxy.sh: it answers each
// request with the addresses and the authority it took from the header.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "orlun/protocol/proxy.hpp"
#include "orvel_testing/servers.hpp"
#include "orvel_testing/temp_dir.hpp"

namespace orlun::protocol::proxy {
namespace proxy_haproxy_test {

using routes::ProxyVersion;

class Haproxy {
 public:
  Haproxy() {
    const orvel_testing::Ran started = orvel_testing::run_program({script(), "start", dir_.path().string()});
    std::ifstream in(dir_ / "port");
    if (started.status == 0 && in >> port_) ok_ = true;
  }
  ~Haproxy() { orvel_testing::run_program({script(), "stop", dir_.path().string()}); }
  bool ok() const { return ok_; }

  // What HAProxy says it read from `header`, sent in front of one request;
  // empty when it closed the connection without an answer.
  std::string read_back(const std::string& header) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
      const std::string out = header + "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
      if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size())) {
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
      }
    }
    ::close(fd);
    const std::size_t body = answer.find("\r\n\r\n");
    if (!answer.starts_with("HTTP/1.1 200") || body == std::string::npos) return {};
    return answer.substr(body + 4);
  }

 private:
  static std::string script() { return (orvel_testing::source_root() / "tests/servers/haproxy.sh").string(); }
  orvel_testing::TempDir dir_{"orlun-haproxy"};
  std::uint16_t port_ = 0;
  bool ok_ = false;
};

TEST(ProxyHeaderRead, HaproxyReadsTheVisitorFromBothVersions) {
  Haproxy haproxy;
  ASSERT_TRUE(haproxy.ok()) << "tests/servers/haproxy.sh did not start";
  struct Case {
    ProxyVersion version;
    std::string peer;
    std::string authority;
    std::string read;
  };
  const Case cases[] = {
      {ProxyVersion::V1, "203.0.113.7:51234", "web", "src=203.0.113.7 sport=51234 dst=0.0.0.0 dport=443 authority=\n"},
      {ProxyVersion::V1, "[2001:db8::1]:443", "", "src=2001:db8::1 sport=443 dst=:: dport=443 authority=\n"},
      {ProxyVersion::V1, "[::ffff:198.51.100.2]:7", "", "src=198.51.100.2 sport=7 dst=0.0.0.0 dport=443 authority=\n"},
      {ProxyVersion::V2, "203.0.113.7:51234", "web", "src=203.0.113.7 sport=51234 dst=0.0.0.0 dport=443 authority=web\n"},
      {ProxyVersion::V2, "[2001:db8:0:1::5]:60000", "a.tunnel.example",
       "src=2001:db8:0:1::5 sport=60000 dst=:: dport=443 authority=a.tunnel.example\n"},
      {ProxyVersion::V2, "198.51.100.2:9", std::string(255, 'n'),
       "src=198.51.100.2 sport=9 dst=0.0.0.0 dport=443 authority=" + std::string(255, 'n') + "\n"},
      {ProxyVersion::V2, "198.51.100.2:9", std::string(256, 'n'),
       "src=198.51.100.2 sport=9 dst=0.0.0.0 dport=443 authority=\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer + " version " + (c.version == ProxyVersion::V1 ? "1" : "2"));
    EXPECT_EQ(haproxy.read_back(header(c.version, c.peer, c.authority)), c.read);
  }
  // An unknown source: HAProxy keeps the connection's own addresses.
  for (ProxyVersion version : {ProxyVersion::V1, ProxyVersion::V2}) {
    for (std::string_view authority : {"", "web"}) {
      SCOPED_TRACE(authority);
      EXPECT_TRUE(haproxy.read_back(header(version, "x", authority)).starts_with("src=127.0.0.1 "));
    }
  }
}

}  // namespace proxy_haproxy_test
}  // namespace orlun::protocol::proxy
