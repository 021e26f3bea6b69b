// The classification of new mail by the agent server, through the engine:
// a profile with 64 new messages that may be classified (ORVEL_CLASSIFY_MESSAGES
// sets another count), the loopback stand-in of the agent server
// (tests/servers/morvane.py, its own process) answering every question after
// a fixed delay, and classification turns run one after another, as after
// new mail, until every message has its verdict. Each turn reads at most 8
// messages from the store, asks about them at most 4 at a time over the
// real HTTP client, keeps each verdict and files its conversation.
//
// Reported per message: the wall time, the stand-in's own time (the time
// during which it was answering at least one request, from its log of when
// it began and ended each answer), and what is left, the engine's overhead:
// building the questions, the HTTP exchange, reading the answers, keeping
// the verdicts, and the store's reads between turns.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "folder.hpp"
#include "harness.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_core/time.hpp"
#include "orvel_engine/worker/agents/agent_link.hpp"
#include "orvel_engine/worker/agents/morvane.hpp"
#include "orvel_engine/worker/agents/morvane_http.hpp"
#include "orvel_engine/worker/worker.hpp"
#include "orvel_store/store.hpp"

namespace {

namespace task = orvel_core::task;
namespace w = orvel_engine::worker;

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stand-in as its own process, serving from `dir`.
struct StandIn {
  explicit StandIn(const std::filesystem::path& dir) : dir_(dir) {
    const std::string script = std::string(ORVEL_SOURCE_DIR) + "/tests/servers/morvane.py";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      const int log = ::open((dir_ / "log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (log >= 0) {
        ::dup2(log, 1);
        ::dup2(log, 2);
        ::close(log);
      }
      ::setenv("MORVANE_PASSWORD", "Bench-Cl4ss1fy", 1);
      ::execl("/usr/bin/python3", "python3", script.c_str(), "serve", dir_.c_str(), nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 200 && !std::filesystem::exists(dir_ / "port"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~StandIn() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  bool ok() const { return std::filesystem::exists(dir_ / "port"); }
  void script(const std::string& json) const { std::ofstream(dir_ / "script.json") << json; }
  // Seconds during which it was answering at least one request, since the
  // last call, and how many answers it finished.
  std::pair<double, std::size_t> busy() {
    std::vector<std::pair<double, double>> spans;
    std::istringstream in(read_all(dir_ / "served"));
    for (double began = 0, ended = 0; in >> began >> ended;) spans.emplace_back(began, ended);
    std::vector<std::pair<double, double>> fresh(spans.begin() + static_cast<std::ptrdiff_t>(std::min(seen_, spans.size())),
                                                 spans.end());
    seen_ = spans.size();
    std::sort(fresh.begin(), fresh.end());
    double total = 0, from = 0, to = -1;
    for (const auto& [b, e] : fresh) {
      if (b > to) {
        if (to > from) total += to - from;
        from = b;
        to = e;
      } else {
        to = std::max(to, e);
      }
    }
    if (to > from) total += to - from;
    return {total, fresh.size()};
  }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::size_t seen_ = 0;
};

using bench::Harness;

// New mail: one message a conversation, from 16 senders, a short letter each.
bool fill(orvel_store::Store& store, int n, std::int64_t now_ms) {
  auto& c = store.connection();
  if (!c.batch("INSERT INTO accounts VALUES('acct','Mail','imap','Me','me@example.com',0,'folders',1);"
               "INSERT INTO collections VALUES('acct','acct:inbox','INBOX','inbox')"))
    return false;
  for (int i = 0; i < n; ++i) {
    const std::string id = "m" + std::to_string(i);
    const std::int64_t date = now_ms - 1000 * (n - i);
    const std::string sender = "sender" + std::to_string(i % 16);
    const std::string text = "Hello,\n\nA short note number " + std::to_string(i) +
                             " about the plans for next week; see https://example.org/plan?id=" + std::to_string(i) +
                             " for the details.\n\nThanks,\n" + sender + "\n";
    if (!c.execute("INSERT INTO conversations(a,id,title,last_ms,category,team) VALUES('acct',?1,?2,?3,'People',0)",
                   id, "Plans " + std::to_string(i), date) ||
        !c.execute("INSERT INTO entries(a,id,conversation,author,endpoint,date_ms,preview,unread,starred) "
                   "VALUES('acct',?1,?1,?2,?3,?4,'',1,0)",
                   id, sender, sender + "@example.org", date) ||
        !c.execute("INSERT INTO memberships VALUES('acct',?1,'acct:inbox')", id) ||
        !c.execute("INSERT INTO parts(a,entry,id,mime,size,downloadable,readable) "
                   "VALUES('acct',?1,'1','text/plain',0,0,?2)",
                   id, text) ||
        !c.execute("INSERT INTO arrival(a,entry,conversation,at_ms) VALUES('acct',?1,?1,?2)", id, date))
      return false;
  }
  return true;
}

void Classify(benchmark::State& state) {
  const int delay_ms = static_cast<int>(state.range(0));
  const char* count = std::getenv("ORVEL_CLASSIFY_MESSAGES");
  const int n = count ? std::atoi(count) : 64;
  bench::Folder folder;
  ::chmod(folder.path.c_str(), 0700);
  StandIn server(folder.path);
  if (!server.ok()) {
    state.SkipWithError(("no stand-in: " + read_all(folder.path / "log")).c_str());
    return;
  }
  server.script(R"({"answers":[{"type":"predicate","probability":0.8},)"
                R"({"type":"choice","choice":"person","confidence":0.9}],)"
                R"("behave":{"decisions":{"slow":)" + std::to_string(delay_ms / 1000.0) + "}}}");
  auto rt = task::Runtime::build({});
  if (!rt) {
    state.SkipWithError("no runtime");
    return;
  }
  Harness h(folder.path);
  if (!h.worker) {
    state.SkipWithError("no worker");
    return;
  }
  w::Worker& wk = *h.worker;
  const std::int64_t start_ms = orvel_core::time::now_ms();
  if (!fill(wk.store, n, start_ms)) {
    state.SkipWithError("no mail");
    return;
  }
  wk.settings.background = true;
  w::morvane::Open& open = wk.agents().link();
  open.registrations = folder.path / "morvane";
  w::morvane::install_http(open);
  w::morvane::Link link;
  link.active = true;
  link.model = "morvane\tmorvane-quick\tQuick";
  link.models = *link.model;
  link.at_ms = start_ms - 3'600'000;
  if (!w::morvane::save_link(wk.store, link)) {
    state.SkipWithError("no link");
    return;
  }
  auto verdicts = [&] {
    auto c = wk.store.connection().query_one<std::int64_t>("SELECT count(*) FROM mail_verdict");
    return c ? *c : std::int64_t{-1};
  };

  double wall_s = 0, busy_s = 0;
  std::size_t answers = 0, turns = 0, passes = 0;
  server.busy();
  for (auto _ : state) {
    state.PauseTiming();
    if (!wk.store.connection().batch("DELETE FROM mail_verdict; DELETE FROM mail_verdict_held")) {
      state.SkipWithError("verdicts not cleared");
      return;
    }
    state.ResumeTiming();
    const auto from = std::chrono::steady_clock::now();
    while (verdicts() < n && turns < static_cast<std::size_t>(n) * 4) {
      open.due = w::morvane::Clock::now();
      auto turning = wk.agents().open_turn(std::nullopt, true);
      (*rt)->block_on(std::move(turning));
      ++turns;
    }
    wall_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    ++passes;
    state.PauseTiming();
    const auto [busy, finished] = server.busy();
    busy_s += busy;
    answers += finished;
    state.ResumeTiming();
  }
  (*rt)->shutdown();
  if (verdicts() != n || answers != passes * static_cast<std::size_t>(n)) {
    state.SkipWithError(("verdicts " + std::to_string(verdicts()) + ", answers " + std::to_string(answers)).c_str());
    return;
  }
  const double per = 1e3 / (static_cast<double>(passes) * n);
  state.counters["messages"] = n;
  state.counters["turns_per_pass"] = static_cast<double>(turns) / static_cast<double>(passes);
  state.counters["wall_ms_per_message"] = wall_s * per;
  state.counters["stand_in_ms_per_message"] = busy_s * per;
  state.counters["overhead_ms_per_message"] = (wall_s - busy_s) * per;
}

BENCHMARK(Classify)->Arg(0)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
