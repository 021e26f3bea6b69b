// The proxy's fetch against a picture server of the tests' own on loopback,
// reached under public names through the client's resolver, and its refusals
// of links and addresses, which never get as far as a connection.

#include "orvel_server/image/proxy.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "orvel_server/image/pictures_testing.hpp"

namespace orvel_server::image {
namespace {

namespace asio = boost::asio;
namespace prefetch = orvel_engine::worker::image_prefetch;
using namespace std::chrono_literals;

std::optional<Picture> run_fetch(std::shared_ptr<Client> client, std::string link) {
  asio::io_context io;
  auto done = asio::co_spawn(io, fetch(std::move(client), std::move(link)), asio::use_future);
  io.run();
  return done.get();
}

TEST(ImagePictureType, ByTheFirstBytesAlone) {
  struct Case {
    std::string bytes;
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {std::string("\x89PNG\r\n\x1a\n", 8), "image/png"},
      {std::string("\x89PNG\r\n\x1a", 7), std::nullopt},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"GIF89a", "image/gif"},
      {"GIF87a..", "image/gif"},
      {"GIF88a", std::nullopt},
      {std::string("RIFF\0\0\0\0WEBP", 12), "image/webp"},
      {std::string("RIFF\0\0\0\0WEB", 11), std::nullopt},
      {std::string("\0\0\0\x1c" "ftypavif", 12), "image/avif"},
      {std::string("\0\0\0\x1c" "ftypavis", 12), "image/avif"},
      {std::string("\0\0\0\x1c" "ftypavix", 12), std::nullopt},
      {"BM", "image/bmp"},
      {std::string("\0\0\1\0", 4), "image/x-icon"},
      {"<svg xmlns=\"http://www.w3.org/2000/svg\"/>", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(picture_type(c.bytes), c.want);
  }
}

TEST(ImageFetchRefusals, LinksThatMayNotBeFetchedMakeNoConnection) {
  std::atomic<int> resolved{0};
  Options o;
  o.resolve = [&](std::string, std::uint16_t port) -> asio::awaitable<orvel_core::Result<prefetch::Endpoints, std::string>> {
    ++resolved;
    co_return prefetch::Endpoints{{asio::ip::make_address("127.0.0.1"), port}};
  };
  auto c = client(o);
  ASSERT_TRUE(c);
  for (const char* link : {"http://pictures.example.com/a.png", "https://user@pictures.example.com/a.png",
                           "https://93.184.216.34/a.png", "https://localhost/a.png", "https://printer.local/a.png",
                           "https://wiki.internal/a.png", "https://pictures.example.com:8443/a.png", ""}) {
    SCOPED_TRACE(link);
    EXPECT_FALSE(run_fetch(c, link));
  }
  EXPECT_EQ(resolved.load(), 0);
  EXPECT_FALSE(run_fetch(nullptr, "https://pictures.example.com/a.png"));
}

TEST(ImageFetchRefusals, ANameReachingAPrivateAddressIsRefusedWhole) {
  struct Case {
    std::vector<asio::ip::address> found;
    bool refused;
  };
  const Case cases[] = {
      {{asio::ip::make_address("10.0.0.5")}, true},
      {{asio::ip::make_address("127.0.0.1"), asio::ip::make_address("93.184.216.34")}, true},
      {{asio::ip::make_address("::ffff:192.168.1.1")}, true},
      {{}, true},
      {{asio::ip::make_address("93.184.216.34")}, false},
  };
  for (const auto& c : cases) {
    auto r = prefetch::public_only(c.found);
    EXPECT_EQ(!r.has_value(), c.refused);
    if (!r) {
      EXPECT_EQ(r.error(), "refused: the name resolves to a private or local address");
    }
  }
}

class ImageFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ca_.ok());
    server_.emplace(ca_);
    ASSERT_TRUE(server_->ok());
    Options o;
    o.whole = 2500ms;  // the slow body's test waits this long, not fifteen seconds
    o.resolve = [port = server_->port()](std::string, std::uint16_t)
        -> asio::awaitable<orvel_core::Result<prefetch::Endpoints, std::string>> {
      co_return prefetch::Endpoints{{asio::ip::make_address("127.0.0.1"), port}};
    };
    client_ = client(o);
    ASSERT_TRUE(client_);
  }
  static std::string at(std::string_view path) { return "https://pictures.example.com" + std::string(path); }

  orvel_testing::TestAuthority ca_;
  std::optional<PictureServer> server_;
  std::shared_ptr<Client> client_;
};

TEST_F(ImageFetch, APictureIsKnownByItsBytesNotByWhatTheServerCallsIt) {
  auto png = run_fetch(client_, at("/png-as-text"));
  ASSERT_TRUE(png);
  EXPECT_EQ(png->type, "image/png");
  EXPECT_TRUE(png->bytes.starts_with("\x89PNG"));
  auto webp = run_fetch(client_, at("/webp"));
  ASSERT_TRUE(webp);
  EXPECT_EQ(webp->type, "image/webp");
  EXPECT_FALSE(run_fetch(client_, at("/svg")));
  EXPECT_FALSE(run_fetch(client_, at("/riff11")));
  EXPECT_FALSE(run_fetch(client_, at("/missing")));
}

TEST_F(ImageFetch, FiveMebibytesAreTakenOneByteMoreIsNot) {
  auto exact = run_fetch(client_, at("/exact"));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->bytes.size(), kPictureBytes);
  EXPECT_FALSE(run_fetch(client_, at("/over")));
  EXPECT_FALSE(run_fetch(client_, at("/over-chunked")));
}

TEST_F(ImageFetch, TwoRedirectsAreFollowedNotAThirdNorOneToHttp) {
  auto two = run_fetch(client_, at("/hop/2?via=cdn.example.net"));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->type, "image/png");
  EXPECT_FALSE(run_fetch(client_, at("/hop/3")));
  EXPECT_FALSE(run_fetch(client_, at("/to-http")));
  // A redirect to a name that may not be fetched ends the fetch.
  EXPECT_FALSE(run_fetch(client_, at("/hop/1?via=localhost")));
}

TEST_F(ImageFetch, ABodyThatOutlastsTheWholeRequestsTimeIsRefused) {
  EXPECT_FALSE(run_fetch(client_, at("/slow")));
}

}  // namespace
}  // namespace orvel_server::image
