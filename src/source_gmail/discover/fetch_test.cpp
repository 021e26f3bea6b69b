// The document download against an HTTPS server on loopback whose
// certificate comes from the test authority (tests/servers/ca.sh), trusted
// the standard way for the process.

#include "source_gmail/discover/fetch.hpp"

#include <openssl/ssl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "orvel_core/task/runtime.hpp"
#include "source_gmail/http/loopback_testing.hpp"

namespace source_gmail::discover {
namespace {

std::filesystem::path repo_root() { return std::filesystem::path(ORVEL_TESTDATA).parent_path(); }

// Makes an authority and a server certificate in `dir`.
void make_authority(const std::filesystem::path& dir) {
  const std::string cmd = "bash '" + (repo_root() / "tests/servers/ca.sh").string() + "' '" + dir.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

struct Reply {
  std::string status = "200 OK";
  std::string headers;
  std::string body;
};

// Answers each request by its path (404 for the rest), one connection at a
// time; counts the requests.
class DocumentServer {
 public:
  explicit DocumentServer(const std::filesystem::path& dir) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ctx_, (dir / "server.pem").c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, (dir / "server.key").c_str(), SSL_FILETYPE_PEM) != 1)
      std::abort();
    listener_.emplace([this](int c) { serve(c); });
  }
  ~DocumentServer() {
    listener_.reset();
    SSL_CTX_free(ctx_);
  }
  void route(std::string path, Reply r) { routes_[std::move(path)] = std::move(r); }
  std::string url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(listener_->port()) + std::string(path);
  }
  int requests() const { return requests_.load(); }

 private:
  void serve(int c) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
      std::string got;
      char buf[4096];
      while (got.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      ++requests_;
      const auto sp1 = got.find(' ');
      const auto sp2 = got.find(' ', sp1 + 1);
      const std::string path = sp1 == std::string::npos ? "" : got.substr(sp1 + 1, sp2 - sp1 - 1);
      auto it = routes_.find(path);
      const Reply r = it == routes_.end() ? Reply{"404 Not Found", "", "no"} : it->second;
      std::string out = "HTTP/1.1 " + r.status + "\r\nContent-Length: " + std::to_string(r.body.size()) +
                        "\r\nConnection: close\r\n" + r.headers + "\r\n" + r.body;
      std::size_t sent = 0;
      while (sent < out.size()) {
        int n = SSL_write(ssl, out.data() + sent, static_cast<int>(std::min<std::size_t>(out.size() - sent, 16384)));
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(c);
  }

  SSL_CTX* ctx_ = nullptr;
  std::map<std::string, Reply> routes_;
  std::atomic<int> requests_{0};
  std::optional<http::testing::LoopbackListener> listener_;
};

class Fetch : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = orvel_core::task::Runtime::build({});
    ASSERT_TRUE(built.has_value());
    rt_ = std::move(*built);
    char tmpl[] = "/tmp/orvel-fetch-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    make_authority(dir_ / "ca");
    make_authority(dir_ / "stranger");
    server_ = std::make_unique<DocumentServer>(dir_ / "ca");
    trust(dir_ / "ca");
  }
  void TearDown() override {
    server_.reset();
    ::unsetenv("SSL_CERT_FILE");
    std::filesystem::remove_all(dir_);
  }
  void trust(const std::filesystem::path& authority) {
    ::setenv("SSL_CERT_FILE", (authority / "ca.pem").c_str(), 1);
  }
  orvel_core::Result<std::string, Fail> get(std::string url, bool public_only = false) {
    return rt_->block_on(fetch(std::move(url), public_only));
  }

  std::unique_ptr<orvel_core::task::Runtime> rt_;
  std::filesystem::path dir_;
  std::unique_ptr<DocumentServer> server_;
};

using Got = orvel_core::Result<std::string, Fail>;

TEST_F(Fetch, AnswersOfTheServer) {
  const std::string exact(kDocumentLimit, 'x');
  server_->route("/doc", {"200 OK", "", "<clientConfig/>"});
  server_->route("/exact", {"200 OK", "", exact});
  server_->route("/over", {"200 OK", "", exact + "x"});
  server_->route("/latin1", {"200 OK", "", "caf\xE9"});
  server_->route("/error", {"500 Internal Server Error", "", "oops"});
  server_->route("/http", {"302 Found", "Location: http://127.0.0.1/doc\r\n", ""});
  server_->route("/hop", {"302 Found", "Location: /doc\r\n", ""});
  server_->route("/r1", {"301 Moved", "Location: /r2\r\n", ""});
  server_->route("/r2", {"307 Moved", "Location: " + server_->url("/r3") + "\r\n", ""});
  server_->route("/r3", {"302 Found", "Location: /doc\r\n", ""});
  struct Case {
    const char* name;
    std::string path;
    Got want;
  } cases[] = {
      {"a document", "/doc", std::string("<clientConfig/>")},
      {"a body of the limit", "/exact", exact},
      {"one byte more", "/over", orvel_core::Err(Fail::Absent)},
      {"not UTF-8", "/latin1", orvel_core::Err(Fail::Absent)},
      {"not found", "/missing", orvel_core::Err(Fail::Absent)},
      {"server error", "/error", orvel_core::Err(Fail::Absent)},
      {"redirect to http", "/http", orvel_core::Err(Fail::Absent)},
      {"one relative redirect", "/hop", std::string("<clientConfig/>")},
      {"two redirects followed", "/r2", std::string("<clientConfig/>")},
      {"the third redirect is not", "/r1", orvel_core::Err(Fail::Absent)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(get(server_->url(c.path)), c.want);
  }
}

TEST_F(Fetch, NoAnswerHad) {
  const std::string url = "https://127.0.0.1:" + std::to_string(http::testing::closed_loopback_port()) + "/doc";
  EXPECT_EQ(get(url), Got(orvel_core::Err(Fail::Unanswered)));

  server_->route("/doc", {"200 OK", "", "<clientConfig/>"});
  trust(dir_ / "stranger");
  EXPECT_EQ(get(server_->url("/doc")), Got(orvel_core::Err(Fail::Unanswered)));
  EXPECT_EQ(server_->requests(), 0);  // refused in the handshake
}

TEST_F(Fetch, PublicOnlyRefusesLocalTargetsWithoutAsking) {
  server_->route("/doc", {"200 OK", "", "<clientConfig/>"});
  for (std::string url : {server_->url("/doc"), std::string("https://localhost/doc"), std::string("https://nodot/x"),
                          std::string("https://printer.local/x"), std::string("https://10.1.2.3/x"),
                          std::string("https://[::ffff:127.0.0.1]/x"), std::string("https://[fe80::1]/x"),
                          std::string("http://example.com/x")}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(get(url, true), Got(orvel_core::Err(Fail::Absent)));
  }
  EXPECT_EQ(server_->requests(), 0);
}

TEST(FetchRedirects, Policy) {
  struct Case {
    const char* name;
    std::string next;
    std::size_t requested;
    bool public_only;
    bool follow;
  } cases[] = {
      {"first redirect", "https://example.com/a", 1, true, true},
      {"second redirect", "https://example.com/a", 2, true, true},
      {"third redirect", "https://example.com/a", 3, false, false},
      {"to http", "http://example.com/a", 1, false, false},
      {"to a private address, public only", "https://192.168.1.1/a", 1, true, false},
      {"to a private address", "https://192.168.1.1/a", 1, false, true},
      {"to another port, public only", "https://example.com:8443/a", 1, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(follow_redirect(c.next, c.requested, c.public_only), c.follow);
  }
}

}  // namespace
}  // namespace source_gmail::discover
