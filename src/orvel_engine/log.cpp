#include "orvel_engine/log.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>

#include "orvel_core/task/guarded.hpp"

namespace orvel_engine::log {

namespace {

struct Last {
  std::string_view label;
  std::string detail;
  uint64_t repeats = 0;
};

// Process-wide state; each item has its own lock and the two are never held
// together, so a writer to stderr never holds up a writer to the ring.
struct State {
  orvel_core::task::Guarded<std::deque<LogLine>> ring;
  orvel_core::task::Guarded<std::optional<Last>> last;
  std::atomic<bool> mirror{false};
};

State& state() {
  // Never destroyed: threads may still note while the process exits.
  static State* s = new State();
  return *s;
}

int64_t wall_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // duration_cast rounds toward zero, as the count of ms must.
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

// The first `chars` characters (not bytes) of a UTF-8 text.
std::string_view cut_chars(std::string_view text, size_t chars) {
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
    if (seen == chars) return text.substr(0, i);
    ++seen;
  }
  return text;
}

bool wanted_on_stderr(const State& s) {
  if (s.mirror.load(std::memory_order_relaxed)) return true;
  // Read at every call, so turning it on takes effect at once.
  const char* v = std::getenv("ORVEL_LOG");
  return v != nullptr && std::string_view(v) == "1";
}

void write_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void mirror(State& s, std::string_view label, const std::string& detail) {
  auto held = s.last.lock();
  std::optional<Last>& last = *held;
  if (last && last->label == label && last->detail == detail) {
    ++last->repeats;
    return;
  }
  if (last && last->repeats > 0) {
    std::string line = "orvel-engine: ";
    line += last->label;
    line += ": repeated ";
    line += std::to_string(last->repeats);
    line += " more times\n";
    write_line(line);
  }
  std::string line = "orvel-engine: ";
  line += label;
  line += ": ";
  line += detail;
  line += '\n';
  write_line(line);
  last = Last{label, detail, 0};
}

}  // namespace

void note_text(std::string_view label, std::string_view detail) {
  State& s = state();
  LogLine entry{wall_ms(), label, std::string(cut_chars(detail, kDetailChars))};
  if (wanted_on_stderr(s)) mirror(s, entry.label, entry.detail);
  auto ring = s.ring.lock();
  while (ring->size() >= kRingSize) ring->pop_front();
  ring->push_back(std::move(entry));
}

std::vector<LogLine> recent_log() {
  State& s = state();
  auto ring = s.ring.lock();
  return {ring->begin(), ring->end()};
}

bool mirrored() { return wanted_on_stderr(state()); }

}  // namespace orvel_engine::log
