#include "orvel_server/mesh/tailnet.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "orvel_testing/temp_dir.hpp"

namespace orvel_server::mesh::reach {
namespace {

namespace fs = std::filesystem;

std::string program(const orvel_testing::TempDir& dir, std::string_view name, std::string_view script) {
  const fs::path path = dir / name;
  std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
  ::chmod(path.c_str(), 0700);
  return path.string();
}

std::vector<std::string> texts(const std::vector<boost::asio::ip::address_v4>& addresses) {
  std::vector<std::string> out;
  for (const auto& a : addresses) out.push_back(a.to_string());
  return out;
}

std::string peer(std::string_view user, std::string_view ip, std::string_view extra = "") {
  return std::string(R"({"UserID":)") + std::string(user) + R"(,"Online":true,"TailscaleIPs":[")" +
         std::string(ip) + R"(","fd7a::1"])" + std::string(extra) + "}";
}

TEST(Tailnet, ReadsTheStatusOfTheTool) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::pair<V, V>> facts;  // own, peers
  };
  const std::string self = R"("Self":{"UserID":7,"TailscaleIPs":["100.64.0.1","fd7a::9"]})";
  const std::string peers = R"("Peer":{"a":)" + peer("7", "100.64.0.2") + R"(,"b":)" +
                            peer("7", "100.64.0.3", R"(,"Tags":["tag:x"])") + R"(,"c":)" + peer("8", "100.64.0.4") +
                            R"(,"d":)" + peer("7", "100.64.0.5", R"(,"ShareeNode":true)") + R"(,"e":)" +
                            R"({"UserID":7,"Online":false,"TailscaleIPs":["100.64.0.6"]})" + R"(,"f":)" +
                            peer("7", "100.64.0.7", R"(,"Tags":[])") + R"(,"g":)" +
                            peer("7", "100.64.0.8", R"(,"ShareeNode":false,"Tags":null)") + "}";
  const Case cases[] = {
      {"running", "{\"BackendState\":\"Running\"," + self + "," + peers + "}",
       std::pair{V{"100.64.0.1"}, V{"100.64.0.2", "100.64.0.7", "100.64.0.8"}}},
      {"stopped", "{\"BackendState\":\"Stopped\"," + self + "," + peers + "}", std::nullopt},
      {"no state", "{" + self + "}", std::nullopt},
      {"user as text", R"({"BackendState":"Running","Self":{"UserID":"7"}})", std::nullopt},
      {"no user", R"({"BackendState":"Running","Self":{"TailscaleIPs":["100.64.0.1"]}})", std::nullopt},
      {"no peers", "{\"BackendState\":\"Running\"," + self + "}", std::pair{V{"100.64.0.1"}, V{}}},
      {"tagged self",
       R"({"BackendState":"Running","Self":{"UserID":7,"Tags":["tag:s"],"TailscaleIPs":["100.64.0.1"]},)" + peers + "}",
       std::pair{V{"100.64.0.1"}, V{}}},
      {"user zero", R"({"BackendState":"Running","Self":{"UserID":0,"TailscaleIPs":[]},"Peer":{"a":)" +
                        peer("0", "100.64.0.2") + "}}",
       std::pair{V{}, V{}}},
      {"four own at most",
       R"({"BackendState":"Running","Self":{"UserID":7,"TailscaleIPs":["1.0.0.1","x","1.0.0.2","1.0.0.3","fd7a::1","1.0.0.4","1.0.0.5"]}})",
       std::pair{V{"1.0.0.1", "1.0.0.2", "1.0.0.3", "1.0.0.4"}, V{}}},
      {"not JSON", "BackendState: Running", std::nullopt},
      {"JSON of another shape", "[1,2]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto facts = read_tailnet(c.text);
    ASSERT_EQ(facts.has_value(), c.facts.has_value());
    if (!facts) continue;
    EXPECT_EQ(texts(facts->own), c.facts->first);
    EXPECT_EQ(texts(facts->peers), c.facts->second);
  }
}

TEST(Tailnet, KeepsAtMostSixtyFourPeerAddresses) {
  std::string text = R"({"BackendState":"Running","Self":{"UserID":7},"Peer":{)";
  for (int i = 0; i < 40; ++i) {
    if (i) text += ",";
    text += "\"p" + std::to_string(100 + i) + R"(":{"UserID":7,"Online":true,"TailscaleIPs":["100.64.1.)" +
            std::to_string(i) + R"(","100.64.2.)" + std::to_string(i) + R"("]})";
  }
  text += "}}";
  auto facts = read_tailnet(text);
  ASSERT_TRUE(facts);
  ASSERT_EQ(facts->peers.size(), kPeerAddresses);
  EXPECT_EQ(facts->peers.front().to_string(), "100.64.1.0");
  EXPECT_EQ(facts->peers.back().to_string(), "100.64.2.31");
}

TEST(Tailnet, RunsTheToolInTheRootWithItsMark) {
  orvel_testing::TempDir dir;
  const auto tool = program(dir, "tool", R"(echo "$TAILSCALE_BE_CLI $(pwd) $*"; echo noise >&2; cat)");
  EXPECT_EQ(say(tool, {"status", "--json"}), "1 / status --json\n");
  EXPECT_EQ(say((dir / "missing").string(), {}), std::nullopt);
}

TEST(Tailnet, GivesUpOnAToolThatTakesTooLong) {
  orvel_testing::TempDir dir;
  const auto tool = program(dir, "slow", "echo started; exec sleep 30");
  EXPECT_EQ(say(tool, {}), std::nullopt);
}

TEST(Tailnet, ReadsAtMostFourMebibytes) {
  orvel_testing::TempDir dir;
  const auto tool = program(dir, "loud", "yes x");
  auto said = say(tool, {});
  ASSERT_TRUE(said);
  EXPECT_EQ(said->size(), kSayLimit);
}

}  // namespace
}  // namespace orvel_server::mesh::reach
