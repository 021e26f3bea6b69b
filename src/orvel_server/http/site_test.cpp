#include "orvel_server/http/site.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "orvel_core/task/runtime.hpp"
#include "orvel_server/http/helpers.hpp"
#include "orvel_testing/temp_dir.hpp"

namespace orvel_server::http {
namespace {

TEST(SiteHandler, ClosedPathsMethodsAdmissionAndTheMissingFolder) {
  auto rt = orvel_core::task::Runtime::build({});
  ASSERT_TRUE(rt);
  orvel_testing::TempDir dir("orvel-site-handler");
  std::ofstream(dir / "index.html") << "<html>app</html>";
  const std::optional<web::Site> folder(web::Site(dir.path()));

  int asked = 0;
  bool refuse = false;
  const Admit admit = [&](const Request&) -> asio::awaitable<std::optional<Answer>> {
    ++asked;
    if (refuse) co_return error(401, "unauthorized");
    co_return std::nullopt;
  };
  struct Case {
    const char* method;
    const char* target;
    bool refused;
    bool with_folder;
    unsigned status;
    bool admitted;  // whether admission was asked
    const char* body_part;
  };
  const Case cases[] = {
      {"GET", "/api", false, true, 404, false, ""},
      {"GET", "/api/nothing", true, true, 404, false, ""},
      {"POST", "/auth/nothing", true, true, 404, false, ""},
      {"GET", "/apix", false, true, 200, true, "<html>app</html>"},
      {"GET", "/authors?x=1", false, true, 200, true, "<html>app</html>"},
      {"POST", "/anything", false, true, 405, false, ""},
      {"DELETE", "/", false, true, 405, false, ""},
      {"GET", "/", true, true, 401, true, "unauthorized"},
      {"HEAD", "/", false, true, 200, true, "<html>app</html>"},
      {"GET", "/anything.js", false, false, 200, true, "The web app isn't included in this copy of Tovra."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    asked = 0;
    refuse = c.refused;
    Request req;
    req.method = c.method;
    req.target = c.target;
    const std::optional<web::Site> none;
    const Answer a = rt.value()->block_on(site(c.with_folder ? folder : none, req, admit));
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(asked, c.admitted ? 1 : 0);
    EXPECT_NE(a.body.find(c.body_part), std::string::npos);
  }
}

}  // namespace
}  // namespace orvel_server::http
