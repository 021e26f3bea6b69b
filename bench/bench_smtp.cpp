// A message submitted through the program's SMTP client, each time on a fresh
// implicit-TLS connection (connect, TLS, EHLO, AUTH, MAIL, RCPT, DATA, QUIT),
// beside the same submission through Python's smtplib
// (bench/peers/smtp_submit.py), against one Postfix on loopback started here
// through the tests' own script. The two take turns in rounds so that both
// see the same machine and the same queue. Reported as the median and 90th
// percentile of one submission in microseconds, their ratios (ours over
// smtplib's: below 1 is faster), and each side's messages per second over
// the time its submissions took.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "orvel_core/secret.hpp"
#include "script_server.hpp"
#include "source_imap/smtp.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 4;  // 100 messages of each
constexpr int kPerRound = 25;

// A plain message of about 50 KB, a long letter or a small report.
std::string message() {
  std::string m =
      "From: Alice <alice@example.org>\r\n"
      "To: Bob <bob@example.org>\r\n"
      "Subject: Figures for the quarter\r\n"
      "Date: Mon, 28 Dec 2026 10:00:00 +0000\r\n"
      "Message-ID: <bench-smtp@example.org>\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "\r\n";
  for (int i = 0; i < 900; ++i) m += "Line " + std::to_string(i) + " of the figures, with a few words on each row.\r\n";
  return m;
}

// Runs smtplib's side: `count` submissions of `raw`; the microseconds of
// each, or none when the script failed.
std::optional<std::vector<double>> smtplib_round(uint16_t port, const std::string& raw, int count) {
  char tmpl[] = "/tmp/orvel-bench-message-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  if (fd < 0) return std::nullopt;
  {
    std::ofstream out(tmpl, std::ios::binary);
    out << raw;
  }
  ::close(fd);
  const std::string command = std::string("python3 '") + ORVEL_SOURCE_DIR + "/bench/peers/smtp_submit.py' " +
                              std::to_string(port) + " alice secret alice@example.org bob@example.org " +
                              std::to_string(count) + " < '" + tmpl + "'";
  std::optional<std::vector<double>> out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    std::vector<double> us;
    double v = 0;
    while (std::fscanf(p, "%lf", &v) == 1) us.push_back(v);
    if (::pclose(p) == 0 && us.size() == static_cast<std::size_t>(count)) out = std::move(us);
  }
  ::unlink(tmpl);
  return out;
}

void SubmitBesideSmtplib(benchmark::State& state) {
  // A Postfix of its own, with the Dovecot that signs users in and takes the
  // mail. While it lives the process, and every program it starts, trusts
  // the server's authority alone.
  const bench::ScriptServer server("postfix.sh", "postfix");
  const uint16_t port = server.port("submissions");
  if (port == 0) {
    state.SkipWithError("Postfix did not start");
    return;
  }
  ::setenv("SSL_CERT_FILE", (server.dir() / "dovecot" / "tls" / "ca.pem").c_str(), 1);
  auto made = source_imap::smtp::Smtp::make("localhost", port, false, "alice",
                                            orvel_core::SecretText("secret"), std::nullopt, false, false,
                                            std::nullopt);
  if (!made) {
    state.SkipWithError("the client settings were refused");
    return;
  }
  const source_imap::smtp::Smtp smtp = std::move(*made);
  const std::string raw = message();
  const std::vector<std::string> to = {"bob@example.org"};

  std::vector<double> ours_us;
  std::vector<double> peer_us;
  std::string failure;
  asio::io_context io;
  for (auto _ : state) {
    for (int round = 0; round < kRounds && failure.empty(); ++round) {
      io.restart();
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            for (int i = 0; i < kPerRound; ++i) {
              const Clock::time_point start = Clock::now();
              auto sent = co_await smtp.submit("alice@example.org", to, raw);
              ours_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
              if (!sent) {
                std::ostringstream why;
                why << "our submission failed: " << sent.error();
                failure = why.str();
                co_return;
              }
            }
          },
          asio::detached);
      io.run();
      if (!failure.empty()) break;

      auto theirs = smtplib_round(port, raw, kPerRound);
      if (!theirs) {
        failure = "smtplib's submissions failed";
        break;
      }
      peer_us.insert(peer_us.end(), theirs->begin(), theirs->end());
    }
  }
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
    return;
  }
  bench::beside(state, "ours", ours_us, "smtplib", peer_us, 0.9, "p90");
  const auto per_second = [](const std::vector<double>& us) {
    double total = 0;
    for (const double u : us) total += u;
    return static_cast<double>(us.size()) * 1e6 / total;
  };
  state.counters["ours_per_s"] = per_second(ours_us);
  state.counters["smtplib_per_s"] = per_second(peer_us);
  state.counters["submissions"] = static_cast<double>(ours_us.size() + peer_us.size());
}
BENCHMARK(SubmitBesideSmtplib)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
