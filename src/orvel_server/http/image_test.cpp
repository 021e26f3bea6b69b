// The image route: who may use it, what it answers without a picture, and a
// picture fetched from the tests' own server under a public name.

#include "orvel_server/http/image.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string>
#include <vector>

#include "orvel_server/http/served_testing.hpp"
#include "orvel_server/image/pictures_testing.hpp"
#include "orvel_server/image/proxy.hpp"

namespace orvel_server::http {
namespace {

namespace prefetch = orvel_engine::worker::image_prefetch;
using testing::run;
using testing::ServedRig;

Answer ask_image(const ServedRig& r, Request q) {
  auto s = r.served;
  return run(image_get(s, std::move(q)));
}

TEST(ImageRoute, AnswersWithoutFetchingWhenItCannot) {
  ServedRig r;  // no image client
  struct Case {
    const char* name;
    Request request;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {"no client", r.local("GET", "/api/image?url=https%3A%2F%2Fpictures.example.com%2Fa.png"), 404, ""},
      {"no url", r.local("GET", "/api/image"), 404, ""},
      {"a broken query", r.local("GET", "/api/image?url=%E"), 400, ""},
      {"nobody", r.request("GET", "/api/image?url=x"), 401, R"({"error":"unauthorized"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = ask_image(r, c.request);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
  }
  Answer page = ask_image(r, r.request("GET", "/api/image?url=x", {{"Accept", "text/html"}}));
  EXPECT_EQ(page.status, 303u);
  EXPECT_EQ(page.headers.get("Location"), "/login");
}

TEST(ImageRoute, APictureComesBackFromTheServicesOwnOrigin) {
  orvel_testing::TestAuthority ca;
  ASSERT_TRUE(ca.ok());
  image::PictureServer server(ca);
  ASSERT_TRUE(server.ok());
  image::Options o;
  o.resolve = [port = server.port()](std::string, std::uint16_t)
      -> boost::asio::awaitable<orvel_core::Result<prefetch::Endpoints, std::string>> {
    co_return prefetch::Endpoints{{boost::asio::ip::make_address("127.0.0.1"), port}};
  };
  ServedRig r;
  r.served->image = image::client(o);
  ASSERT_TRUE(r.served->image);

  Answer a = ask_image(r, r.local("GET", "/api/image?url=https%3A%2F%2Fpictures.example.com%2Fpng-as-text"));
  EXPECT_EQ(a.status, 200u);
  EXPECT_TRUE(a.body.starts_with("\x89PNG"));
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& f : a.headers.fields()) headers.emplace_back(f.name, f.value);
  EXPECT_EQ(headers, (std::vector<std::pair<std::string, std::string>>{
                         {"Content-Type", "image/png"},
                         {"Cache-Control", "private, max-age=86400"},
                         {"Content-Disposition", "inline"},
                         {"Content-Security-Policy", "default-src 'none'; sandbox"}}));

  for (const char* refused : {"/api/image?url=https%3A%2F%2Fpictures.example.com%2Fsvg",
                              "/api/image?url=http%3A%2F%2Fpictures.example.com%2Fpng-as-text", "/api/image?url="}) {
    SCOPED_TRACE(refused);
    Answer no = ask_image(r, r.local("GET", refused));
    EXPECT_EQ(no.status, 404u);
    EXPECT_TRUE(no.body.empty());
    EXPECT_TRUE(no.headers.empty());
  }
}

}  // namespace
}  // namespace orvel_server::http
