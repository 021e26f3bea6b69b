// The agent server's address rule, its registration files, model lines and
// the back-off of the connection state.

#include "orvel_engine/worker/agents/morvane.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "orvel_store/testing.hpp"

namespace orvel_engine::worker::morvane {
namespace morvane_test {

TEST(Morvane, OnlyTrustedAddressesAreAllowed) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:4096", true},
      {"http://127.9.9.9", true},
      {"http://100.64.0.1", true},
      {"http://100.127.255.255", true},
      {"http://100.63.255.255", false},
      {"http://100.128.0.1", false},
      {"http://192.168.1.10", false},
      {"http://[::1]:4096", true},
      {"http://[::ffff:127.0.0.1]", false},
      {"http://LOCALHOST:4096", true},
      {"http://box.ts.net", true},
      {"http://ts.net", false},
      {"http://example.com", false},
      {"https://example.com", true},
      {"https://agent.example/base/", true},
      {"http://me@localhost", false},
      {"http://:pw@localhost", false},
      {"ftp://localhost", false},
      {"  http://localhost  ", true},
      {"localhost:4096", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(allowed(c.url), c.allowed);
  }
}

class Registrations : public ::testing::Test {
 protected:
  void write(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(dir());
    std::ofstream(dir() / name) << text;
  }
  std::filesystem::path dir() { return temp_.path() / "morvane"; }
  static std::string file(const std::string& url) {
    return R"({"url":")" + url + R"(","password":"pw","pid":7})";
  }
  orvel_store::testing::TempDir temp_;
};

TEST_F(Registrations, ServiceJsonComesFirstThenTheOthersByName) {
  write("service-b.json", file("http://127.0.0.1:3"));
  write("service-a.json", file("http://127.0.0.1:2"));
  write("service.json", file("http://127.0.0.1:1//"));
  write("my-service.json", file("http://127.0.0.1:8"));
  write("services.json.bak", file("http://127.0.0.1:9"));
  auto found = local_in(dir());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->url, "http://127.0.0.1:1");
  EXPECT_EQ(found->password.expose(), "pw");
  std::filesystem::remove(dir() / "service.json");
  EXPECT_EQ(local_in(dir())->url, "http://127.0.0.1:2");
  // An unusable file is passed over.
  write("service-a.json", R"({"url":"http://127.0.0.1:2"})");
  EXPECT_EQ(local_in(dir())->url, "http://127.0.0.1:3");
  write("service-b.json", file("http://192.168.1.5"));
  EXPECT_FALSE(local_in(dir()));
  EXPECT_FALSE(local_in(temp_.path() / "absent"));
}

TEST(Morvane, ModelLinesReadBack) {
  struct Case {
    const char* line;
    std::optional<MorvaneModel> model;
  };
  const std::vector<Case> cases = {
      {"morvane\tquick\tQuick", MorvaneModel{"morvane", "quick", "Quick"}},
      {"morvane\tquick", MorvaneModel{"morvane", "quick", "quick"}},
      {"p\tid\t", MorvaneModel{"p", "id", ""}},
      {"p\tid\tName\textra", MorvaneModel{"p", "id", "Name"}},
      {"no tab", std::nullopt},
      {"\tid\tName", std::nullopt},
      {"p\t\tName", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse_model(c.line), c.model);
  }
  const MorvaneModel m{"morvane", "a", "A"};
  EXPECT_EQ(parse_model(model_line(m)), m);
  EXPECT_EQ(read_models("p\ta\tA\r\nbad\n\tx\ty\nq\tb"),
            (std::vector<MorvaneModel>{{"p", "a", "A"}, {"q", "b", "b"}}));
}

TEST(Morvane, FailedTurnsWaitLongerUpToAMinute) {
  Open open;
  const auto now = Clock::now();
  std::vector<std::chrono::seconds> waited;
  for (int i = 0; i < 6; ++i) {
    waited.push_back(open.wait);
    open.back_off(now);
  }
  using std::chrono::seconds;
  EXPECT_EQ(waited, (std::vector<seconds>{seconds(4), seconds(8), seconds(16), seconds(32), seconds(60), seconds(60)}));
  EXPECT_EQ(open.due, now + seconds(60));
}

}  // namespace morvane_test
}  // namespace orvel_engine::worker::morvane
