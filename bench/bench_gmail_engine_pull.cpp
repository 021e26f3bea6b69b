// A whole first pull of a Gmail account of 20,000 messages (ORVEL_GMAIL_PULL_MESSAGES
// sets another count) from the HTTPS Gmail stand-in on loopback into a fresh
// profile, through the engine: the worker's sync runs of the account, the
// real API client, HTTP client and Gmail source, and the store taking every
// page. Runs are started again until the account's inventory is done.
// Reported: messages stored per second, the runs, the requests and quota
// units, the stand-in's own serving time (wall and processor) beside the
// process's processor time, the share of that processor time spent outside
// the stand-in, and the process's peak resident set.
//
// The account's quota budget lets a client spend 93 units a second, so the
// pull as the engine paces it takes at least units / 93 seconds
// (`paced_s`): over an hour for 20,000 messages. To measure the program's
// own work the budget is kept open here, as in bench_gmail_pull: a side
// thread empties its window and its pace every 100 microseconds. Mail older
// than three weeks is still pulled as the engine backfills it, in pages of 8
// with 80 ms between them, which keeps the pull under about 100 messages a
// second however fast the server answers.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "folder.hpp"
#include "harness.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_core/task/select.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/accounts/google.hpp"
#include "orvel_engine/worker/sync/sync.hpp"
#include "orvel_engine/worker/worker.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_store/store.hpp"
#include "source_gmail/http/api.hpp"
#include "source_gmail/http/budget.hpp"
#include "source_gmail/http/curl_client.hpp"
#include "source_gmail/http/stand_in_http.hpp"
#include "source_gmail/stand_in/gmail_stand_in.hpp"

namespace {

using namespace std::chrono_literals;
namespace si = source_gmail::stand_in;
namespace task = orvel_core::task;
namespace w = orvel_engine::worker;

double peak_rss_mib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;  // KiB
}

double process_cpu_s() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

std::string id_of(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "m%06d", i);
  return buf;
}

// A plain letter of about 2 KB.
std::string raw_of(int i) {
  std::string m = "From: Sender " + std::to_string(i % 97) + " <s" + std::to_string(i % 97) +
                  "@example.org>\r\nTo: me@example.com\r\nCc: team@example.org\r\nSubject: Report " +
                  std::to_string(i) + " on the project\r\nMessage-ID: <r" + std::to_string(i) +
                  "@example.org>\r\nDate: Mon, 28 Dec 2026 10:00:00 +0000\r\nList-Id: <news.example.org>\r\n"
                  "Content-Type: text/plain; charset=utf-8\r\n\r\n";
  while (m.size() < 2000) m += "A line of the report with a few words on each row, and figures. ";
  return m + "\r\n";
}

// Seven messages in ten alone in their thread, the others in threads of two
// to five; labels as a mailbox carries them.
void fill(si::GmailStandIn& server, int n) {
  server.add_label("Label_1", "Projects");
  server.add_label("Label_2", "Receipts");
  int thread_start = 0;
  int thread_size = 1;
  for (int i = 0; i < n; ++i) {
    if (i - thread_start >= thread_size) {
      thread_start = i;
      thread_size = i % 10 < 7 ? 1 : 2 + i % 4;
    }
    std::set<std::string> labels;
    if (i % 4 != 0) labels.insert("INBOX");
    if (i % 3 == 0) labels.insert("UNREAD");
    if (i % 41 == 0) labels.insert("STARRED");
    if (i % 6 == 0) labels.insert("Label_1");
    if (i % 13 == 0) labels.insert("Label_2");
    if (i % 5 == 0) labels.insert("CATEGORY_PERSONAL");
    server.add_message(id_of(i), "t" + id_of(thread_start), std::move(labels), raw_of(i),
                       1700000000000 + 60'000ull * static_cast<uint64_t>(i));
  }
}

// The quota units a Gmail read costs, by the call the stand-in saw.
uint64_t units_of(const std::vector<si::Request>& seen) {
  uint64_t units = 0;
  for (const auto& r : seen) {
    const std::string& p = r.path;
    if (p.find("/messages/") != std::string::npos)
      units += 20;
    else if (p.find("/threads/") != std::string::npos)
      units += 40;
    else if (p.ends_with("/messages"))
      units += 5;
    else if (p.ends_with("/history"))
      units += 2;
    else
      units += 1;
  }
  return units;
}

using bench::Harness;

// One sync run of the account, its pages taken in and its end routed, as
// the owner loop does; false when it could not start.
bool sync_once(task::Runtime& rt, Harness& h, const std::string& account) {
  const bool started = rt.block_on([](w::Worker& wk, std::string a) -> boost::asio::awaitable<bool> {
    co_return static_cast<bool>(wk.sync().start_sync(a));
  }(*h.worker, account));
  if (!started) return false;
  rt.block_on([](Harness& h) -> boost::asio::awaitable<void> {
    w::Worker& wk = *h.worker;
    while (!wk.jobs.is_empty()) {
      auto got = co_await task::select(task::recv(*h.pushes), task::join_next(wk.jobs));
      if (got.index() == 0) {
        auto push = std::move(std::get<0>(got));
        if (push) co_await wk.push_page(std::move(*push));
      } else {
        auto job = std::move(std::get<1>(got));
        if (job && *job) co_await wk.finish(std::move(**job));
      }
    }
    while (h.pushes->try_recv()) {
    }
  }(h));
  return true;
}

void GmailEnginePull(benchmark::State& state) {
  const char* count = std::getenv("ORVEL_GMAIL_PULL_MESSAGES");
  const int n = count ? std::atoi(count) : 20'000;
  si::Authority ca;
  si::GmailStandIn server(ca);
  fill(server, n);

  auto rt = task::Runtime::build({});
  if (!rt) {
    state.SkipWithError("no runtime");
    return;
  }
  bench::Folder folder;
  ::chmod(folder.path.c_str(), 0700);
  Harness h(folder.path);
  if (!h.worker) {
    state.SkipWithError("no worker");
    return;
  }
  w::Worker& wk = *h.worker;
  for (auto step :
       {&orvel_store::schema::Steps::init_credentials, &orvel_store::schema::Steps::init_google,
        &orvel_store::schema::Steps::init_google_clients, &orvel_store::schema::Steps::init_outbox,
        &orvel_store::schema::Steps::init_submissions, &orvel_store::schema::Steps::init_mesh_store,
        &orvel_store::schema::Steps::init_draft_remote})
    if (!(wk.store.schema_steps().*step)()) {
      state.SkipWithError("no tables");
      return;
    }
  const auto config = folder.path / "client.env";
  std::ofstream(config) << "GOOGLE_CLIENT_ID=123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com"
                        << "\nGOOGLE_CLIENT_SECRET=s\nGOOGLE_REDIRECT_URI=http://127.0.0.1:38921/v1/oauth/cb\n";
  const std::string account = "acct1";
  if (!wk.store.connection().batch(
          "INSERT INTO accounts VALUES('acct1','Mail','google','Me','me@example.com',0,'labels',1)") ||
      !wk.store.connection().execute("INSERT INTO google_accounts(a,config_path,credential) VALUES('acct1',?1,?2)",
                                     config.string(), std::string("77777777-1111-4222-8333-444444444444"))) {
    state.SkipWithError("no account");
    return;
  }
  auto endpoints = source_gmail::oauth::Endpoints::make(server.origin());
  source_gmail::http::CurlSettings settings;
  settings.ca_der = ca.der();
  auto client = source_gmail::http::curl_client(settings);
  if (!endpoints || !client) {
    state.SkipWithError("no client");
    return;
  }
  auto api = source_gmail::http::Api::assemble(
      std::move(*endpoints), *client,
      source_gmail::oauth::ClientConfig(source_gmail::oauth::ClientConfig::File{config}),
      source_gmail::oauth::Access{orvel_core::SecretText("token"), source_gmail::http::Clock::now() + 1h},
      std::make_shared<source_gmail::testing::MemoryVault>("1//refresh"));
  w::google::Cached cached;
  cached.client = api;
  wk.accounts().setup().keep_client(account, std::move(cached));
  wk.accounts().track(account);

  std::atomic<bool> open{true};
  std::thread keeper([&] {
    while (open.load()) {
      {
        auto b = api->budget.lock();
        b->window.clear();
        b->pace_until = std::chrono::steady_clock::now();
      }
      std::this_thread::sleep_for(100us);
    }
  });

  const double rss_before = peak_rss_mib();
  const double cpu_before = process_cpu_s();
  const auto serving_before = server.serving();
  const size_t requests_before = server.seen().size();
  int runs = 0;
  std::int64_t stored = 0;
  double wall_s = 0;
  auto stored_count = [&] {
    auto c = wk.store.connection().query_one<std::int64_t>("SELECT count(*) FROM entries WHERE a='acct1'");
    return c ? *c : std::int64_t{-1};
  };
  auto inventory_done = [&] {
    auto c = wk.store.connection().query_one<std::int64_t>(
        "SELECT count(*) FROM checkpoints WHERE a='acct1' AND stream='gmail-history-v1' AND checkpoint IS NOT NULL "
        "AND continuation IS NULL");
    return c && *c > 0;
  };
  for (auto _ : state) {
    const auto from = std::chrono::steady_clock::now();
    while (runs < 1000 && !inventory_done()) {
      if (!sync_once(**rt, h, account)) break;
      ++runs;
    }
    wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    stored = stored_count();
  }
  open = false;
  keeper.join();
  const double cpu_s = process_cpu_s() - cpu_before;
  const auto serving_after = server.serving();
  const double serve_wall_s = std::chrono::duration<double>(serving_after.wall - serving_before.wall).count();
  const double serve_cpu_s = std::chrono::duration<double>(serving_after.cpu - serving_before.cpu).count();
  wk.jobs.abort_all();
  (*rt)->shutdown();
  if (stored != n) {
    state.SkipWithError(("the pull stored " + std::to_string(stored) + " of the messages").c_str());
    return;
  }
  const auto seen = server.seen();
  const uint64_t units = units_of(seen);
  state.counters["messages"] = n;
  state.counters["runs"] = runs;
  state.counters["messages_per_s"] = wall_s > 0 ? n / wall_s : 0;
  state.counters["requests"] = static_cast<double>(seen.size() - requests_before);
  state.counters["units"] = static_cast<double>(units);
  state.counters["paced_s"] = static_cast<double>(units) / source_gmail::http::kPaceUnitsPerSecond;
  state.counters["cpu_s"] = cpu_s;
  state.counters["stand_in_cpu_s"] = serve_cpu_s;
  state.counters["stand_in_wall_s"] = serve_wall_s;
  state.counters["our_cpu_share"] = cpu_s > 0 ? (cpu_s - serve_cpu_s) / cpu_s : 0;
  state.counters["peak_rss_mib"] = peak_rss_mib();
  state.counters["pull_rss_mib"] = peak_rss_mib() - rss_before;
}

BENCHMARK(GmailEnginePull)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
