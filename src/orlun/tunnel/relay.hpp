#pragma once

// One visitor connection carried over the bridge: its TLS ended here with
// the tunnel's certificate, its plain bytes forwarded to the route's local
// target (after a PROXY header when the route asks for one), its enciphered
// bytes travelling as data frames, and its end told with "end" or "reset".
//
// Between the session and a channel there are only queues: the channel's
// inbound queue (session to channel) and the session's data queue toward
// the bridge, shared by every channel. The session starts `run_channel` per
// accepted "open", hands it the visitor's bytes with `deliver`, and ends it
// by cancelling its task.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "orlun/tunnel/acceptor.hpp"
#include "orlun/tunnel/io_error.hpp"
#include "orlun/tunnel/message.hpp"
#include "orvel_core/task/channel.hpp"
#include "orvel_core/task/spawn.hpp"

namespace orlun::tunnel {

// Items a channel's inbound queue holds.
inline constexpr std::size_t kInboundQueue = 64;
// Messages the session's data queue toward the bridge holds.
inline constexpr std::size_t kDataQueue = 256;
// Bytes the pipe between the bridge side and the TLS server holds, each way.
inline constexpr std::size_t kPipeBytes = 65536;
// The most connection bytes one data frame from here carries.
inline constexpr std::size_t kFrameBytes = 32768;
// Bytes copied at a time between the TLS stream and the target.
inline constexpr std::size_t kCopyBytes = 8192;
// How long `deliver` waits for room in a full inbound queue.
inline constexpr std::chrono::seconds kDeliverWait{5};

// What the session hands a channel.
struct Inbound {
  // Visitor bytes, copied out of the received frame; may be empty.
  struct Data {
    std::vector<std::uint8_t> bytes;
  };
  // The visitor's side has finished sending.
  struct End {};
  std::variant<Data, End> v;
};

using InboundSender = orvel_core::task::Sender<Inbound>;
using InboundReceiver = orvel_core::task::Receiver<Inbound>;
using DataSender = orvel_core::task::Sender<Message>;
using DataReceiver = orvel_core::task::Receiver<Message>;

// The session's record of one open connection.
struct Channel {
  std::string route;                    // the name of the route it was matched to
  InboundSender inbound;                // dropping it ends the channel's inbound writer
  orvel_core::task::AbortHandle abort;  // cancels the channel task
};

// Why a channel failed.
struct ChannelError {
  enum class Kind : std::uint8_t {
    Connect,  // the target could not be reached
    Io,       // anything else: TLS, the PROXY header, copying, the bridge queue
  };
  Kind kind;
  IoError error;

  // "upstream connect failed: " and the error's text, or the text alone.
  std::string text() const;
  // The reset code the tunnel service is told.
  std::string_view reset_code() const;
};

// What a channel task gives when it ends.
struct ChannelEnd {
  std::uint32_t conn = 0;
  std::optional<std::string> failure;  // unset: the connection ended cleanly
};

// Carries connection `conn` until it ends: TLS with the visitor through
// `acceptor`, the target ("host:port") reached over TCP, `header` written
// to it first when there is one, and the bytes copied both ways. A failure
// is told as a "reset" on `outbound` after the channel's last data frame
// and given back as text; a clean end has sent "end" already. No step has a
// time limit of its own. Cancelling the task drops the connection and tells
// the bridge nothing.
boost::asio::awaitable<ChannelEnd> run_channel(std::string target,
                                               std::optional<std::string> header, Acceptor acceptor,
                                               InboundReceiver inbound, DataSender outbound,
                                               std::uint32_t conn);

// Hands one item to a channel: true when it was queued, or when the channel
// takes no more items (the item is dropped); false when its queue stayed
// full for kDeliverWait (the channel is stalled).
boost::asio::awaitable<bool> deliver(InboundSender& sender, Inbound item);

}  // namespace orlun::tunnel
