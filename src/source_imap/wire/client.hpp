#pragma once

// The IMAP client state: the command queued to send (with its synchronizing
// literals), the buffered server input and the decoder over it. It does no
// I/O: a stream pulls its steps (write this, read more, here is an event)
// and pushes in what it reads. One response is at most `limit` bytes, its
// literals included; a longer one is refused as soon as its length is known,
// so memory stays bounded whatever the server announces.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "source_imap/wire/command.hpp"
#include "source_imap/wire/response.hpp"

namespace source_imap::wire {

struct Greeting {
  Status status;
};
struct CommandSent {
  std::string tag;
};
// The server answered a literal of the command with a status instead of a
// continuation request.
struct CommandRejected {
  std::string tag;
  Status status;
};
struct DataReceived {
  Data data;
};
struct StatusReceived {
  Status status;
};
struct ContinueReceived {
  Continue request;
};
using Event = std::variant<Greeting, CommandSent, CommandRejected, DataReceived, StatusReceived, ContinueReceived>;

struct ClientError {
  enum class Kind : uint8_t { TooLong, Malformed, Other };
  Kind kind = Kind::Other;
  std::string discarded;  // Malformed: the whole rejected response, literals and final CRLF included
};

// Bytes to write before anything is read.
struct Output {
  std::string bytes;
  bool secret = false;  // wipe once written
};
struct NeedInput {};
// Bytes of server input handed to the client since the last count.
struct ByteCount {
  uint64_t bytes = 0;
};
using Step = std::variant<Output, NeedInput, ByteCount, Event, ClientError>;

// What a stream drives: the bare client, or a meter around it.
class StreamState {
 public:
  virtual Step next() = 0;
  virtual void enqueue_input(std::string_view bytes) = 0;

 protected:
  ~StreamState() = default;
};

class Client final : public StreamState {
 public:
  Client(std::size_t limit, bool greeting_expected) : limit_(limit), greeting_(greeting_expected) {}
  Client(Client&&) noexcept = default;
  Client& operator=(Client&&) noexcept = default;
  ~Client();

  // Queues `body` under `tag`. False, and nothing queued, for a tag that IMAP
  // does not allow, a CR, LF or NUL outside the body's literals, or while
  // another command is still being sent.
  bool enqueue(std::string_view tag, CommandBody body);

  Step next() override;
  void enqueue_input(std::string_view bytes) override;

  std::size_t limit() const noexcept { return limit_; }

 private:
  struct Outgoing {
    std::string tag;
    std::vector<std::string> chunks;  // each but the last ends with a literal header
    std::size_t next = 0;
    bool awaiting = false;  // a literal header was sent; waiting for "+"
    bool done = false;      // every chunk was handed out
    bool secret = false;
  };
  void drop_outgoing() noexcept;

  std::size_t limit_;
  bool greeting_;
  bool broken_ = false;
  std::string in_;
  std::size_t start_ = 0;  // first unread byte of in_
  FrameScan scan_;         // how far the response at start_ was searched
  std::optional<Outgoing> out_;
};

}  // namespace source_imap::wire
