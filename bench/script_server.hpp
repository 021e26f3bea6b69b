#pragma once

// A test server of its own for a benchmark, started from a script of
// tests/servers/ in this checkout (dovecot.sh, postfix.sh) in a temporary
// folder and stopped when dropped; and timings of ours beside a peer's.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace bench {

class ScriptServer {
 public:
  // `script` is the file name in tests/servers/; `kind` names the temporary folder.
  ScriptServer(std::string script, const std::string& kind) : script_(std::move(script)) {
    std::string tmpl = "/tmp/orvel-bench-" + kind + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    dir_ = tmpl;
    if (run("start") != 0) return;
    std::ifstream ports(dir_ / "ports");
    std::string name;
    unsigned port = 0;
    while (ports >> name >> port) ports_[name] = static_cast<uint16_t>(port);
  }
  ~ScriptServer() {
    if (dir_.empty()) return;
    run("stop");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  // The port the script wrote under `name` in its ports file; 0 when none
  // (the server did not start).
  uint16_t port(const std::string& name) const {
    const auto found = ports_.find(name);
    return found == ports_.end() ? 0 : found->second;
  }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  int run(const char* what) const {
    const std::string command = std::string("bash '") + ORVEL_SOURCE_DIR + "/tests/servers/" + script_ + "' " +
                                what + " '" + dir_.string() + "' >/dev/null";
    return std::system(command.c_str());
  }

  std::string script_;
  std::filesystem::path dir_;
  std::map<std::string, uint16_t> ports_;
};

// The value below which the fraction `p` of `v` lies; `v` is not empty.
inline double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

// The counters of two sides' timings in microseconds: each side's median and
// its `tail` percentile (named by `tail_name`, "p90"), and their ratios,
// `a` over `b` (below 1: `a` is faster).
inline void beside(benchmark::State& state, const std::string& a, const std::vector<double>& a_us,
                   const std::string& b, const std::vector<double>& b_us, double tail, const std::string& tail_name) {
  const double a_median = percentile(a_us, 0.5);
  const double b_median = percentile(b_us, 0.5);
  const double a_tail = percentile(a_us, tail);
  const double b_tail = percentile(b_us, tail);
  state.counters[a + "_median_us"] = a_median;
  state.counters[a + "_" + tail_name + "_us"] = a_tail;
  state.counters[b + "_median_us"] = b_median;
  state.counters[b + "_" + tail_name + "_us"] = b_tail;
  state.counters["median_ratio"] = a_median / b_median;
  state.counters[tail_name + "_ratio"] = a_tail / b_tail;
}

}  // namespace bench
