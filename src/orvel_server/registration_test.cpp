#include "orvel_server/registration.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "orvel_core/json/json.hpp"
#include "orvel_server/registration_testing.hpp"
#include "orvel_testing/temp_dir.hpp"

namespace registration_test {

namespace fs = std::filesystem;
namespace reg = orvel_server::registration;
using orvel_server::registration_testing::HeldLock;
using orvel_server::registration_testing::register_service;
using orvel_server::registration_testing::Reply;
using orvel_server::registration_testing::Server;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void put(const fs::path& p, std::string_view text, unsigned mode = 0600) {
  { std::ofstream(p, std::ios::binary | std::ios::trunc) << text; }
  ::chmod(p.c_str(), mode);
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string record_text(std::string_view id, long pid, std::string_view extra = "") {
  return R"({"id":")" + std::string(id) + R"(","version":"1.0","protocol":1,"url":"http://127.0.0.1:1","pid":)" +
         std::to_string(pid) + R"(,"secret":"s")" + std::string(extra) + "}";
}

TEST(Registration, WrittenWholeCompactAndOwnerOnly) {
  orvel_testing::TempDir tmp;
  auto r = reg::register_(tmp.path(), "1.2.3", "http://127.0.0.1:49731");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->id.size(), 32u);
  EXPECT_EQ(r->id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(r->secret.size(), 43u);
  EXPECT_EQ(r->secret.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(r->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(r->protocol, 1u);

  const fs::path file = tmp.path() / "service.json";
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(slurp(file), R"({"id":")" + r->id + R"(","version":"1.2.3","protocol":1,"url":"http://127.0.0.1:49731","pid":)" +
                             std::to_string(::getpid()) + R"(,"secret":")" + r->secret + R"("})");
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"service.json"});
  auto back = reg::read_file(tmp.path());
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, *r);

  // A second run gets a fresh id and secret.
  auto again = reg::register_(tmp.path(), "1.2.3", "http://127.0.0.1:49731");
  ASSERT_TRUE(again);
  EXPECT_NE(again->id, r->id);
  EXPECT_NE(again->secret, r->secret);
}

TEST(Registration, AFailedWriteLeavesNoTemporaryFile) {
  orvel_testing::TempDir tmp;
  // A folder in the file's place: the rename over it fails.
  fs::create_directories(tmp.path() / "service.json" / "inside");
  auto r = reg::register_(tmp.path(), "1", "http://127.0.0.1:1");
  EXPECT_FALSE(r);
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"service.json"});
  EXPECT_TRUE(fs::is_directory(tmp.path() / "service.json" / "inside"));
}

TEST(Registration, TheDebugTextHidesTheSecret) {
  reg::Registration r{"ab", "1", 1, "http://127.0.0.1:1", 7, "very-secret-text"};
  const std::string text = orvel_core::json::debug_text(r);
  EXPECT_EQ(text.find("very-secret-text"), std::string::npos);
  EXPECT_NE(text.find("[secret]"), std::string::npos);
  EXPECT_NE(text.find("http://127.0.0.1:1"), std::string::npos);
}

TEST(Registration, WhatReadAccepts) {
  const long me = ::getpid();
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;  // writes the profile's files
    bool lock;                                  // service.lock held
    bool found;
  };
  auto file = [](std::string text, unsigned mode = 0600) {
    return [text, mode](const fs::path& p) { put(p / "service.json", text, mode); };
  };
  const std::vector<Case> cases = {
      {"a whole record", file(record_text("a", me)), true, true},
      {"an unknown key", file(record_text("a", me, R"(,"later":[1,{}])")), true, true},
      {"surrounding white space", file(" \n" + record_text("a", me) + "\n "), true, true},
      {"readable by others", file(record_text("a", me), 0644), true, false},
      {"group bits", file(record_text("a", me), 0620), true, false},
      {"a missing key", file(R"({"id":"a","version":"1","protocol":1,"url":"u","pid":1})"), true, false},
      {"a key given twice", file(R"({"id":"a","id":"b","version":"1","protocol":1,"url":"u","pid":1,"secret":"s"})"),
       true, false},
      {"text after the object", file(record_text("a", me) + "x"), true, false},
      {"torn", file(record_text("a", me).substr(0, 40)), true, false},
      {"foreign JSON", file(R"({"port":49731})"), true, false},
      {"not JSON", file("\xff\xfe"), true, false},
      {"pid 0", file(record_text("a", 0)), true, false},
      {"pid above the signed range", file(record_text("a", 2147483648L)), true, false},
      {"pid of a process that is gone", file(record_text("a", 2147483647L)), true, false},
      {"a folder", [](const fs::path& p) { fs::create_directories(p / "service.json"); }, true, false},
      {"the lock free",
       [&](const fs::path& p) {
         put(p / "service.json", record_text("a", me));
         put(p / "service.lock", "");
       },
       false, false},
      {"no file", [](const fs::path&) {}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orvel_testing::TempDir tmp;
    c.make(tmp.path());
    std::optional<HeldLock> lock;
    if (c.lock) lock.emplace(tmp.path());
    EXPECT_EQ(reg::read(tmp.path()).has_value(), c.found);
  }
  // No service.lock at all.
  orvel_testing::TempDir tmp;
  put(tmp.path() / "service.json", record_text("a", me));
  EXPECT_FALSE(reg::read(tmp.path()));
  EXPECT_EQ(reg::held(tmp.path()), reg::LockState::Free);
}

TEST(Registration, StillOurs) {
  orvel_testing::TempDir tmp;
  const fs::path file = tmp.path() / "service.json";
  put(file, record_text("mine", 1));
  EXPECT_TRUE(reg::still_ours(tmp.path(), "mine"));
  EXPECT_FALSE(reg::still_ours(tmp.path(), "min"));
  EXPECT_FALSE(reg::still_ours(tmp.path(), "other"));
  ::chmod(file.c_str(), 0644);
  EXPECT_FALSE(reg::still_ours(tmp.path(), "mine"));
  // A file that cannot be read: a passing fault keeps the service.
  fs::remove(file);
  fs::create_symlink("service.json", file);
  EXPECT_FALSE(reg::read_file(tmp.path()));
  EXPECT_TRUE(reg::still_ours(tmp.path(), "mine"));
  fs::remove(file);
  EXPECT_FALSE(reg::still_ours(tmp.path(), "mine"));
}

TEST(Registration, Removal) {
  orvel_testing::TempDir tmp;
  const fs::path file = tmp.path() / "service.json";
  EXPECT_TRUE(reg::remove_left(tmp.path()));
  EXPECT_TRUE(reg::remove_if_ours(tmp.path(), "mine"));
  put(file, record_text("theirs", 1));
  EXPECT_TRUE(reg::remove_if_ours(tmp.path(), "mine"));
  EXPECT_TRUE(fs::exists(file));
  put(file, record_text("mine", 1));
  EXPECT_TRUE(reg::remove_if_ours(tmp.path(), "mine"));
  EXPECT_FALSE(fs::exists(file));
  put(file, record_text("theirs", 1));
  EXPECT_TRUE(reg::remove_left(tmp.path()));
  EXPECT_FALSE(fs::exists(file));
  // An unreadable file is an error for the removal that must read it.
  fs::create_symlink("service.json", file);
  EXPECT_FALSE(reg::remove_if_ours(tmp.path(), "mine"));
}

TEST(Registration, Unanswered) {
  orvel_testing::TempDir tmp;
  const fs::path p = tmp.path();
  EXPECT_EQ(reg::unanswered(p), std::nullopt);
  register_service(p, "http://127.0.0.1:1");
  EXPECT_EQ(reg::unanswered(p), std::nullopt);  // the lock is free
  {
    HeldLock lock(p);
    EXPECT_EQ(reg::unanswered(p), (reg::Unanswered{static_cast<std::uint32_t>(::getpid()), false}));
  }
  fs::remove(p / "service.lock");
  fs::create_symlink("service.lock", p / "service.lock");  // cannot be opened
  EXPECT_EQ(reg::held(p), reg::LockState::Unknown);
  EXPECT_EQ(reg::unanswered(p), (reg::Unanswered{static_cast<std::uint32_t>(::getpid()), true}));
  register_service(p, "http://127.0.0.1:1", 2147483647L);
  EXPECT_EQ(reg::unanswered(p), std::nullopt);  // the process is gone
}

TEST(Registration, RawRequest) {
  Server server;
  struct Case {
    std::string name;
    Reply reply;
    reg::Sent sent;
  };
  const std::string big(70000, 'x');
  const std::vector<Case> cases = {
      {"answered", {403, R"({"error":"no"})"}, reg::Answered{403, R"({"error":"no"})"}},
      {"body as sent, length not heeded", {0, "", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nabc"},
       reg::Answered{200, "abc"}},
      {"no blank line", {0, "", "HTTP/1.1 200 OK\r\n"}, reg::NoAnswer{}},
      {"status not a number", {0, "", "HTTP/1.1 OK 200\r\n\r\n"}, reg::NoAnswer{}},
      {"status too large", {0, "", "HTTP/1.1 65536 X\r\n\r\n"}, reg::NoAnswer{}},
      {"head not UTF-8", {0, "", "HTTP/1.1 200 \xff\r\n\r\n"}, reg::NoAnswer{}},
      {"over 65536 bytes", {0, "", "HTTP/1.1 200 OK\r\n\r\n" + big}, reg::NoAnswer{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.on("POST /x", c.reply);
    EXPECT_EQ(reg::request(server.port(), "sec", "POST", "/x"), c.sent);
  }
  const auto seen = server.seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].head, "POST /x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                              "\r\nAuthorization: Bearer sec\r\nContent-Length: 0\r\nConnection: close");
  const std::uint16_t port = server.port();
  server.close();
  EXPECT_EQ(reg::request(port, "sec", "POST", "/x"), reg::Sent(reg::NotSent{}));
}

TEST(Registration, Stop) {
  using namespace std::chrono_literals;
  auto at = [](std::string url) { return reg::Registration{"id", "1", 1, std::move(url), 1, "sec"}; };
  orvel_testing::TempDir tmp;
  {
    // Nothing listens: stopped at once, though nothing was sent.
    Server gone;
    const std::string url = gone.url();
    gone.close();
    EXPECT_TRUE(reg::stop(tmp.path(), at(url)));
  }
  {
    Server server;
    server.on("POST /api/service/stop", {403, ""});
    auto r = reg::stop(tmp.path(), at(server.url()), {1h});  // would wait an hour
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the service refused to stop");
    EXPECT_EQ(r.error().code, std::errc::permission_denied);
  }
  {
    Server server;
    server.on("POST /api/service/stop", {200, "{}"});
    server.stop_on_request();
    EXPECT_TRUE(reg::stop(tmp.path(), at(server.url()), {1h}));
  }
  {
    // Asked, but it keeps listening.
    Server server;
    server.on("POST /api/service/stop", {200, "{}"});
    auto r = reg::stop(tmp.path(), at(server.url()), {50ms});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the service did not stop; it has been asked to and may stop if it resumes");
    EXPECT_EQ(r.error().code, std::errc::timed_out);
  }
  auto r = reg::stop(tmp.path(), at("http://localhost:1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the registration's URL is not loopback");
  EXPECT_EQ(r.error().code, std::errc::invalid_argument);
}

}  // namespace registration_test
