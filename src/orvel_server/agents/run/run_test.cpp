// Running targets: programs the test writes, and a loopback HTTP server of
// the test's own.

#include "orvel_server/agents/run/run.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include "orvel_core/json/json.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_testing/temp_dir.hpp"

namespace orvel_server::agents::run {
namespace {

namespace json = orvel_core::json;
namespace fs = std::filesystem;

class RunTargets : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = orvel_core::task::Runtime::build({});
    ASSERT_TRUE(built);
    rt = std::move(*built);
  }

  Outcome go(Target target, Limits limits = {}, std::string key = "hook|m1") {
    json::Value payload(json::Object{{"hook", json::Value("hook")}, {"n", json::Value(1)}});
    auto running = run(std::move(target), std::move(payload), "text", std::move(key), limits);
    return rt->block_on(std::move(running));
  }

  // A program of the test's own: a shell script with the given body.
  fs::path program(const std::string& name, const std::string& body) {
    const fs::path p = dir.path() / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
    return p;
  }

  Outcome script(const std::string& body, Limits limits = {}) {
    return go(Target{Target::Command{{program("p.sh", body).string()}}}, limits);
  }

  std::string read_back(const std::string& name) {
    std::ifstream in(dir.path() / name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::unique_ptr<orvel_core::task::Runtime> rt;
  orvel_testing::TempDir dir{"run-targets"};
};

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST_F(RunTargets, RefusedTargetRunsNothing) {
  const fs::path mark = dir.path() / "ran";
  EXPECT_EQ(go(Target{Target::Command{{"touch", mark.string()}}}),
            Outcome::failed("A command needs its program's full path first."));
  EXPECT_EQ(go(Target{Target::Url{"http://localhost:1/"}}),
            Outcome::failed("A URL must be http on this computer (127.0.0.1)."));
  EXPECT_FALSE(fs::exists(mark));
}

TEST_F(RunTargets, ProgramOutcomes) {
  const std::pair<std::string, Outcome> cases[] = {
      {"printf '\\n\\n   word  \\nmore\\nlines\\n'", Outcome::done("Ran: word")},
      {"printf '  \\t\\n \\n'", Outcome::done("Ran.")},
      {"exit 3", Outcome::failed("It exited with 3.")},
      {"printf '  two words  \\n' >&2; exit 3", Outcome::failed("It exited with 3. two words")},
      {"echo fine >&2; echo; exit 0", Outcome::done("Ran.")},
      {"printf 'a\\377b\\n'", Outcome::done("Ran: a\xEF\xBF\xBD" "b")},
      {"kill -9 $$", Outcome::failed("It was stopped.")},
      {"exec 0<&-; exit 0", Outcome::done("Ran.")},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(script(body), want) << body;
  EXPECT_EQ(script("printf '%0300d\\n' 0"), Outcome::done("Ran: " + std::string(200, '0')));
}

TEST_F(RunTargets, FloodedOutputIsDrainedAndCut) {
  EXPECT_EQ(script("echo first; head -c 1048576 /dev/zero | tr '\\0' a; exit 0"), Outcome::done("Ran: first"));
  EXPECT_EQ(script("head -c 1048576 /dev/zero | tr '\\0' e >&2; exit 1"),
            Outcome::failed("It exited with 1. " + std::string(200, 'e')));
}

TEST_F(RunTargets, ProgramThatReadsNothingStillRuns) {
  const fs::path p = program("quiet.sh", "exit 0");
  json::Value big(std::string(1 << 20, 'x'));
  Target target{Target::Command{{p.string()}}};
  std::string text, key = "k";
  auto running = run(std::move(target), std::move(big), std::move(text), std::move(key));
  EXPECT_EQ(rt->block_on(std::move(running)), Outcome::done("Ran."));
}

TEST_F(RunTargets, ProgramSeesKeyEnvironmentHomeAndPayload) {
  ::setenv("ORVEL_RUN_TEST_MARK", "kept", 1);
  const fs::path p = program("env.sh",
                             "printf '%s' \"$ORVEL_RUN_KEY\" > \"$0.key\"; printf '%s' \"$ORVEL_RUN_TEST_MARK\" > "
                             "\"$0.mark\"; pwd > \"$0.pwd\"; cat > \"$0.in\"; printf '%s|' \"$@\" > \"$0.args\"");
  EXPECT_EQ(go(Target{Target::Command{{p.string(), "a b", "$(touch x)", "*", "; rm -rf /"}}}, {}, "Hook A|m<1>"),
            Outcome::done("Ran."));
  EXPECT_EQ(read_back("env.sh.key"), "Hook A|m<1>");
  EXPECT_EQ(read_back("env.sh.mark"), "kept");
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(fs::canonical(read_back("env.sh.pwd").substr(0, read_back("env.sh.pwd").size() - 1)),
            fs::canonical(home));
  EXPECT_EQ(read_back("env.sh.in"), "{\"hook\":\"hook\",\"n\":1}\n");
  EXPECT_EQ(read_back("env.sh.args"), "a b|$(touch x)|*|; rm -rf /|");
  ::unsetenv("ORVEL_RUN_TEST_MARK");
}

TEST_F(RunTargets, StartFailures) {
  EXPECT_EQ(go(Target{Target::Command{{(dir.path() / "missing").string()}}}),
            Outcome::retry("It couldn't start: NotFound."));
  const fs::path plain = dir.path() / "plain.sh";
  std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
  ::chmod(plain.c_str(), 0644);
  EXPECT_EQ(go(Target{Target::Command{{plain.string()}}}), Outcome::retry("It couldn't start: PermissionDenied."));
  EXPECT_EQ(go(Target{Target::Command{{"/bin/echo", std::string("a\0b", 3)}}}),
            Outcome::retry("It couldn't start: InvalidInput."));
  EXPECT_EQ(start_error_name(ENOEXEC), "Uncategorized");
  EXPECT_EQ(start_error_name(ENOTDIR), "NotADirectory");
}

TEST_F(RunTargets, ProgramPastItsTimeIsKilled) {
  Limits limits;
  limits.command = std::chrono::milliseconds(500);
  EXPECT_EQ(script("echo $$ > \"$0.pid\"; echo early; exec sleep 120", limits),
            Outcome::failed("It didn't finish within a minute."));
  const pid_t pid = std::stoi(read_back("p.sh.pid"));
  EXPECT_TRUE(process_gone(pid));
}

TEST_F(RunTargets, ChildHoldingTheOutputDoesNotHoldTheRun) {
  Limits limits;
  limits.drain = std::chrono::milliseconds(200);
  EXPECT_EQ(script("sleep 30 & echo $! > \"$0.child\"; echo hi; exit 0", limits), Outcome::done("Ran: hi"));
  // The run ended while the child still held the output open.
  const pid_t child = std::stoi(read_back("p.sh.child"));
  EXPECT_FALSE(process_gone(child));
  ::kill(child, SIGKILL);
}

TEST_F(RunTargets, AbandonedRunKillsTheProgram) {
  const fs::path p = program("long.sh", "echo $$ > \"$0.pid\"; exec sleep 120");
  std::vector<std::string> parts{p.string()};
  std::string payload = "{}", key = "k";
  Limits limits;
  auto task = rt->spawn(command(std::move(parts), std::move(payload), std::move(key), limits));
  for (int i = 0; i < 500 && read_back("long.sh.pid").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const pid_t pid = std::stoi(read_back("long.sh.pid"));
  task.abort();
  (void)task.blocking_join();
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = process_gone(pid);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

// A loopback server that answers each request with a status, after a delay,
// and keeps the requests it read.
class Answering {
 public:
  Answering(int status, std::chrono::milliseconds delay = {}) : status_(status), delay_(delay) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Answering() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url(const std::string& path = "/hook?x=1") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<std::string> requests() {
    std::lock_guard held(m_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string got;
      char buf[4096];
      for (;;) {
        const auto head = got.find("\r\n\r\n");
        if (head != std::string::npos) {
          const auto cl = got.find("Content-Length: ");
          const std::size_t length = cl == std::string::npos ? 0 : std::stoul(got.substr(cl + 16));
          if (got.size() >= head + 4 + length) break;
        }
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard held(m_);
        requests_.push_back(got);
      }
      std::this_thread::sleep_for(delay_);
      const std::string answer = "HTTP/1.1 " + std::to_string(status_) +
                                 " X\r\nLocation: http://127.0.0.1:1/\r\nContent-Length: 2\r\n\r\nok";
      [[maybe_unused]] auto w = ::write(c, answer.data(), answer.size());
      ::close(c);
    }
  }

  int fd_ = -1;
  int status_;
  std::chrono::milliseconds delay_;
  unsigned short port_ = 0;
  std::thread thread_;
  std::mutex m_;
  std::vector<std::string> requests_;
};

std::string header_of(const std::string& request, const std::string& name) {
  const auto at = request.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "(none)";
  const auto start = at + 4 + name.size();
  return request.substr(start, request.find("\r\n", start) - start);
}

TEST_F(RunTargets, UrlStatuses) {
  const std::pair<int, Outcome> cases[] = {
      {204, Outcome::done("Answered 204.")},
      {200, Outcome::done("Answered 200.")},
      {302, Outcome::failed("It answered 302.")},
      {500, Outcome::failed("It answered 500.")},
  };
  for (const auto& [status, want] : cases) {
    Answering server(status);
    EXPECT_EQ(go(Target{Target::Url{server.url()}}), want) << status;
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST_F(RunTargets, UrlRequestCarriesTheRunAndThePayload) {
  Answering server(204);
  go(Target{Target::Url{server.url()}}, {}, "Hook|m1");
  go(Target{Target::Url{server.url()}}, {}, "Hook|m1");
  go(Target{Target::Url{server.url()}}, {}, "Hook|m2");
  const auto got = server.requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[0].starts_with("POST /hook?x=1 HTTP/1.1\r\n")) << got[0];
  EXPECT_EQ(header_of(got[0], "Idempotency-Key"), derived("Hook|m1", "url"));
  EXPECT_EQ(header_of(got[0], "X-Orvel-Run"), derived("Hook|m1", "url"));
  EXPECT_EQ(header_of(got[1], "Idempotency-Key"), derived("Hook|m1", "url"));
  EXPECT_EQ(header_of(got[2], "Idempotency-Key"), derived("Hook|m2", "url"));
  EXPECT_EQ(header_of(got[0], "Content-Type"), "application/json");
  EXPECT_EQ(header_of(got[0], "User-Agent"), "Orvel");
  EXPECT_TRUE(got[0].ends_with("\r\n\r\n{\"hook\":\"hook\",\"n\":1}")) << got[0];
}

TEST_F(RunTargets, UrlWithNothingListeningOrNoAnswerInTime) {
  unsigned short free_port;
  {
    Answering probe(204);
    const std::string u = probe.url("/");
    free_port = static_cast<unsigned short>(std::stoi(u.substr(u.rfind(':') + 1)));
  }
  const std::string nobody = "http://127.0.0.1:" + std::to_string(free_port) + "/x";
  EXPECT_EQ(go(Target{Target::Url{nobody}}), Outcome::retry("Nothing answered at " + nobody + "."));
  Answering slow(200, std::chrono::milliseconds(1500));
  Limits limits;
  limits.request = std::chrono::milliseconds(300);
  EXPECT_EQ(go(Target{Target::Url{slow.url()}}, limits), Outcome::failed("It didn't answer in time."));
}

}  // namespace
}  // namespace orvel_server::agents::run
