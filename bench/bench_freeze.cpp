// Freezing a draft with a 5 MB attachment into the bytes of its message,
// beside Python's email package making the same message from the same fields
// and the same attachment bytes (bench/peers/freeze_email.py), in one run.
// Reported as the median milliseconds of each and their ratio (ours over
// Python's: below 1 is faster).

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "orvel_mail/draft.hpp"
#include "orvel_mail/freeze.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kAttachment = 5 * 1024 * 1024;
constexpr int kRuns = 15;

// Bytes that do not compress or repeat, as a PDF's streams would.
std::string attachment() {
  std::mt19937_64 rng(20261229);
  std::string bytes(kAttachment, '\0');
  for (auto& b : bytes) b = static_cast<char>(rng() & 0xff);
  return bytes;
}

orvel_mail::Draft draft() {
  orvel_mail::Draft d;
  d.id = "6f1c2a43-8a5e-4d0b-9a53-1e2f3c4d5e6f";
  d.account = "bench";
  d.revision = 1;
  d.fields.to = {"Bob Builder <bob@example.org>", "carol@example.org"};
  d.fields.cc = {"Dan <dan@example.org>"};
  d.fields.subject = "Rapport trimestriel — les chiffres de décembre, avec l'annexe complète";
  for (int i = 0; i < 40; ++i)
    d.fields.body += "Line " + std::to_string(i) + " of the notes, with a few words on each row, and a café.\n";
  return d;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Python's side: the microseconds of each of `count` messages, or none when
// the script failed.
std::optional<std::vector<double>> python_runs(const std::string& bytes, int count) {
  char tmpl[] = "/tmp/orvel-bench-attachment-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  if (fd < 0) return std::nullopt;
  ::close(fd);
  {
    std::ofstream out(tmpl, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  const std::string command = std::string("python3 '") + ORVEL_SOURCE_DIR + "/bench/peers/freeze_email.py' " +
                              std::to_string(count) + " < '" + tmpl + "'";
  std::vector<double> us;
  FILE* p = ::popen(command.c_str(), "r");
  if (p) {
    char line[64];
    while (std::fgets(line, sizeof line, p)) us.push_back(std::atof(line));
  }
  const int status = p ? ::pclose(p) : -1;
  ::unlink(tmpl);
  if (status != 0 || static_cast<int>(us.size()) != count) return std::nullopt;
  return us;
}

void FreezeBesidePythonEmail(benchmark::State& state) {
  const std::string bytes = attachment();
  const orvel_mail::Draft d = draft();
  const std::vector<orvel_mail::OutFile> files = {{"rapport annuel 2026.pdf", "application/pdf", bytes}};
  std::vector<double> ours_us;
  std::optional<std::vector<double>> peer_us;
  std::size_t size = 0;
  for (auto _ : state) {
    for (int i = 0; i < kRuns; ++i) {
      const auto start = Clock::now();
      auto frozen = orvel_mail::freeze_at(d, "Zoë Example", "zoe@example.org", 0, 0, files);
      const auto end = Clock::now();
      if (!frozen) {
        state.SkipWithError("the draft did not freeze");
        return;
      }
      size = frozen->raw.size();
      benchmark::DoNotOptimize(frozen->raw.data());
      ours_us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    peer_us = python_runs(bytes, kRuns);
  }
  if (!peer_us) {
    state.SkipWithError("Python's side failed");
    return;
  }
  const double ours = median(ours_us) / 1000.0;
  const double peer = median(*peer_us) / 1000.0;
  state.counters["ours_ms"] = ours;
  state.counters["python_email_ms"] = peer;
  state.counters["ratio"] = peer > 0 ? ours / peer : 0;
  state.counters["message_bytes"] = static_cast<double>(size);
}
BENCHMARK(FreezeBesidePythonEmail)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
