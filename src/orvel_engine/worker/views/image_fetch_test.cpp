// Image downloads against a loopback HTTPS server signed by a test
// authority: what is fetched, which failures are worth trying again, the
// redirects followed and refused, the size limits; and the resolver that
// refuses names reaching private or local addresses.

#include "orvel_engine/worker/views/image_fetch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/field.hpp>
#include <algorithm>
#include <future>
#include <map>

#include "orvel_domain/web.hpp"
#include "orvel_engine/worker/views/image_server_testing.hpp"
#include "orvel_testing/servers.hpp"

namespace orvel_engine::worker::image_prefetch {
namespace image_fetch_test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using image_testing::ImageServer;
using image_testing::Response;

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "picture bytes";

bool png(std::string_view b) { return b.starts_with("\x89PNG"); }

orvel_core::Result<std::string, FetchFailure> fetch(std::shared_ptr<Client> client, std::string url,
                                                    std::set<std::string, std::less<>> pixels = {}) {
  asio::io_context io;
  auto done = asio::co_spawn(io, download_one(std::move(client), std::move(url), true, std::move(pixels), png),
                             asio::use_future);
  io.run();
  return done.get();
}

class ImageFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ca_.ok());
    ASSERT_TRUE(server_.ok());
    client_ = make_client(ClientOptions{.fixture = true, .test_ca = ca_.ca_pem()});
    ASSERT_TRUE(client_);
  }
  orvel_testing::TestAuthority ca_;
  ImageServer server_{ca_};
  std::shared_ptr<Client> client_;
};

TEST_F(ImageFetch, EachAnswerIsAPictureOrAFailureWorthTryingAgainOrNot) {
  const std::string big(kImageBytes + 1, 'x');
  server_.route("/ok.png", [] { return ImageServer::status(http::status::ok, kPng); });
  server_.route("/text", [] { return ImageServer::status(http::status::ok, "hello"); });
  server_.route("/empty", [] { return ImageServer::status(http::status::ok); });
  server_.route("/gone", [] { return ImageServer::status(http::status::gone); });
  server_.route("/busy", [] { return ImageServer::status(http::status::service_unavailable); });
  server_.route("/slow-down", [] { return ImageServer::status(http::status::too_many_requests); });
  server_.route("/timeout", [] { return ImageServer::status(http::status::request_timeout); });
  server_.route("/limit", [] { return ImageServer::status(http::status::ok, kPng + std::string(kImageBytes - kPng.size(), 'x')); });
  server_.route("/declared-big", [] {
    auto r = ImageServer::status(http::status::ok, kPng);
    r.content_length(kImageBytes + 1);
    return r;
  });
  server_.route("/chunked-big", [big] {
    auto r = ImageServer::status(http::status::ok, kPng + big);
    r.chunked(true);
    return r;
  });
  server_.route("/hop1", [this] { return ImageServer::redirect(server_.url("/hop2")); });
  server_.route("/hop2", [] { return ImageServer::redirect("hop3", http::status::moved_permanently); });
  server_.route("/hop3", [] { return ImageServer::redirect("  /ok.png  ", http::status::see_other); });
  server_.route("/loop1", [] { return ImageServer::redirect("/loop2"); });
  server_.route("/loop2", [] { return ImageServer::redirect("/loop3"); });
  server_.route("/loop3", [] { return ImageServer::redirect("/loop4"); });
  server_.route("/loop4", [] { return ImageServer::redirect("/ok.png"); });
  server_.route("/to-http", [] { return ImageServer::redirect("http://127.0.0.1/ok.png"); });
  server_.route("/to-elsewhere", [] { return ImageServer::redirect("https://img.example.com/ok.png"); });
  server_.route("/no-location", [] { return ImageServer::status(http::status::found); });
  server_.route("/bad-location", [] { return ImageServer::redirect("/ok\xc3\xa9.png"); });

  struct Case {
    const char* path;
    bool fetched;
    bool permanent;  // for a failure
  };
  for (const auto& c : std::vector<Case>{
           {"/ok.png", true, false},
           {"/limit", true, false},
           {"/text", false, true},
           {"/empty", false, true},
           {"/missing", false, true},
           {"/gone", false, true},
           {"/busy", false, false},
           {"/slow-down", false, false},
           {"/timeout", false, false},
           {"/declared-big", false, true},
           {"/chunked-big", false, true},
           {"/hop1", true, false},
           {"/loop1", false, true},
           {"/to-http", false, true},
           {"/to-elsewhere", false, true},
           {"/no-location", false, true},
           {"/bad-location", false, true},
       }) {
    SCOPED_TRACE(c.path);
    auto got = fetch(client_, server_.url(c.path));
    ASSERT_EQ(got.has_value(), c.fetched) << (got ? "" : got.error().why);
    if (c.fetched) {
      EXPECT_TRUE(got->starts_with(kPng));
    } else {
      EXPECT_EQ(got.error().permanent, c.permanent) << got.error().why;
    }
  }
  // Four requests at most: the fourth redirect is not followed.
  EXPECT_EQ(server_.asked("/loop4"), 1);
  EXPECT_EQ(server_.asked("/ok.png"), 2);  // itself and the end of /hop1
}

TEST_F(ImageFetch, TrackersAndAddressesNotAllowedAreNeverAsked) {
  server_.route("/pixel.gif", [] { return ImageServer::status(http::status::ok, kPng); });
  server_.route("/to-pixel", [this] { return ImageServer::redirect(server_.url("/pixel.gif")); });
  const std::set<std::string, std::less<>> pixels = {*orvel_domain::url_key(server_.url("/pixel.gif"))};
  for (const char* path : {"/pixel.gif", "/to-pixel"}) {
    SCOPED_TRACE(path);
    auto got = fetch(client_, server_.url(path), pixels);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().permanent);
  }
  EXPECT_EQ(server_.asked("/pixel.gif"), 0);
  // A test profile takes images from this machine only; a normal profile
  // never from it.
  auto elsewhere = fetch(client_, "https://img.example.com/a.png");
  ASSERT_FALSE(elsewhere);
  EXPECT_TRUE(elsewhere.error().permanent);
  asio::io_context io;
  auto normal = make_client(ClientOptions{});
  ASSERT_TRUE(normal);
  auto done = asio::co_spawn(io, download_one(normal, server_.url("/pixel.gif"), false, {}, png), asio::use_future);
  io.run();
  auto local = done.get();
  ASSERT_FALSE(local);
  EXPECT_TRUE(local.error().permanent);
  EXPECT_EQ(server_.asked("/pixel.gif"), 0);
}

TEST_F(ImageFetch, AServerTheAuthorityDidNotSignIsNotTrusted) {
  // A client trusting only another authority: the handshake fails, which
  // is worth trying again later.
  orvel_testing::TempDir other;
  const auto pem = other.path() / "other.pem";
  ASSERT_EQ(orvel_testing::run_program({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                        (other.path() / "k.pem").string(), "-out", pem.string(), "-subj",
                                        "/CN=Other test authority", "-days", "1"})
                .status,
            0);
  auto stranger = make_client(ClientOptions{.fixture = true, .test_ca = pem});
  ASSERT_TRUE(stranger);
  server_.route("/ok.png", [] { return ImageServer::status(http::status::ok, kPng); });
  auto got = fetch(stranger, server_.url("/ok.png"));
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().permanent);
  EXPECT_EQ(server_.asked("/ok.png"), 0);
  // Without a readable authority file a test profile has no client at all.
  EXPECT_FALSE(make_client(ClientOptions{.fixture = true}));
  EXPECT_FALSE(make_client(ClientOptions{.fixture = true, .test_ca = other.path() / "none.pem"}));
}

TEST(PublicOnly, EveryPrivateOrLocalRangeIsRefused) {
  struct Case {
    const char* address;
    bool refused;
  };
  for (const auto& c : std::vector<Case>{
           {"93.184.216.34", false},
           {"2606:2800:220:1:248:1893:25c8:1946", false},
           {"0.0.0.0", true},
           {"10.1.2.3", true},
           {"100.64.0.1", true},
           {"127.0.0.1", true},
           {"169.254.10.10", true},
           {"172.16.0.1", true},
           {"172.31.255.255", true},
           {"192.168.1.1", true},
           {"192.0.2.1", true},
           {"198.18.0.1", true},
           {"224.0.0.1", true},
           {"240.0.0.1", true},
           {"255.255.255.255", true},
           {"::", true},
           {"::1", true},
           {"fc00::1", true},
           {"fd12:3456::1", true},
           {"fe80::1", true},
           {"ff02::1", true},
           {"2001:db8::1", true},
           {"::ffff:10.0.0.1", true},
           {"::ffff:93.184.216.34", false},
           {"2002:0a00:0001::1", true},
           {"64:ff9b::5db8:d822", true},
       }) {
    SCOPED_TRACE(c.address);
    auto got = public_only({asio::ip::make_address(c.address)});
    ASSERT_EQ(!got, c.refused);
    if (!got) {
      EXPECT_EQ(got.error(), kPrivateName);
    }
  }
  // One private address among public ones refuses the name; so does none.
  auto mixed = public_only({asio::ip::make_address("93.184.216.34"), asio::ip::make_address("10.0.0.1")});
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error(), kPrivateName);
  EXPECT_FALSE(public_only({}));
}

TEST(PublicOnly, ANameOfThisMachineIsRefusedWhenResolved) {
  asio::io_context io;
  auto done = asio::co_spawn(io, resolve_public("localhost"), asio::use_future);
  io.run();
  auto got = done.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), kPrivateName);
}

}  // namespace image_fetch_test

}  // namespace orvel_engine::worker::image_prefetch
