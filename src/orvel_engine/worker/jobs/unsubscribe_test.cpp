// The one-click unsubscribe job against a loopback HTTPS list server whose
// certificate the test makes: what is posted, which statuses come back, and
// what is refused before any connection.

#include "orvel_engine/worker/jobs/unsubscribe.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <thread>

#include "orvel_core/task/runtime.hpp"

namespace orvel_engine::worker {
namespace unsubscribe_test {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using namespace std::chrono_literals;
using orvel_core::Err;
using orvel_core::Result;
using orvel_source::Pending;

struct Pem {
  std::string cert;
  std::string key;
};

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// A self-signed certificate for 127.0.0.1 and localhost.
Pem self_signed() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  X509_add_ext(x, san, -1);
  X509_EXTENSION_free(san);
  X509_sign(x, key, EVP_sha256());
  BIO* cert = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cert, x);
  BIO* pkey = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(pkey, key, nullptr, nullptr, 0, nullptr, nullptr);
  X509_free(x);
  EVP_PKEY_free(key);
  return Pem{bio_text(cert), bio_text(pkey)};
}

const Pem& pem() {
  static const Pem made = self_signed();
  return made;
}

// A list server on 127.0.0.1 that takes one request per connection and
// answers `status` with an empty body, or never answers when `status` is 0.
class ListServer {
 public:
  ListServer(unsigned status, std::string location = {})
      : status_(status), location_(std::move(location)), tls_(ssl::context::tls_server), acceptor_(io_) {
    tls_.use_certificate_chain(asio::buffer(pem().cert));
    tls_.use_private_key(asio::buffer(pem().key), ssl::context::pem);
    asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(at.protocol());
    acceptor_.bind(at);
    acceptor_.listen();
    acceptor_.non_blocking(true);
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~ListServer() {
    stop_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }
  std::string request() {
    std::lock_guard lock(mu_);
    return request_;
  }

 private:
  void serve() {
    while (!stop_) {
      boost::system::error_code ec;
      asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec == asio::error::would_block) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      if (ec) return;
      ++accepted_;
      socket.non_blocking(false);
      ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), tls_);
      stream.handshake(ssl::stream_base::server, ec);
      if (ec) continue;
      asio::streambuf in;
      const std::size_t head = asio::read_until(stream, in, "\r\n\r\n", ec);
      if (ec) continue;
      std::string text(asio::buffers_begin(in.data()), asio::buffers_end(in.data()));
      const auto length_at = text.find("Content-Length: ");
      const std::size_t length = length_at == std::string::npos ? 0 : std::stoul(text.substr(length_at + 16));
      while (text.size() < head + length && !ec) {
        char c[256];
        const std::size_t n = stream.read_some(asio::buffer(c), ec);
        text.append(c, n);
      }
      {
        std::lock_guard lock(mu_);
        request_ = text;
      }
      if (status_ == 0) {
        // Holds the connection until the client gives up.
        char c[16];
        stream.read_some(asio::buffer(c), ec);
        continue;
      }
      std::string answer = "HTTP/1.1 " + std::to_string(status_) + " Answer\r\nContent-Length: 5\r\n";
      if (!location_.empty()) answer += "Location: " + location_ + "\r\n";
      answer += "Connection: close\r\n\r\nhello";
      asio::write(stream, asio::buffer(answer), ec);
      stream.shutdown(ec);
    }
  }

  unsigned status_;
  std::string location_;
  asio::io_context io_;
  ssl::context tls_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::string request_;
  std::thread thread_;
};

// A source whose message "m1" has a one-click offer signed by `signer`.
class ListSource : public orvel_source::Source {
 public:
  explicit ListSource(std::optional<std::string> signer) : signer_(std::move(signer)) {}
  Pending<orvel_source::Discovery> discover() override { co_return orvel_source::Discovery{}; }
  Pending<orvel_source::ChangePage> pull(orvel_source::PullRequest) override { co_return orvel_source::ChangePage{}; }
  Pending<orvel_source::PartWrite> hydrate(orvel_source::PartRequest, orvel_source::PartSink&) override {
    co_return Err(orvel_source::SourceError(orvel_source::SourceError::Unsupported{}));
  }
  Pending<orvel_source::PartWrite> fetch_part(orvel_source::PartRequest, orvel_source::PartSink&) override {
    co_return Err(orvel_source::SourceError(orvel_source::SourceError::Unsupported{}));
  }
  Pending<orvel_source::ApplyReport> apply(orvel_source::BoundOperation) override {
    co_return Err(orvel_source::SourceError(orvel_source::SourceError::Unsupported{}));
  }
  Pending<std::optional<std::string>> one_click_check(std::string_view entry) override {
    if (entry != "m1") co_return Err(orvel_source::SourceError(orvel_source::SourceError::Gone{}));
    co_return signer_;
  }

 private:
  std::optional<std::string> signer_;
};

class ListOpener : public SourceOpener {
 public:
  explicit ListOpener(std::optional<std::string> signer) : signer_(std::move(signer)) {}
  asio::awaitable<Result<std::unique_ptr<orvel_source::Source>, Fault>> source(const Remote&,
                                                                              const std::filesystem::path&) override {
    co_return std::unique_ptr<orvel_source::Source>(std::make_unique<ListSource>(signer_));
  }

 private:
  std::optional<std::string> signer_;
};

struct Ask {
  std::string address;
  std::optional<std::string> signer = "list.example";
  bool trusted = true;  // the test certificate is trusted
  std::chrono::milliseconds whole = 10s;
  bool loopback = true;
};

Done::OneClick run_job(const Ask& ask) {
  auto rt = orvel_core::task::Runtime::build({});
  EXPECT_TRUE(rt);
  unsubscribe::OneClickJob job;
  job.request = 9;
  job.account = "a";
  job.message = "m1";
  job.address = ask.address;
  job.opener = std::make_shared<ListOpener>(ask.signer);
  job.remote = Remote{Remote::Kind::Gmail, "a"};
  job.profile = "/nowhere";
  job.allow_loopback = ask.loopback;
  job.limits.whole = ask.whole;
  if (ask.trusted) job.limits.extra_ca = pem().cert;
  auto done = (*rt)->block_on(unsubscribe::one_click_job(std::move(job)));
  (*rt)->shutdown();
  auto* one = std::get_if<Done::OneClick>(&done.v);
  EXPECT_TRUE(one);
  return one ? std::move(*one) : Done::OneClick{};
}

std::string reason_of(const Fault& f) {
  if (const auto* p = std::get_if<Fault::Provider>(&f.v)) return std::string(p->value.reason.str());
  return f.message();
}

TEST(OneClickJob, PostsTheFormAndHandsBackTheStatusUnfollowed) {
  struct Case {
    std::string name;
    unsigned status;
    std::string location;
  };
  std::vector<Case> cases = {
      {"accepted", 200, ""},
      {"no content", 204, ""},
      {"a redirect is not followed", 301, "https://elsewhere.example/"},
      {"refused", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ListServer server(c.status, c.location);
    auto done = run_job({"  https://127.0.0.1:" + std::to_string(server.port()) + "/u?list=7&id=x  "});
    EXPECT_EQ(done.request, 9u);
    EXPECT_EQ(done.account, "a");
    EXPECT_EQ(done.message, "m1");
    ASSERT_TRUE(done.outcome) << done.outcome.error().message();
    EXPECT_EQ(*done.outcome, c.status);
    EXPECT_EQ(server.accepted(), 1);
    const std::string req = server.request();
    EXPECT_TRUE(req.starts_with("POST /u?list=7&id=x HTTP/1.1\r\n")) << req;
    EXPECT_NE(req.find("Content-Type: application/x-www-form-urlencoded\r\n"), std::string::npos) << req;
    EXPECT_NE(req.find("Content-Length: 26\r\n"), std::string::npos) << req;
    EXPECT_TRUE(req.ends_with("\r\n\r\nList-Unsubscribe=One-Click")) << req;
  }
}

TEST(OneClickJob, RefusalsComeBeforeAnyConnection) {
  struct Case {
    std::string name;
    std::string path;  // appended to the server's address
    std::optional<std::string> signer;
    bool loopback;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"an unsigned offer is never posted to", "/u", std::nullopt, true, "oneClickUnsigned"},
      {"a loopback address outside a test profile", "/u", "list.example", false, "unsubscribeTarget"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ListServer server(200);
    auto done = run_job({"https://127.0.0.1:" + std::to_string(server.port()) + c.path, c.signer, true, 10s,
                         c.loopback});
    ASSERT_FALSE(done.outcome);
    EXPECT_EQ(reason_of(done.outcome.error()), c.reason);
    EXPECT_EQ(server.accepted(), 0);
  }
  // Private and loopback hosts are refused whatever the profile.
  for (std::string address : {"https://10.0.0.8/u", "https://192.168.1.1/u", "http://list.example/u"}) {
    SCOPED_TRACE(address);
    auto done = run_job({address, "list.example", true, 10s, false});
    ASSERT_FALSE(done.outcome);
    EXPECT_EQ(reason_of(done.outcome.error()), "unsubscribeTarget");
  }
}

TEST(OneClickJob, TransportFailuresAreFaults) {
  {
    SCOPED_TRACE("an untrusted certificate");
    ListServer server(200);
    auto done = run_job({"https://127.0.0.1:" + std::to_string(server.port()) + "/u", "list.example", false});
    ASSERT_FALSE(done.outcome);
    EXPECT_TRUE(std::holds_alternative<Fault::Certificate>(done.outcome.error().v)) << done.outcome.error().message();
  }
  {
    SCOPED_TRACE("a server that never answers");
    ListServer server(0);
    auto done = run_job({"https://127.0.0.1:" + std::to_string(server.port()) + "/u", "list.example", true, 300ms});
    ASSERT_FALSE(done.outcome);
    EXPECT_TRUE(std::holds_alternative<Fault::Offline>(done.outcome.error().v)) << done.outcome.error().message();
    EXPECT_EQ(server.accepted(), 1);
  }
}

}  // namespace unsubscribe_test
}  // namespace orvel_engine::worker
