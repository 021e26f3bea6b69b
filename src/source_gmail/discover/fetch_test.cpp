// The document download against an HTTPS server on loopback whose
// certificate comes from the test authority (tests/servers/ca.sh), trusted
// the standard way for the process.

#include "source_gmail/discover/fetch.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "orvel_core/task/runtime.hpp"
#include "source_gmail/discover/https_testing.hpp"
#include "source_gmail/http/loopback_testing.hpp"

namespace source_gmail::discover {
namespace {

class Fetch : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = orvel_core::task::Runtime::build({});
    ASSERT_TRUE(built.has_value());
    rt_ = std::move(*built);
    char tmpl[] = "/tmp/orvel-fetch-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ASSERT_TRUE(testing::make_authority(dir_ / "ca"));
    ASSERT_TRUE(testing::make_authority(dir_ / "stranger"));
    server_ = std::make_unique<testing::DocumentServer>(dir_ / "ca");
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
  std::unique_ptr<testing::DocumentServer> server_;
};

using Got = orvel_core::Result<std::string, Fail>;
using testing::Reply;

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
