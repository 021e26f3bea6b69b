#include "orvel_server/auth/file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "orvel_core/json/json.hpp"
#include "orvel_server/auth/auth.hpp"
#include "orvel_testing/temp_dir.hpp"

namespace auth_file_test {

namespace fs = std::filesystem;
namespace auth = orvel_server::auth;

constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kKept = "abcdefghijklmnopqrstuvwxyz012345";  // 32 letters of the generated form

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void put(const fs::path& p, std::string_view text, unsigned mode = 0600) {
  { std::ofstream(p, std::ios::binary | std::ios::trunc) << text; }
  ::chmod(p.c_str(), mode);
}

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(AuthFile, MadeWhenMissing) {
  orvel_testing::TempDir tmp;
  auto store = auth::Auth::open(tmp.path());
  ASSERT_TRUE(store) << store.error().message();
  const fs::path file = tmp.path() / "service-auth.json";
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"service-auth.json"});
  auto read = orvel_core::json::from_text<auth::AuthFile>(slurp(file));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->version, 2u);
  EXPECT_EQ(read->password.size(), 32u);
  EXPECT_EQ(read->password.find_first_not_of(kLetters), std::string::npos);
  EXPECT_EQ(read->salt.size(), 43u);
  EXPECT_EQ(read->salt.find_first_not_of(kLetters), std::string::npos);
  EXPECT_FALSE(read->remote);
  EXPECT_TRUE(read->allowed_hosts.empty());
  EXPECT_TRUE(read->devices.empty());
  EXPECT_EQ(slurp(file), "{\n  \"version\": 2,\n  \"password\": \"" + read->password + "\",\n  \"salt\": \"" +
                             read->salt + "\",\n  \"remote\": false,\n  \"allowed_hosts\": [],\n  \"devices\": []\n}");
  EXPECT_EQ((*store)->password(), read->password);
  EXPECT_EQ((*store)->generation(), 0u);
}

TEST(AuthFile, TheWrittenLayout) {
  auth::AuthFile f{2, "pw", "salt", true, {"a.example", "b.example"}, {}};
  f.devices.push_back({"0011223344556677", "Phone \"1\"", 1, 2, 3, auth::SessionKind::RemoteCookie, "ffee", "KEY",
                       true, true, "mark"});
  f.devices.push_back({"8899", "Bare", 4, 5, 6, auth::SessionKind::Token, {}, {}, false, false, {}});
  EXPECT_EQ(auth::render(f), R"({
  "version": 2,
  "password": "pw",
  "salt": "salt",
  "remote": true,
  "allowed_hosts": [
    "a.example",
    "b.example"
  ],
  "devices": [
    {
      "id": "0011223344556677",
      "name": "Phone \"1\"",
      "created_ms": 1,
      "seen_ms": 2,
      "expires_s": 3,
      "kind": "remote_cookie",
      "by": "ffee",
      "key": "KEY",
      "password": true,
      "by_key": true,
      "setup": "mark"
    },
    {
      "id": "8899",
      "name": "Bare",
      "created_ms": 4,
      "seen_ms": 5,
      "expires_s": 6,
      "kind": "token"
    }
  ]
})");
  auto back = orvel_core::json::from_text<auth::AuthFile>(auth::render(f));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, f);
  // The debug text shows neither the password nor the salt.
  const std::string debug = orvel_core::json::debug_text(f);
  EXPECT_EQ(debug.find("\"pw\""), std::string::npos);
  EXPECT_EQ(debug.find("\"salt\""), std::string::npos);
}

TEST(AuthFile, ModeIsTightenedBeforeReading) {
  orvel_testing::TempDir tmp;
  const fs::path file = tmp.path() / "service-auth.json";
  const std::string text = R"({"version":2,"password":"p","salt":"s","remote":false,"allowed_hosts":[],"devices":[]})";
  put(file, text, 0644);
  auto store = auth::Auth::open(tmp.path());
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(slurp(file), text);  // read, not rewritten
  EXPECT_EQ((*store)->password(), "p");
}

TEST(AuthFile, TheEarlierLayoutIsUpgraded) {
  struct Case {
    std::string name, text;
    bool kept;  // the password stays
    bool remote;
    std::vector<std::string> hosts;
  };
  const std::string kept(kKept);
  const std::vector<Case> cases = {
      {"a generated password", R"({"version":1,"password":")" + kept + R"(","remote":true,"allowed_hosts":["a.b"]})",
       true, true, {"a.b"}},
      {"a short password", R"({"version":1,"password":"abcdefghijklmnopqrst","remote":false})", false, false, {}},
      {"a plus sign", R"({"version":1,"password":"abcdefghijklmnopqrstuvwxyz01234+"})", false, false, {}},
      {"32 bytes not all letters", R"({"version":1,"password":")" + std::string(16, 'a') + "\u00e9\u00e9\u00e9\u00e9"
                                       "\u00e9\u00e9\u00e9\u00e9" + R"("})",
       false, false, {}},
      {"only the version", R"({"version":1})", false, false, {}},
      {"the array form", R"([1,")" + kept + R"(",true])", true, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orvel_testing::TempDir tmp;
    const fs::path file = tmp.path() / "service-auth.json";
    put(file, c.text);
    auto store = auth::Auth::open(tmp.path());
    ASSERT_TRUE(store) << store.error().message();
    auto read = orvel_core::json::from_text<auth::AuthFile>(slurp(file));
    ASSERT_TRUE(read) << slurp(file);
    EXPECT_EQ(read->version, 2u);
    EXPECT_EQ(read->password == kept, c.kept);
    EXPECT_EQ(read->password.size(), 32u);
    EXPECT_EQ(read->password.find_first_not_of(kLetters), std::string::npos);
    EXPECT_EQ(read->salt.size(), 43u);
    EXPECT_EQ(read->remote, c.remote);
    EXPECT_EQ(read->allowed_hosts, c.hosts);
    EXPECT_TRUE(read->devices.empty());
    EXPECT_EQ((*store)->password(), read->password);
    EXPECT_EQ(mode_of(file), 0600u);
  }
}

TEST(AuthFile, UnreadableFilesStopTheOpening) {
  const std::string device = R"({"id":"a","name":"n","created_ms":1,"seen_ms":1,"expires_s":1,"kind":"other"})";
  struct Case {
    std::string name, text, error;
  };
  const std::vector<Case> cases = {
      {"a later version", R"({"version":3,"password":"p"})", "service-auth.json is version 3, not 2"},
      {"version 0", R"({"version":0})", "service-auth.json is version 0, not 2"},
      {"not JSON", "password=x", "service-auth.json cannot be read (Syntax)"},
      {"text after the value", R"({"version":1} x)", "service-auth.json cannot be read (Syntax)"},
      {"cut short", R"({"version":2,"password":)", "service-auth.json cannot be read (Eof)"},
      {"empty", "", "service-auth.json cannot be read (Eof)"},
      {"not UTF-8", "{\"version\":1,\"password\":\"\xff\"}", "service-auth.json cannot be read (Syntax)"},
      {"no version", R"({"password":"p"})", "service-auth.json cannot be read (Data)"},
      {"no salt", R"({"version":2,"password":"p","remote":false,"allowed_hosts":[],"devices":[]})",
       "service-auth.json cannot be read (Data)"},
      {"a member twice",
       R"({"version":2,"password":"p","password":"q","salt":"s","remote":false,"allowed_hosts":[],"devices":[]})",
       "service-auth.json cannot be read (Data)"},
      {"an unknown session kind",
       R"({"version":2,"password":"p","salt":"s","remote":false,"allowed_hosts":[],"devices":[)" + device + "]}",
       "service-auth.json cannot be read (Data)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orvel_testing::TempDir tmp;
    put(tmp.path() / "service-auth.json", c.text);
    auto store = auth::Auth::open(tmp.path());
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().message(), c.error);
    EXPECT_EQ(slurp(tmp.path() / "service-auth.json"), c.text);  // left as it was
  }
}

TEST(AuthFile, WhatTheReaderAcceptsAndTheWriterDrops) {
  orvel_testing::TempDir tmp;
  const fs::path file = tmp.path() / "service-auth.json";
  // An extra member, a device in the array form, a kind as a one-member
  // object, a null setup, and a record without its optional members.
  put(file, R"({"version":2,"password":"p","salt":"s","remote":false,"allowed_hosts":[],"later":{"x":1},
    "devices":[["a","A",1,2,99999999999,{"token":null}],
               {"id":"b","name":"B","created_ms":1,"seen_ms":2,"expires_s":99999999999,"kind":"loopback_cookie",
                "setup":null,"password":false,"by_key":false}]})");
  auto store = auth::Auth::open(tmp.path());
  ASSERT_TRUE(store) << store.error().message();
  const auto devices = (*store)->devices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].kind, auth::SessionKind::Token);
  EXPECT_FALSE(devices[0].by || devices[0].key || devices[0].setup || devices[0].password || devices[0].by_key);
  EXPECT_EQ(devices[1].kind, auth::SessionKind::LoopbackCookie);
  ASSERT_TRUE((*store)->set_remote(true));
  const std::string written = slurp(file);
  EXPECT_EQ(written.find("later"), std::string::npos);
  EXPECT_EQ(written.find("setup"), std::string::npos);
  EXPECT_EQ(written.find("by_key"), std::string::npos);
  EXPECT_EQ(written.find("\"password\": false"), std::string::npos);
  EXPECT_NE(written.find("\"kind\": \"token\""), std::string::npos);
}

TEST(AuthFile, AFailedWriteLeavesTheOldFileAndNoTemporaryFile) {
  orvel_testing::TempDir tmp;
  const fs::path file = tmp.path() / "service-auth.json";
  // A folder in the file's place: the move over it fails.
  fs::create_directories(file / "inside");
  auth::AuthFile f{2, "p", "s", false, {}, {}};
  EXPECT_FALSE(auth::save(file, f));
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"service-auth.json"});
  EXPECT_TRUE(fs::is_directory(file / "inside"));
  fs::remove_all(file);
  put(file, "old");
  // A folder that is gone: nothing can be made beside the target.
  EXPECT_FALSE(auth::save(tmp.path() / "missing" / "service-auth.json", f));
  EXPECT_EQ(slurp(file), "old");
}

TEST(AuthFile, GeneratedForms) {
  for (int i = 0; i < 20; ++i) {
    auto p = auth::new_password();
    ASSERT_TRUE(p);
    EXPECT_TRUE(auth::generated_form(*p)) << *p;
    auto s = auth::make_salt();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->size(), 43u);
  }
  EXPECT_TRUE(auth::generated_form(kKept));
  EXPECT_FALSE(auth::generated_form(kKept.substr(1)));
  EXPECT_FALSE(auth::generated_form(std::string(kKept.substr(1)) + "="));
}

TEST(AuthFile, HexDigits) {
  EXPECT_EQ(auth::hex(std::string("\x00\x0f\xab\xff", 4)), "000fabff");
  EXPECT_EQ(auth::hex(""), "");
}

}  // namespace auth_file_test
