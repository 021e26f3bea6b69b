// The upload routes over a table of the test's own: a file goes in, comes
// out once with safe headers, and large bodies wait for no permit.

#include "orvel_server/http/files.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "orvel_core/json/json.hpp"
#include "orvel_server/auth/auth.hpp"
#include "orvel_server/http/large.hpp"
#include "orvel_server/http/query.hpp"
#include "orvel_server/http/served_testing.hpp"
#include "orvel_server/hub/files.hpp"

namespace orvel_server::http {
namespace {

using testing::run;
using testing::ServedRig;
using namespace std::chrono_literals;

struct FilesRig : ServedRig {
  std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::now();
  std::shared_ptr<hub::Files> files = std::make_shared<hub::Files>([this] { return clock; });

  Answer post(Request r) const {
    auto served_state = served;
    auto table = files;
    return run(files_post_to(served_state, std::move(r), table));
  }
  Answer get(Request r, std::string id) const {
    auto served_state = served;
    auto table = files;
    return run(files_get_from(served_state, std::move(r), std::move(id), table));
  }
  // The id of an upload that must succeed.
  std::string upload(std::string target, std::string bytes) const {
    Answer a = post(local("POST", std::move(target), {}, std::move(bytes)));
    EXPECT_EQ(a.status, 200u);
    auto id = orvel_core::json::from_text<FileId>(a.body);
    EXPECT_TRUE(id);
    return id ? id->id : std::string();
  }
};

std::vector<std::string> header_names(const Headers& h) {
  std::vector<std::string> out;
  for (const auto& f : h.fields()) out.push_back(f.name);
  return out;
}

TEST(FilesRoutes, AnUploadIsFetchedOnceWithSafeHeaders) {
  FilesRig r;
  const std::string id = r.upload("/api/files?name=notes.txt&mime=text%2Fplain", "hello");
  ASSERT_EQ(id.size(), 32u);

  Answer got = r.get(r.local("GET", "/api/files/" + id), id);
  EXPECT_EQ(got.status, 200u);
  EXPECT_EQ(got.body, "hello");
  EXPECT_EQ(header_names(got.headers), (std::vector<std::string>{"Content-Type", "Content-Disposition",
                                                          "X-Content-Type-Options", "Content-Security-Policy"}));
  EXPECT_EQ(got.headers.get("Content-Type"), "text/plain");
  EXPECT_EQ(got.headers.get("Content-Disposition"), "attachment; filename=\"notes.txt\"; filename*=UTF-8''notes.txt");
  EXPECT_EQ(got.headers.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(got.headers.get("Content-Security-Policy"), "default-src 'none'; sandbox");

  EXPECT_EQ(r.get(r.local("GET", "/api/files/" + id), id).status, 404u);
}

TEST(FilesRoutes, NamesAndTypesAsTheyAreServed) {
  struct Case {
    const char* query;
    const char* type;
    const char* disposition;
  };
  const Case cases[] = {
      {"name=&mime=", "application/octet-stream", "attachment; filename=\"file\"; filename*=UTF-8''file"},
      {"name=a.png&mime=IMAGE/PNG", "image/png", "attachment; filename=\"a.png\"; filename*=UTF-8''a.png"},
      {"name=a.html&mime=text/html", "application/octet-stream",
       "attachment; filename=\"a.html\"; filename*=UTF-8''a.html"},
      {"name=R%C3%A9sum%C3%A9+%22final%22.pdf&mime=application/pdf", "application/pdf",
       "attachment; filename=\"R_sum_ _final_.pdf\"; filename*=UTF-8''R%C3%A9sum%C3%A9%20%22final%22.pdf"},
      {"name=first&name=last&mime=text/plain", "text/plain", "attachment; filename=\"last\"; filename*=UTF-8''last"},
  };
  FilesRig r;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const std::string id = r.upload(std::string("/api/files?") + c.query, "x");
    Answer got = r.get(r.local("GET", "/api/files/" + id), id);
    EXPECT_EQ(got.status, 200u);
    EXPECT_EQ(got.headers.get("Content-Type"), c.type);
    EXPECT_EQ(got.headers.get("Content-Disposition"), c.disposition);
  }
}

TEST(FilesRoutes, RefusalsOfAnUpload) {
  FilesRig r;
  struct Case {
    const char* name;
    Request request;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {"no mime", r.local("POST", "/api/files?name=a.txt", {}, "x"), 400, ""},
      {"no name", r.local("POST", "/api/files?mime=text/plain", {}, "x"), 400, ""},
      {"a broken escape", r.local("POST", "/api/files?name=a%2&mime=text/plain", {}, "x"), 400, ""},
      {"not UTF-8", r.local("POST", "/api/files?name=%FF&mime=text/plain", {}, "x"), 400, ""},
      {"nobody", r.request("POST", "/api/files?name=a.txt&mime=text/plain", {}, "x"), 401,
       R"({"error":"unauthorized"})"},
      {"a wrong password", r.request("POST", "/api/files?name=a.txt&mime=text/plain",
                                     {{"Authorization", "Basic b3J2ZWw6d3Jvbmc="}}, "x"),
       401, R"({"error":"unauthorized"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = r.post(c.request);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
  }
}

TEST(FilesRoutes, SixtyFourMebibytesAreTakenOneByteMoreIsNot) {
  FilesRig r;
  const std::string id = r.upload("/api/files?name=big&mime=", std::string(kUploadLimit, 'a'));
  Answer got = r.get(r.local("GET", "/api/files/" + id), id);
  EXPECT_EQ(got.status, 200u);
  EXPECT_EQ(got.body.size(), kUploadLimit);
  got = {};
  Answer over = r.post(r.local("POST", "/api/files?name=big&mime=", {}, std::string(kUploadLimit + 1, 'a')));
  EXPECT_EQ(over.status, 413u);
}

TEST(FilesRoutes, LargeBodiesNeedAPermitAndNoneIsWaitedFor) {
  FilesRig r;
  std::vector<Permits::Permit> held;
  while (auto p = LARGE.try_take()) held.push_back(std::move(*p));
  ASSERT_EQ(held.size(), static_cast<std::size_t>(kLargePermits));

  auto sized = [&](std::optional<std::uint64_t> length) {
    Request q = r.local("POST", "/api/files?name=a&mime=", {}, "x");
    if (length)
      q.headers.set("Content-Length", std::to_string(*length));
    else
      q.headers.erase("Content-Length");
    return q;
  };
  EXPECT_EQ(r.post(sized(kSmallBody)).status, 200u);
  EXPECT_EQ(r.post(sized(kSmallBody + 1)).status, 503u);
  EXPECT_EQ(r.post(sized(std::nullopt)).status, 503u);

  held.pop_back();
  EXPECT_EQ(r.post(sized(kSmallBody + 1)).status, 200u);
  EXPECT_EQ(r.post(sized(std::nullopt)).status, 200u);
  EXPECT_EQ(LARGE.free(), 1);  // each upload gave its permit back
  held.clear();
  EXPECT_EQ(LARGE.free(), kLargePermits);
}

TEST(FilesRoutes, AHeadUsesNothingUpAndOtherFetchesFindNothing) {
  FilesRig r;
  const std::string id = r.upload("/api/files?name=a&mime=", "bytes");
  Answer head = r.get(r.local("HEAD", "/api/files/" + id), id);
  EXPECT_EQ(head.status, 405u);
  EXPECT_EQ(head.headers.get("Allow"), "GET");
  EXPECT_TRUE(head.body.empty());

  Answer nobody = r.get(r.request("GET", "/api/files/" + id), id);
  EXPECT_EQ(nobody.status, 401u);
  Answer page = r.get(r.request("GET", "/api/files/" + id, {{"Accept", "text/html"}}), id);
  EXPECT_EQ(page.status, 303u);
  EXPECT_EQ(page.headers.get("Location"), "/login");

  // Any admitted caller may fetch.
  Answer got = r.get(r.request("GET", "/api/files/" + id, {{"Authorization", r.password_header()}}), id);
  EXPECT_EQ(got.status, 200u);
  EXPECT_EQ(got.body, "bytes");

  const std::string late = r.upload("/api/files?name=a&mime=", "bytes");
  r.clock += 301s;
  EXPECT_EQ(r.get(r.local("GET", "/api/files/" + late), late).status, 404u);
  EXPECT_EQ(r.get(r.local("GET", "/api/files/unknown"), "unknown").status, 404u);
}

// A body whose first read signs its device out, as a sign-out elsewhere
// would while the upload comes in.
class SignsOut : public Body::Source {
 public:
  SignsOut(std::shared_ptr<auth::Auth> auth, std::string id) : auth_(std::move(auth)), id_(std::move(id)) {}
  boost::asio::awaitable<Body::Chunk> next(std::chrono::steady_clock::duration) override {
    if (done_) co_return Body::Chunk{Body::Chunk::Kind::End, {}};
    done_ = true;
    auth_->revoke(id_);
    co_return Body::Chunk{Body::Chunk::Kind::Data, "bytes"};
  }

 private:
  std::shared_ptr<auth::Auth> auth_;
  std::string id_;
  bool done_ = false;
};

TEST(FilesRoutes, ASignOutDuringTheUploadEndsItUnauthorized) {
  FilesRig r;
  const auto session = r.session(auth::SessionKind::Token);
  ASSERT_FALSE(session.token.empty());
  Request q = r.request("POST", "/api/files?name=a&mime=", {{"Authorization", "Bearer " + session.token}}, "x");
  Answer before = r.post(q);
  EXPECT_EQ(before.status, 200u);

  Request during = r.request("POST", "/api/files?name=a&mime=", {{"Authorization", "Bearer " + session.token}});
  during.headers.set("Content-Length", "5");
  during.body = Body(std::make_shared<SignsOut>(r.served->auth, session.device.id));
  Answer a = r.post(std::move(during));
  EXPECT_EQ(a.status, 401u);
  EXPECT_EQ(a.body, R"({"error":"unauthorized"})");
}

TEST(FilesRoutes, WithoutAHubNothingIsStoredOrFound) {
  ServedRig r;
  auto served_state = r.served;
  Request post = r.local("POST", "/api/files?name=a&mime=", {}, "x");
  EXPECT_EQ(run(files_post(served_state, std::move(post))).status, 503u);
  Request get = r.local("GET", "/api/files/0123");
  std::string id = "0123";
  EXPECT_EQ(run(files_get(served_state, std::move(get), id)).status, 404u);
}

TEST(QueryReader, FormPairsOfTheTarget) {
  struct Case {
    const char* target;
    std::optional<Query> want;
  };
  const Case cases[] = {
      {"/api/image", Query{}},
      {"/api/image?", Query{}},
      {"/api/image?url=https%3A%2F%2Fa.example%2Fb+c&&x", Query{{"url", "https://a.example/b c"}, {"x", ""}}},
      {"/p?a=1&a=2&b=%e2%82%ac", Query{{"a", "2"}, {"b", "\xe2\x82\xac"}}},
      {"/p?a=%", std::nullopt},
      {"/p?a=%4", std::nullopt},
      {"/p?a=%zz", std::nullopt},
      {"/p?%c3=1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(query(c.target), c.want);
  }
  EXPECT_EQ(query_text("/api/pair?setup=1"), "setup=1");
  EXPECT_EQ(query_text("/api/pair"), "");
}

}  // namespace
}  // namespace orvel_server::http
