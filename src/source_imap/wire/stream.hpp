#pragma once

// The byte transport of an IMAP connection (plain TCP for tests, TLS on TCP
// otherwise) and the client stream over it, which writes what the client
// state asks to write, reads when it needs input, and hands back its events.

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <optional>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "orvel_source/error.hpp"
#include "source_imap/wire/client.hpp"

namespace source_imap::wire {

class Transport {
 public:
  virtual ~Transport() = default;
  // At least one byte, or an error (end of stream included).
  virtual boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(std::span<char> into) = 0;
  virtual boost::asio::awaitable<boost::system::error_code> write(std::string_view bytes) = 0;
  // Ends the pending read or write at once with an error; for time limits.
  virtual void cancel() noexcept = 0;
};

// How the client stream failed.
struct StreamError {
  enum class Kind : uint8_t { Closed, Io, Tls, Client };
  Kind kind = Kind::Io;
  ClientError client;  // Kind::Client
};

// The transport rule: a broken stream as a source failure.
orvel_source::SourceError transport(StreamError error);

// What a pull of the stream gives: an event of the client, a byte count of
// a meter, or the error that ends the stream.
using Pulled = std::variant<Event, ByteCount, StreamError>;

class Stream {
 public:
  explicit Stream(std::unique_ptr<Transport> transport);
  Stream(Stream&&) noexcept = default;
  Stream& operator=(Stream&&) noexcept = default;
  ~Stream();

  // Drives `state` until it yields something that is not a write or a read.
  boost::asio::awaitable<Pulled> next(StreamState& state);

 private:
  friend boost::asio::awaitable<std::optional<Pulled>> next_before(Stream&, StreamState&,
                                                                   std::chrono::steady_clock::time_point);
  // As next(), starting with `first` when given; once `*passed` is set, no
  // further read or write starts.
  boost::asio::awaitable<Pulled> drive(StreamState& state, const bool* passed, std::optional<Step> first);

  std::unique_ptr<Transport> transport_;
  std::vector<char> buffer_;
};

// The next pull of `stream`, or none when `deadline` passes first (the
// stream may then stand in the middle of a read or a write).
boost::asio::awaitable<std::optional<Pulled>> next_before(Stream& stream, StreamState& state,
                                                          std::chrono::steady_clock::time_point deadline);

}  // namespace source_imap::wire
