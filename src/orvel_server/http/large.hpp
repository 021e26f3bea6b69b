#pragma once

// The permits for reading large request bodies: at most a few bodies above
// 1 MiB, or of undeclared length, are held in memory at once across the
// routes that take whole bodies (uploads and commands). A request that finds
// none free is refused at once rather than queued.

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>

namespace orvel_server::http {

inline constexpr std::uint64_t kSmallBody = 1'048'576;  // a declared length up to this needs no permit
inline constexpr int kLargePermits = 8;

class Permits {
 public:
  // One permit, given back when it is dropped.
  class Permit {
   public:
    explicit Permit(std::atomic<int>* free) : free_(free) {}
    Permit(Permit&& other) noexcept : free_(other.free_) { other.free_ = nullptr; }
    Permit& operator=(Permit&& other) noexcept {
      std::swap(free_, other.free_);
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() {
      if (free_) free_->fetch_add(1, std::memory_order_release);
    }

   private:
    std::atomic<int>* free_;
  };

  constexpr explicit Permits(int count) : free_(count) {}
  Permits(const Permits&) = delete;
  Permits& operator=(const Permits&) = delete;

  // A permit when one is free; never waits.
  std::optional<Permit> try_take() {
    int n = free_.load(std::memory_order_relaxed);
    while (n > 0)
      if (free_.compare_exchange_weak(n, n - 1, std::memory_order_acquire, std::memory_order_relaxed))
        return std::optional<Permit>(std::in_place, &free_);
    return std::nullopt;
  }
  int free() const { return free_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int> free_;
};

// The process's permits, shared by every route that reads large bodies.
inline constinit Permits LARGE{kLargePermits};

// Whether a body of this declared length must hold a permit while it is read.
inline bool needs_permit(std::optional<std::uint64_t> declared) { return !declared || *declared > kSmallBody; }

}  // namespace orvel_server::http
