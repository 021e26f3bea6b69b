#include "orvelctl/service/service_commands.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "orvel_server/local.hpp"
#include "orvel_server/registration.hpp"
#include "orvel_store/store.hpp"
#include "orvel_testing/temp_dir.hpp"
#include "orvelctl/entry.hpp"
#include "orvelctl/service/service_testing.hpp"

namespace service_commands_test {

namespace fs = std::filesystem;
using orvelctl::service_testing::HeldLock;
using orvelctl::service_testing::Reply;
using orvelctl::service_testing::Server;

struct Ran {
  bool ok;
  std::string out, error;
};

Ran run(const fs::path& profile, std::vector<std::string_view> words) {
  std::ostringstream out;
  auto r = orvelctl::service::run(profile, words, out);
  return {bool(r), out.str(), r ? std::string() : r.error()};
}

// A profile with a registered, answering service.
struct Running {
  orvel_testing::TempDir tmp;
  fs::path profile = tmp.path() / "p";
  Server server;
  HeldLock lock{profile};
  Running() { orvelctl::service_testing::register_service(profile, server.url()); }
};

TEST(ServiceCommands, Recogniser) {
  struct Case {
    std::vector<std::string_view> words;
    bool handled;
  };
  const std::vector<Case> cases = {
      {{"service", "status"}, true},       {{"service", "stop"}, true},
      {{"service", "hosts"}, true},        {{"service", "hosts", "add", "a.b"}, true},
      {{"service", "hosts", "remove", "a.b"}, true},
      {{"service", "hosts", "drop", "a.b"}, false},
      {{"service", "hosts", "add"}, false}, {{"service", "status", "x"}, false},
      {{"service", "tailnet-host"}, false}, {{"service"}, false},
      {{"pair"}, true},                    {{"pair", "--setup"}, true},
      {{"pair", "x"}, false},              {{"remote"}, true},
      {{"remote", "on"}, true},            {{"remote", "off"}, true},
      {{"remote", "maybe"}, false},        {{"remote", "on", "x"}, false},
      {{"password"}, true},                {{"password", "x", "y"}, true},
      {{"Service", "status"}, false},      {{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.empty() ? std::string("(none)") : std::string(c.words[0]) + " " +
                                                               (c.words.size() > 1 ? std::string(c.words[1]) : ""));
    EXPECT_EQ(orvelctl::service::handles(c.words), c.handled);
  }
}

TEST(ServiceCommands, StatusWithoutAnAnsweringService) {
  orvel_testing::TempDir tmp;
  const fs::path profile = tmp.path() / "p";
  fs::create_directories(profile);
  // No registration at all.
  EXPECT_EQ(run(profile, {"service", "status"}).out, "not running\n");
  // A registration whose process is gone.
  Server gone;
  gone.close();
  orvelctl::service_testing::register_service(profile, gone.url(), 2147483647);
  EXPECT_EQ(run(profile, {"service", "status"}).out, "not running\n");
  // This process is registered but the lock is free: no service.
  orvelctl::service_testing::register_service(profile, gone.url());
  EXPECT_EQ(run(profile, {"service", "status"}).out, "not running\n");
  // The lock is held, but nothing answers the port.
  HeldLock lock(profile);
  const Ran r = run(profile, {"service", "status"});
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.out, "not answering pid=" + std::to_string(::getpid()) + "\n");
  // Nor is such a service anyone's owner.
  EXPECT_EQ(orvelctl::service::owner(profile), std::nullopt);
  // A file readable by others is no registration.
  orvelctl::service_testing::register_service(profile, gone.url(), ::getpid(), 0644);
  EXPECT_EQ(run(profile, {"service", "status"}).out, "not running\n");
}

TEST(ServiceCommands, StatusOfARunningService) {
  Running s;
  s.server.on("GET /api/info", {200, R"({"version":"1.2 \"x\"\n\tb","protocol":3})"});
  s.server.on("GET /api/remote", {200, R"({"enabled":true,"state":"up","url":"https://r.example","reason":"ok"})"});
  Ran r = run(s.profile, {"service", "status"});
  ASSERT_TRUE(r.ok) << r.error;
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(r.out, "running pid=" + pid + " url=" + s.server.url() +
                       " version=\"1.2 \\\"x\\\"\\n\\tb\" protocol=3\n"
                       "remote=on state=up url=https://r.example reason=\"ok\"\n");
  EXPECT_EQ(orvelctl::service::owner(s.profile), std::optional<std::uint32_t>(::getpid()));
  // The request carries the registration's secret and closes the connection.
  const auto seen = s.server.seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_NE(seen[0].head.find("Authorization: Bearer " + std::string(orvelctl::service_testing::kSecret)),
            std::string::npos);
  EXPECT_NE(seen[0].head.find("Host: 127.0.0.1:" + std::to_string(s.server.port())), std::string::npos);
  EXPECT_NE(seen[0].head.find("Connection: close"), std::string::npos);
  EXPECT_EQ(seen[0].head.find("Content-Type"), std::string::npos);

  // Missing fields take their defaults; a failed remote request keeps the running line.
  s.server.on("GET /api/info", {200, "{}"});
  s.server.on("GET /api/remote", {500, R"({"message":"remote is broken"})"});
  r = run(s.profile, {"service", "status"});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "remote is broken");
  EXPECT_EQ(r.out, "running pid=" + pid + " url=" + s.server.url() + " version=\"none\" protocol=0\n");
}

TEST(ServiceCommands, CallFailures) {
  Running s;
  struct Case {
    std::string name;
    Reply reply;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"refusal with error", {403, R"({"error":"no","message":"m"})"}, "no"},
      {"refusal with reason", {400, R"({"reason":"why"})"}, "why"},
      {"refusal without text", {409, "not json"}, "Tovra's service refused (409)."},
      {"unreadable body", {200, "{"}, "Tovra's service gave an answer that couldn't be read."},
      {"chunked", {200, "", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
       "Tovra's service gave an answer that couldn't be read."},
      {"no blank line", {200, "", "HTTP/1.1 200 OK\r\n"}, "Tovra's service gave an answer that couldn't be read."},
      {"bad status", {200, "", "HTTP/1.1 abc OK\r\n\r\n{}"}, "Tovra's service gave an answer that couldn't be read."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.server.on("GET /api/remote", c.reply);
    const Ran r = run(s.profile, {"remote"});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.out, "");
  }
  // An empty 2xx body reads as null: every field takes its default.
  s.server.on("GET /api/remote", {204, ""});
  EXPECT_EQ(run(s.profile, {"remote"}).out, "remote=off state=none url=none\n");
}

TEST(ServiceCommands, Remote) {
  Running s;
  s.server.on("GET /api/remote", {200, "{}"});
  s.server.on("PUT /api/remote", {200, R"({"enabled":false,"state":"off","url":"u"})"});
  EXPECT_EQ(run(s.profile, {"remote"}).out, "remote=off state=none url=none\n");
  EXPECT_EQ(run(s.profile, {"remote", "off"}).out, "remote=off state=off url=u\n");
  EXPECT_EQ(run(s.profile, {"remote", "on"}).out, "remote=off state=off url=u\n");
  const auto seen = s.server.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].body, R"({"enabled":false})");
  EXPECT_EQ(seen[2].body, R"({"enabled":true})");
  EXPECT_NE(seen[2].head.find("Content-Type: application/json"), std::string::npos);
}

TEST(ServiceCommands, Hosts) {
  Running s;
  s.server.on("GET /api/hosts", {200, R"({"hosts":[]})"});
  EXPECT_EQ(run(s.profile, {"service", "hosts"}).out, "none\n");

  s.server.on("GET /api/hosts", {200, R"({"hosts":["a.example",7,"b.example"]})"});
  s.server.on("PUT /api/hosts", {200, R"({"hosts":["a.example","b.example","mail.example"]})"});
  EXPECT_EQ(run(s.profile, {"service", "hosts"}).out, "a.example\nb.example\n");
  // Trimmed and lowered before it is sent.
  EXPECT_EQ(run(s.profile, {"service", "hosts", "add", "  Mail.EXAMPLE "}).out,
            "a.example\nb.example\nmail.example\n");
  auto seen = s.server.seen();
  EXPECT_EQ(seen.back().method, "PUT");
  EXPECT_EQ(seen.back().body, R"({"hosts":["a.example","b.example","mail.example"]})");
  // Adding a listed name sends nothing.
  const auto before = s.server.seen().size();
  EXPECT_EQ(run(s.profile, {"service", "hosts", "add", "B.example"}).out, "a.example\nb.example\n");
  EXPECT_EQ(s.server.seen().size(), before + 1);
  // Removing an unlisted name still sends the list.
  run(s.profile, {"service", "hosts", "remove", "z.example"});
  seen = s.server.seen();
  EXPECT_EQ(seen.back().body, R"({"hosts":["a.example","b.example"]})");
  run(s.profile, {"service", "hosts", "remove", "a.example"});
  EXPECT_EQ(s.server.seen().back().body, R"({"hosts":["b.example"]})");
  // The service's refusal reaches the person in its own words; nothing is printed.
  s.server.on("PUT /api/hosts", {400, R"({"error":"that is not a host name"})"});
  const Ran r = run(s.profile, {"service", "hosts", "add", "x"});
  EXPECT_EQ(r.error, "that is not a host name");
  EXPECT_EQ(r.out, "");
}

TEST(ServiceCommands, Pair) {
  Running s;
  s.server.on("POST /api/pair",
              {200, R"({"path":"/pair/abc","urls":["https://h.example/pair/abc","http://10.0.0.2:49731//",5],"expires_in":300})"});
  EXPECT_EQ(run(s.profile, {"pair"}).out,
            "https://h.example/pair/abc\nhttp://10.0.0.2:49731/pair/abc\nworks once, for 300 s\n");
  EXPECT_EQ(s.server.seen().back().body, "{}");
  s.server.on("POST /api/pair", {200, R"({"urls":"x"})"});
  EXPECT_EQ(run(s.profile, {"pair"}).out, "works once, for 0 s\n");

  // The setup link only while no device is paired.
  s.server.on("GET /api/devices", {200, R"([{"id":"d"}])"});
  Ran r = run(s.profile, {"pair", "--setup"});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.out, "");
  s.server.on("GET /api/devices", {200, "[]"});
  s.server.on("POST /api/pair?setup=1", {200, R"({"path":"/pair/first"})"});
  EXPECT_EQ(run(s.profile, {"pair", "--setup"}).out, "/pair/first\n");
  s.server.on("POST /api/pair?setup=1", {200, R"({"path":1})"});
  EXPECT_EQ(run(s.profile, {"pair", "--setup"}).error, "Tovra's service gave an answer that couldn't be read.");
  s.server.on("GET /api/devices", {200, "{}"});
  EXPECT_EQ(run(s.profile, {"pair", "--setup"}).error, "Tovra's service gave an answer that couldn't be read.");
}

TEST(ServiceCommands, Password) {
  Running s;
  s.server.on("GET /api/password", {200, R"({"password":"p4ss"})"});
  s.server.on("POST /api/password", {200, R"({"password":"n3w"})"});
  const std::string usage =
      "password --show prints it; password --new makes a new one and signs every device out (with --show, "
      "prints that)";
  struct Case {
    std::vector<std::string_view> words;
    std::string out, error, method;
  };
  const std::vector<Case> cases = {
      {{"password"}, "", usage, ""},
      {{"password", "--shown"}, "", usage, ""},
      {{"password", "--show", "x"}, "", usage, ""},
      {{"password", "--show"}, "username=orvel password=p4ss\n", "", "GET"},
      {{"password", "--show", "--show"}, "username=orvel password=p4ss\n", "", "GET"},
      {{"password", "--new"}, "new password made; every device is signed out\n", "", "POST"},
      {{"password", "--new", "--show"}, "username=orvel password=n3w\n", "", "POST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.size() > 1 ? std::string(c.words[1]) : "(alone)");
    const auto before = s.server.seen().size();
    const Ran r = run(s.profile, c.words);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.error, c.error);
    const auto seen = s.server.seen();
    if (c.method.empty()) {
      EXPECT_EQ(seen.size(), before);
    } else {
      ASSERT_EQ(seen.size(), before + 1);
      EXPECT_EQ(seen.back().method, c.method);
    }
  }
}

TEST(ServiceCommands, Stop) {
  orvel_testing::TempDir tmp;
  const fs::path profile = tmp.path() / "p";
  fs::create_directories(profile);
  EXPECT_EQ(run(profile, {"service", "stop"}).out, "not running\n");
  {
    // A service that refuses.
    Server server;
    HeldLock lock(profile);
    orvelctl::service_testing::register_service(profile, server.url());
    server.on("POST /api/service/stop", {403, ""});
    EXPECT_EQ(run(profile, {"service", "stop"}).error, "the service refused to stop");
  }
  {
    // A service that stops when asked.
    Server server;
    HeldLock lock(profile);
    orvelctl::service_testing::register_service(profile, server.url());
    server.on("POST /api/service/stop", {200, "{}"});
    server.stop_on_request();
    const Ran r = run(profile, {"service", "stop"});
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.out, "stopped pid=" + std::to_string(::getpid()) + "\n");
  }
  {
    // A registration that is not loopback.
    HeldLock lock(profile);
    orvelctl::service_testing::register_service(profile, "http://localhost:1");
    EXPECT_EQ(run(profile, {"service", "stop"}).error, "the registration's URL is not loopback");
  }
}

TEST(ServiceCommands, LoopbackAddressRule) {
  namespace reg = orvel_server::registration;
  struct Case {
    std::string url;
    std::optional<std::uint16_t> port;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:49731", 49731}, {"http://127.0.0.1:00080", 80},  {"http://127.0.0.1:65535", 65535},
      {"http://127.0.0.1:", std::nullopt}, {"http://127.0.0.1:65536", std::nullopt},
      {"http://127.0.0.1:80/", std::nullopt}, {"http://127.0.0.1:+80", std::nullopt},
      {"http://localhost:80", std::nullopt}, {"https://127.0.0.1:80", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(reg::address(c.url), c.port);
  }
}

TEST(ServiceCommands, RoutedFromTheCommandLine) {
  Running s;
  s.server.on("PUT /api/remote", {200, R"({"enabled":false,"state":"off","url":"u"})"});
  s.server.on("POST /api/password", {200, R"({"password":"n3w"})"});
  const std::string p = s.profile.string();
  struct Case {
    std::vector<std::string_view> args;
    int code;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"--profile", p, "remote", "off", "--confirm"}, 0, "remote=off state=off url=u\n"},
      {{"--profile", p, "password", "--new", "--show", "--confirm"}, 0, "username=orvel password=n3w\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.args[2]));
    std::ostringstream out, err;
    EXPECT_EQ(orvelctl::main(c.args, out, err), c.code) << err.str();
    EXPECT_EQ(out.str(), c.out);
  }
}

TEST(ServiceCommands, AHeldProfileNamesTheServiceThatHoldsIt) {
  Running s;
  s.server.on("GET /api/info", {200, "{}"});
  // This test process is the writer.
  auto writer = orvel_store::Store::open_or_create(s.profile);
  ASSERT_TRUE(writer) << writer.error().message();
  const std::string p = s.profile.string();
  std::ostringstream out, err;
  std::vector<std::string_view> args = {"--profile", p, "compact"};
  EXPECT_EQ(orvelctl::main(args, out, err), 75);
  EXPECT_EQ(err.str(), "orvelctl: Tovra's service has this profile open (process " + std::to_string(::getpid()) +
                           "). Stop it with \"orvelctl --profile PATH service stop\" (and quit Tovra, which "
                           "starts it again), then run this again. Nothing was done.\n");
  // A service that does not answer is no one's owner: the general message.
  s.server.close();
  std::ostringstream out2, err2;
  EXPECT_EQ(orvelctl::main(args, out2, err2), 75);
  EXPECT_TRUE(err2.str().starts_with("orvelctl: Tovra (or another orvelctl) has this profile open.")) << err2.str();
}

}  // namespace service_commands_test
