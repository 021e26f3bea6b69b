#pragma once

// An in-memory byte pipe in one direction, bounded: the writer waits while
// it is full, the reader while it is empty. Two of them make the pipe
// between a connection's bridge side and its TLS server. The writer's
// shutdown reads as the end of the stream after every byte written before
// it. A Writer dropped without it tells the reader nothing: only a side
// that finished its stream ends it, and a reader whose writer broke off is
// being torn down with it. Once the Reader is dropped, writes fail with a
// broken pipe and what was buffered is dropped. One Reader and one
// Writer per pipe, each used by one coroutine at a time; they may live on
// different threads.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <system_error>
#include <utility>

#include "orvel_core/result.hpp"

namespace orlun::tunnel::pipe {

namespace detail {
struct Core;
}

class Reader {
 public:
  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;
  ~Reader();

  // Up to into.size() bytes, waiting for at least one; 0 once the writer
  // has ended and everything was read (or for an empty `into`).
  boost::asio::awaitable<std::size_t> read(std::span<std::uint8_t> into);
  // Bytes waiting to be read.
  std::size_t buffered() const;

 private:
  explicit Reader(std::shared_ptr<detail::Core> c) : c_(std::move(c)) {}
  std::shared_ptr<detail::Core> c_;
  friend std::pair<class Writer, Reader> make(std::size_t capacity);
};

class Writer {
 public:
  Writer(Writer&&) noexcept;
  Writer& operator=(Writer&&) noexcept;
  ~Writer();

  // Writes every byte, waiting for room as often as needed. Fails with
  // broken_pipe once the reader is gone (some bytes may have been taken).
  boost::asio::awaitable<orvel_core::Result<void, std::error_code>> write_all(
      std::span<const std::uint8_t> bytes);
  // The end of the stream: the reader gets 0 after what is buffered.
  // Further writes fail with broken_pipe.
  void shutdown();

 private:
  explicit Writer(std::shared_ptr<detail::Core> c) : c_(std::move(c)) {}
  std::shared_ptr<detail::Core> c_;
  friend std::pair<Writer, Reader> make(std::size_t capacity);
};

// A pipe that holds at most `capacity` bytes (at least 1).
std::pair<Writer, Reader> make(std::size_t capacity);

}  // namespace orlun::tunnel::pipe
