#pragma once

// A test double for whole-conversation reads: hands back what the test set,
// and counts the reads.

#include <optional>
#include <string>

#include "orvel_engine/worker/bodies/bodies.hpp"

namespace orvel_engine::worker::testing {

class FakeThreads : public ThreadReader {
 public:
  boost::asio::awaitable<orvel_core::Result<ThreadMessages, orvel_source::SourceError>> read(
      const Remote&, const std::string& thread, std::uint64_t) override {
    ++reads;
    last = thread;
    if (!answer) co_return orvel_core::Err(orvel_source::SourceError(orvel_source::SourceError::Unsupported{}));
    co_return *answer;
  }
  std::optional<ThreadMessages> answer;
  int reads = 0;
  std::string last;
};

}  // namespace orvel_engine::worker::testing
