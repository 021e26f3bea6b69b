// A whole first pull of a Gmail account of 20,000 messages (ORVEL_GMAIL_PULL_MESSAGES
// sets another count) from the HTTPS Gmail stand-in on loopback, through the
// real API client, HTTP client and Gmail source: every page of the history
// stream from no stored position until the pass is done. Reported: the whole
// pull time, the pages, the requests and the quota units the pull spent, the
// process's peak resident set, and how much of it the pull added on top of
// the filled stand-in.
//
// The account's quota budget lets a client spend 93 units a second, so the
// pull as the engine runs it takes at least units / 93 seconds
// (`paced_s`): over an hour for 20,000 messages. To measure the source's
// own work the budget is kept open here: a side thread empties its window
// and its pace every 100 microseconds. The process-wide pace gate stays.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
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
#include <variant>

#include "orvel_core/task/runtime.hpp"
#include "source_gmail/gmail.hpp"
#include "source_gmail/http/api.hpp"
#include "source_gmail/http/budget.hpp"
#include "source_gmail/http/curl_client.hpp"
#include "source_gmail/http/stand_in_http.hpp"
#include "source_gmail/stand_in/gmail_stand_in.hpp"

namespace {

using namespace std::chrono_literals;
namespace si = source_gmail::stand_in;

double peak_rss_mib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;  // KiB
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

// The quota units the pull's requests cost, as the source names them.
uint64_t units_of(const std::vector<si::Request>& seen) {
  uint64_t units = 0;
  for (const auto& r : seen) {
    const std::string& p = r.path;
    if (p.find("/messages/") != std::string::npos)
      units += 20;
    else if (p.find("/threads/") != std::string::npos)
      units += 40;
    else if (p.ends_with("/messages") || p.ends_with("/history"))
      units += 5;
    else
      units += 1;
  }
  return units;
}

void GmailFirstPull(benchmark::State& state) {
  const char* count = std::getenv("ORVEL_GMAIL_PULL_MESSAGES");
  const int n = count ? std::atoi(count) : 20'000;
  si::Authority ca;
  si::GmailStandIn server(ca);
  fill(server, n);

  auto rt = orvel_core::task::Runtime::build(orvel_core::task::RuntimeOptions{2, 2});
  if (!rt) {
    state.SkipWithError("no runtime");
    return;
  }
  const auto config = std::filesystem::temp_directory_path() / ("bench-gmail-" + std::to_string(::getpid()) + ".env");
  std::ofstream(config) << "GOOGLE_CLIENT_ID=123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com"
                        << "\nGOOGLE_CLIENT_SECRET=s\nGOOGLE_REDIRECT_URI=http://127.0.0.1:38921/v1/oauth/cb\n";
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
  size_t pages = 0;
  size_t entries = 0;
  bool failed = false;
  for (auto _ : state) {
    auto g = source_gmail::Gmail::make(api, "acct1", "me@example.com", {});
    std::optional<std::string> continuation;
    for (;;) {
      orvel_source::PullRequest request;
      request.stream = std::string(source_gmail::kHistoryStream);
      request.continuation = continuation;
      request.limit = 256;
      auto page = (*rt)->block_on(g->pull(std::move(request)));
      if (!page) {
        failed = true;
        break;
      }
      ++pages;
      for (const auto& c : page->changes) entries += std::holds_alternative<orvel_source::Change::Entry>(c.v);
      if (const auto* more = std::get_if<orvel_source::PageEnd::More>(&page->end.v)) {
        continuation = more->value;
        continue;
      }
      break;
    }
  }
  open = false;
  keeper.join();
  std::filesystem::remove(config);
  if (failed || entries != static_cast<size_t>(n)) {
    state.SkipWithError("the pull did not bring every message");
    return;
  }
  const auto seen = server.seen();
  const uint64_t units = units_of(seen);
  state.counters["messages"] = n;
  state.counters["pages"] = static_cast<double>(pages);
  state.counters["requests"] = static_cast<double>(seen.size());
  state.counters["units"] = static_cast<double>(units);
  state.counters["paced_s"] = static_cast<double>(units) / source_gmail::http::kPaceUnitsPerSecond;
  state.counters["peak_rss_mib"] = peak_rss_mib();
  state.counters["pull_rss_mib"] = peak_rss_mib() - rss_before;
}

BENCHMARK(GmailFirstPull)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
