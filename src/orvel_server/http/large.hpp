#pragma once

// The gate of large request bodies: bodies of unknown length or of more than
// a mebibyte are read by at most 8 requests at once, process-wide; the ninth
// is refused at once rather than queued.

#include <atomic>
#include <memory>
#include <optional>

namespace orvel_server::http {

class Large {
 public:
  static constexpr int kPermits = 8;

  // Given back when dropped.
  class Permit {
   public:
    explicit Permit(std::shared_ptr<std::atomic<int>> free) : free_(std::move(free)) {}
    Permit(Permit&& o) noexcept = default;
    Permit& operator=(Permit&&) noexcept = default;
    ~Permit() {
      if (free_) free_->fetch_add(1);
    }

   private:
    std::shared_ptr<std::atomic<int>> free_;
  };

  Large() : free_(std::make_shared<std::atomic<int>>(kPermits)) {}

  // The one gate of the process.
  static Large& shared() {
    static Large gate;
    return gate;
  }

  std::optional<Permit> try_take() {
    int free = free_->load();
    do {
      if (free <= 0) return std::nullopt;
    } while (!free_->compare_exchange_weak(free, free - 1));
    return Permit(free_);
  }

 private:
  std::shared_ptr<std::atomic<int>> free_;
};

}  // namespace orvel_server::http
