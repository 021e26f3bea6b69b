// A message submitted through the program's SMTP client, each time on a fresh
// implicit-TLS connection (connect, TLS, EHLO, AUTH, MAIL, RCPT, DATA, QUIT),
// beside the same submission through Python's smtplib
// (bench/peers/smtp_submit.py), against one Postfix on loopback started here
// through the tests' own script. The two take turns in rounds so that both
// see the same machine and the same queue. Reported as the median and 90th
// percentile of one submission in microseconds, and their ratios (ours over
// smtplib's: below 1 is faster).

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "orvel_core/secret.hpp"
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

// A Postfix of its own (with the Dovecot that signs users in and takes the
// mail) in a temporary folder, stopped when dropped. While it lives the
// process, and every program it starts, trusts the server's authority alone.
class Server {
 public:
  Server() {
    char tmpl[] = "/tmp/orvel-bench-postfix-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    if (run("start") != 0) return;
    std::ifstream ports(dir_ / "ports");
    std::string name;
    unsigned port = 0;
    while (ports >> name >> port) {
      if (name == "submissions") submissions_ = static_cast<uint16_t>(port);
    }
    ::setenv("SSL_CERT_FILE", (dir_ / "dovecot" / "tls" / "ca.pem").c_str(), 1);
  }
  ~Server() {
    if (dir_.empty()) return;
    run("stop");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  bool ok() const { return submissions_ != 0; }
  uint16_t submissions_port() const { return submissions_; }

 private:
  int run(const char* what) const {
    const std::string command = std::string("bash '") + ORVEL_SOURCE_DIR + "/tests/servers/postfix.sh' " + what +
                                " '" + dir_.string() + "' >/dev/null";
    return std::system(command.c_str());
  }

  std::filesystem::path dir_;
  uint16_t submissions_ = 0;
};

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

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

void SubmitBesideSmtplib(benchmark::State& state) {
  Server server;
  if (!server.ok()) {
    state.SkipWithError("Postfix did not start");
    return;
  }
  auto made = source_imap::smtp::Smtp::make("localhost", server.submissions_port(), false, "alice",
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

      auto theirs = smtplib_round(server.submissions_port(), raw, kPerRound);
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
  const double ours_median = percentile(ours_us, 0.5);
  const double peer_median = percentile(peer_us, 0.5);
  const double ours_p90 = percentile(ours_us, 0.9);
  const double peer_p90 = percentile(peer_us, 0.9);
  state.counters["ours_median_us"] = ours_median;
  state.counters["ours_p90_us"] = ours_p90;
  state.counters["smtplib_median_us"] = peer_median;
  state.counters["smtplib_p90_us"] = peer_p90;
  state.counters["median_ratio"] = ours_median / peer_median;
  state.counters["p90_ratio"] = ours_p90 / peer_p90;
  state.counters["submissions"] = static_cast<double>(ours_us.size() + peer_us.size());
}
BENCHMARK(SubmitBesideSmtplib)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
