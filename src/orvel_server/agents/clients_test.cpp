// The agent client registry on a real profile folder: ids and names, visits,
// the pacing of writes, rights, eviction and the file's own form.

#include "orvel_server/agents/clients.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "orvel_testing/temp_dir.hpp"

namespace orvel_server::agents::clients {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// Clocks a test moves by hand.
Clients::Clock::time_point steady_at;
std::int64_t wall_at = 0;
Clients::Clock::time_point steady() { return steady_at; }
std::int64_t wall() { return wall_at; }

Clients opened(const fs::path& dir) {
  auto c = Clients::open(dir);
  c.set_clocks(&steady, &wall);
  return c;
}

TEST(ClientIds, IdsFromTexts) {
  struct Case {
    std::string text, id;
  };
  const Case cases[] = {
      {"Claude Code", "claude-code"},
      {"Zed!", "zed"},
      {"...", "unknown"},
      {"a_ b", "a-b"},
      {"", "unknown"},
      {"-lead", "lead"},
      {"trail--", "trail"},
      {"Caf\xc3\xa9 Bot", "caf-bot"},
      {std::string(60, 'x'), std::string(40, 'x')},
      {"claude-code", "claude-code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(id_of(c.text), c.id);
    EXPECT_EQ(id_of(id_of(c.text)), id_of(c.text));
  }
}

TEST(ClientIds, DisplayNames) {
  EXPECT_EQ(name_of("claude-code", "whatever"), "Claude Code");
  EXPECT_EQ(name_of("zed", "zed"), "Zed");
  EXPECT_EQ(name_of("my-agent", "  My\x01 Agent\t "), "My Agent");
  EXPECT_EQ(name_of("x", " \x02\x7f  \n"), "Unknown agent");
  EXPECT_EQ(name_of("x", std::string(50, 'n')), std::string(40, 'n'));
  // Characters, not bytes.
  std::string accents;
  for (int i = 0; i < 45; ++i) accents += "\xc3\xa9";
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += "\xc3\xa9";
  EXPECT_EQ(name_of("x", accents), forty);
}

TEST(ClientRegistry, VisitsRightsAndTheFile) {
  orvel_testing::TempDir dir;
  const fs::path file = dir.path() / "agent-clients.json";
  auto reg = opened(dir.path());
  wall_at = 100;
  const auto first = reg.seen("Claude Code");
  EXPECT_EQ(first, (Client{"claude-code", "Claude Code", false, false, 100, 100}));
  // A new client is written at once, owner-only.
  EXPECT_EQ(read_file(file),
            "{\n  \"clients\": [\n    {\n      \"id\": \"claude-code\",\n      \"name\": \"Claude Code\",\n"
            "      \"send\": false,\n      \"manage\": false,\n      \"first_ms\": 100,\n      \"seen_ms\": 100\n"
            "    }\n  ]\n}");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A known client's visit within a minute of the last write stays in memory.
  wall_at = 250;
  steady_at += std::chrono::seconds(59);
  EXPECT_EQ(reg.seen("claude-code").seen_ms, 250);
  EXPECT_NE(read_file(file).find("\"seen_ms\": 100"), std::string::npos);
  EXPECT_EQ(reg.list().front().seen_ms, 250);
  steady_at += std::chrono::seconds(1);
  wall_at = 260;
  (void)reg.seen("claude-code");
  EXPECT_NE(read_file(file).find("\"seen_ms\": 260"), std::string::npos);

  // Rights: send and manage for a known client; never a grant to unbound.
  auto granted = reg.set("claude-code", Tier::Manage, true);
  ASSERT_TRUE(granted);
  EXPECT_TRUE(granted->manage);
  EXPECT_TRUE(reg.allows("claude-code", Tier::Manage));
  EXPECT_FALSE(reg.allows("claude-code", Tier::Send));
  EXPECT_TRUE(reg.allows("nobody", Tier::Organize));
  EXPECT_FALSE(reg.allows("nobody", Tier::Send));
  EXPECT_FALSE(reg.set("nobody", Tier::Send, true));
  (void)reg.seen("unbound");
  EXPECT_FALSE(reg.set("unbound", Tier::Send, true));
  EXPECT_FALSE(reg.allows("unbound", Tier::Send));
  ASSERT_TRUE(reg.set("unbound", Tier::Send, false));
  // Setting the value it already has still rewrites the file.
  fs::remove(file);
  ASSERT_TRUE(reg.set("claude-code", Tier::Manage, true));
  EXPECT_TRUE(fs::exists(file));

  // A fresh registry reads what was written.
  auto again = Clients::open(dir.path());
  const auto listed = again.list();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_TRUE(again.allows("claude-code", Tier::Manage));

  EXPECT_TRUE(reg.forget("unbound"));
  EXPECT_FALSE(reg.forget("unbound"));
  EXPECT_EQ(Clients::open(dir.path()).list().size(), 1u);
}

TEST(ClientRegistry, ListOrderAndEviction) {
  orvel_testing::TempDir dir;
  auto reg = opened(dir.path());
  wall_at = 5;
  (void)reg.seen("a");
  wall_at = 9;
  (void)reg.seen("b");
  (void)reg.seen("c");
  auto listed = reg.list();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].id, "b");
  EXPECT_EQ(listed[1].id, "c");
  EXPECT_EQ(listed[2].id, "a");

  // At 32 clients the one seen longest ago goes; among equals the first stored.
  for (int i = 0; i < 29; ++i) {
    wall_at = 20 + i;
    (void)reg.seen("client " + std::to_string(i));
  }
  ASSERT_EQ(reg.list().size(), 32u);
  wall_at = 100;
  (void)reg.seen("newcomer");
  listed = reg.list();
  ASSERT_EQ(listed.size(), 32u);
  for (const auto& c : listed) EXPECT_NE(c.id, "a");
  (void)reg.seen("another");
  listed = reg.list();
  ASSERT_EQ(listed.size(), 32u);
  bool b = false, c = false;
  for (const auto& x : listed) {
    b = b || x.id == "b";
    c = c || x.id == "c";
  }
  EXPECT_FALSE(b);
  EXPECT_TRUE(c);
}

TEST(ClientRegistry, FilesThatOpenEmpty) {
  const std::string cases[] = {
      "",
      "not json",
      R"({"clients":[{"id":"x","name":"X","seen_ms":1}]})",
      R"({"other":[]})",
      R"({"clients":[],"clients":[]})",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    orvel_testing::TempDir dir;
    put(dir.path() / "agent-clients.json", text);
    EXPECT_TRUE(Clients::open(dir.path()).list().empty());
  }
  orvel_testing::TempDir dir;
  put(dir.path() / "agent-clients.json",
      R"({"clients":[{"id":"x","name":"X","first_ms":1,"seen_ms":2,"extra":true}]})");
  const auto listed = Clients::open(dir.path()).list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_FALSE(listed[0].send);
  EXPECT_FALSE(listed[0].manage);
}

TEST(ClientRegistry, WriteFailuresKeepTheChange) {
  orvel_testing::TempDir dir;
  auto reg = opened(dir.path());
  // A folder where the temporary file goes: every write fails.
  fs::create_directory(dir.path() / "agent-clients.json.tmp");
  (void)reg.seen("zed");
  ASSERT_TRUE(reg.set("zed", Tier::Send, true));
  EXPECT_TRUE(reg.allows("zed", Tier::Send));
  EXPECT_FALSE(fs::exists(dir.path() / "agent-clients.json"));
  fs::remove(dir.path() / "agent-clients.json.tmp");
  ASSERT_TRUE(reg.set("zed", Tier::Manage, false));
  EXPECT_NE(read_file(dir.path() / "agent-clients.json").find("\"send\": true"), std::string::npos);
}

}  // namespace
}  // namespace orvel_server::agents::clients
