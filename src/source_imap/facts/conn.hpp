#pragma once

// The probe's own small IMAP client: whole response items with their
// literals inline, tagged commands "F1", "F2", ..., continuation requests
// answered from a prepared list, untagged items kept raw. Every limit is
// hard and ends the command with a fixed message; nothing is retried.
//
// A Conn belongs to one task and runs one command at a time. After any
// failure the connection stands in an unknown state: the holder sends
// nothing more on it and drops it. Buffers that held a command or a reply
// (a password, an access token) are overwritten with zeros before release.

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel_core/result.hpp"
#include "orvel_core/secret.hpp"
#include "source_imap/facts/text.hpp"

namespace source_imap::facts {

// A failure: one of the fixed texts below, or of the opening steps.
using Message = std::string_view;

inline constexpr Message kReadFailed = "read failed";
inline constexpr Message kClosed = "connection closed";
inline constexpr Message kLineTooLong = "line too long";
inline constexpr Message kResponseTooLong = "response too long";
inline constexpr Message kWriteFailed = "write failed";
inline constexpr Message kTooManyResponses = "too many responses";
inline constexpr Message kTooManyContinuations = "too many continuation requests";
inline constexpr Message kNoAnswer = "no answer in 30 s";
inline constexpr Message kNoCapability = "no CAPABILITY answer";

inline constexpr std::size_t kReaderBuffer = 8192;
inline constexpr std::size_t kPieceLimit = 65536;
inline constexpr std::size_t kItemLimit = 1048576;
inline constexpr std::size_t kKeptItems = 20000;
inline constexpr std::size_t kContinuations = 4;

// The time limits of the probe. Tests shorten them; the product keeps these.
struct Limits {
  std::chrono::milliseconds connect{15000};
  std::chrono::milliseconds tls{15000};
  std::chrono::milliseconds greeting{30000};
  std::chrono::milliseconds command{30000};
  std::chrono::milliseconds smtp{20000};
};

// A duplex byte stream. End of stream reads as zero bytes with no error.
class Io {
 public:
  virtual ~Io() = default;
  virtual boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(
      std::span<char> into) = 0;
  // Writes every byte.
  virtual boost::asio::awaitable<boost::system::error_code> write(std::string_view bytes) = 0;
  virtual boost::asio::awaitable<boost::system::error_code> flush() = 0;
};

// One argument of a command: bytes as they are, or an IMAP string (quoted,
// or a literal when it cannot be quoted). Refers to the caller's bytes.
struct Arg {
  enum class Kind : uint8_t { Raw, Str };
  Kind kind = Kind::Raw;
  std::string_view bytes;

  static Arg raw(std::string_view b) { return {Kind::Raw, b}; }
  static Arg str(std::string_view b) { return {Kind::Str, b}; }
};

// The arguments of one command. Built outside coroutines: g++ 12 cannot
// keep a braced list's array in a coroutine frame.
template <class... A>
std::vector<Arg> command_args(A... a) {
  return std::vector<Arg>{a...};
}

class Conn {
 public:
  template <class T>
  using Outcome = orvel_core::Result<T, Message>;

  explicit Conn(std::unique_ptr<Io> io, std::chrono::milliseconds command_limit = Limits{}.command);
  Conn(Conn&&) noexcept = default;
  Conn& operator=(Conn&&) noexcept = default;
  ~Conn();

  // One response item without its final line end.
  boost::asio::awaitable<Outcome<std::string>> read();
  // Every byte, then a flush.
  boost::asio::awaitable<Outcome<void>> write(std::string_view bytes);
  // One tagged command; `replies` answer the continuation requests in order.
  boost::asio::awaitable<Outcome<Resp>> run(
      const std::vector<Arg>& args, const std::vector<orvel_core::SecretText>& replies = {});
  // `run` given the command time limit; past it the command is abandoned.
  boost::asio::awaitable<Outcome<Resp>> cmd(
      const std::vector<Arg>& args, const std::vector<orvel_core::SecretText>& replies = {});
  // CAPABILITY: the words of the first "* CAPABILITY " item.
  boost::asio::awaitable<Outcome<std::vector<std::string>>> capability();

  // Bytes that arrived but are not read yet.
  std::size_t buffered() const noexcept { return end_ - start_; }

 private:
  boost::asio::awaitable<Outcome<void>> fill();
  boost::asio::awaitable<Outcome<void>> read_piece(std::string& item, bool& ended_with_lf);

  std::unique_ptr<Io> io_;
  std::unique_ptr<char[]> buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  uint32_t next_ = 0;
  std::chrono::milliseconds command_limit_;
};

}  // namespace source_imap::facts
