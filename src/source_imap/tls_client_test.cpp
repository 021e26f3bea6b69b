// The client configuration's platform anchors: the locations OpenSSL names
// by default or through SSL_CERT_FILE and SSL_CERT_DIR, read into one store
// per process, the hashed directory asked before the bundle.

#include "source_imap/tls_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "orvel_testing/servers.hpp"
#include "orvel_testing/temp_dir.hpp"
#include "source_imap/wire/testing.hpp"
#include "source_imap/wire/tls_testing.hpp"

namespace source_imap {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for the test's life and puts it back after.
class EnvSet {
 public:
  explicit EnvSet(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) saved_ = v;
  }
  ~EnvSet() {
    if (saved_)
      ::setenv(name_, saved_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  void operator=(const fs::path& value) const { ::setenv(name_, value.c_str(), 1); }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

std::string output_of(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

class TlsAnchors : public ::testing::Test {
 protected:
  void SetUp() override {
    // A client that refuses the certificate closes under the server's writes.
    ::signal(SIGPIPE, SIG_IGN);
    const std::string script = (orvel_testing::source_root() / "tests/servers/ca.sh").string();
    for (const fs::path& d : {dir_ / "tls", dir_ / "other"})
      ASSERT_EQ(std::system(("bash " + script + " " + d.string() + " >/dev/null").c_str()), 0);
    // The authority under its subject hash, as a platform directory holds it.
    fs::create_directories(dir_ / "hashed");
    fs::create_directories(dir_ / "empty");
    const std::string hash = output_of("openssl x509 -hash -noout -in " + (dir_ / "tls/ca.pem").string());
    ASSERT_FALSE(hash.empty());
    fs::copy_file(dir_ / "tls/ca.pem", dir_ / "hashed" / (hash + ".0"));
  }

  // Whether a handshake with the server certificate for "localhost"
  // verifies on a context made with the platform anchors.
  bool verified() {
    auto made = tls_client(std::nullopt);
    if (!made) return false;
    wire::testing::ScriptedServer server([this](int fd) {
      (void)wire::testing::accept_tls(fd, dir_ / "tls/server.pem", dir_ / "tls/server.key", [](SSL*) {});
    });
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(server.port());
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      SSL* ssl = SSL_new((*made)->native_handle());
      SSL_set_fd(ssl, fd);
      SSL_set_tlsext_host_name(ssl, "localhost");
      SSL_set1_host(ssl, "localhost");
      ok = SSL_connect(ssl) == 1 && SSL_get_verify_result(ssl) == X509_V_OK;
      SSL_free(ssl);
    }
    ::close(fd);
    server.finish();
    return ok;
  }

  X509_STORE* store_now() {
    auto made = tls_client(std::nullopt);
    return made ? SSL_CTX_get_cert_store((*made)->native_handle()) : nullptr;
  }

  orvel_testing::TempDir dir_{"tls-anchors"};
  EnvSet file_{"SSL_CERT_FILE"};
  EnvSet cert_dir_{"SSL_CERT_DIR"};
};

TEST_F(TlsAnchors, EitherLocationAnchorsTheChain) {
  struct Case {
    const char* what;
    fs::path file;
    fs::path dir;
    bool verified;
  };
  const Case cases[] = {
      {"the bundle alone holds it", dir_ / "tls/ca.pem", dir_ / "empty", true},
      {"the directory alone holds it", dir_ / "missing.pem", dir_ / "hashed", true},
      {"both hold it", dir_ / "tls/ca.pem", dir_ / "hashed", true},
      {"neither holds it", dir_ / "other/ca.pem", dir_ / "empty", false},
      {"the bundle is missing", dir_ / "missing.pem", dir_ / "empty", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    file_ = c.file;
    cert_dir_ = c.dir;
    EXPECT_EQ(verified(), c.verified);
  }
}

TEST_F(TlsAnchors, OneStoreWhileTheLocationsStay) {
  file_ = dir_ / "tls/ca.pem";
  cert_dir_ = dir_ / "empty";
  X509_STORE* first = store_now();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(store_now(), first);
  EXPECT_TRUE(verified());

  // Another bundle named: another store, which trusts only what it holds.
  file_ = dir_ / "other/ca.pem";
  EXPECT_NE(store_now(), first);
  EXPECT_FALSE(verified());

  // The same name with other contents: read afresh.
  fs::copy_file(dir_ / "other/ca.pem", dir_ / "swapped.pem");
  file_ = dir_ / "swapped.pem";
  EXPECT_FALSE(verified());
  fs::remove(dir_ / "swapped.pem");
  fs::copy_file(dir_ / "tls/ca.pem", dir_ / "swapped.pem");
  EXPECT_TRUE(verified());
}

// Readying the set-up ahead, from several threads at once, changes nothing
// of what a connection trusts.
TEST_F(TlsAnchors, AReadiedSetUpTrustsNoMore) {
  file_ = dir_ / "other/ca.pem";
  cert_dir_ = dir_ / "empty";
  std::thread first([] { warm_tls(); });
  std::thread second([] { warm_tls(); });
  first.join();
  second.join();
  EXPECT_FALSE(verified());
  file_ = dir_ / "tls/ca.pem";
  EXPECT_TRUE(verified());
}

}  // namespace
}  // namespace source_imap
