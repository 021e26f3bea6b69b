#pragma once

// One signed-in IMAP connection: the client stream, the client state, the
// data limit of its sizing mode and its connection-slot permit; and the
// command exchange that runs every tagged command on it.
//
// A Wire belongs to one task at a time and runs one command at a time; every
// operation takes it exclusively. After a failed command the stream may stand
// in the middle of a reply: the holder decides whether to go on or drop it.
// Dropping closes the socket (no LOGOUT) and returns the permit.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <any>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_core/result.hpp"
#include "orvel_source/error.hpp"
#include "source_imap/wire/client.hpp"
#include "source_imap/wire/command.hpp"
#include "source_imap/wire/lines.hpp"
#include "source_imap/wire/response.hpp"
#include "source_imap/wire/stream.hpp"
#include "source_imap/wire/vanished.hpp"

namespace orvel_core {
class SecretText;
}
namespace source_imap {
struct Config;
}

namespace source_imap::wire {

enum class Sizing : uint8_t { Normal, Small };

// The longest single server response a client accepts, literals included.
inline constexpr std::size_t kNormalMessageLimit = 9437184;  // 9 MiB
inline constexpr std::size_t kSmallMessageLimit = 16384;     // 16 KiB
// The most untagged items one command may collect. The exchange knows the
// small mode by this exact value.
inline constexpr uint64_t kNormalDataLimit = 100000;
inline constexpr uint64_t kSmallDataLimit = 128;
// The most bytes of server input one command's reply may bring, whatever
// its items. Before sign-in the server has proven nothing and its replies
// are a greeting's worth of words; after it the bound stands far above any
// reply the program asks for, where the item and response limits alone
// would let one reply grow to hundreds of gigabytes.
inline constexpr uint64_t kOpeningReplyBytes = uint64_t{1} << 20;  // 1 MiB
inline constexpr uint64_t kReplyBytes = uint64_t{256} << 20;       // 256 MiB

// The client of a connection in `sizing`; `greeting_expected` is false only
// for the client of the TLS layer that follows STARTTLS.
Client make_client(Sizing sizing, bool greeting_expected);
uint64_t data_limit(Sizing sizing);

// Stands between the stream and the client during the command exchange:
// writes pending raw output first, and reports how many bytes of input
// reached the client before the client's events from them.
class Metered final : public StreamState {
 public:
  explicit Metered(Client& client) : client_(client) {}

  void set_pending(std::string bytes) { pending_ = std::move(bytes); }
  Step next() override;
  void enqueue_input(std::string_view bytes) override;

 private:
  std::optional<std::string> pending_;
  Client& client_;
  uint64_t received_ = 0;
};

enum class ReplyMode : uint8_t { Plain = 0, Inventory = 1, MessageIdSearch = 2 };

// What one command yields. Owned by the caller; nothing of it stays in the Wire.
struct Reply {
  std::vector<Data> data;           // untagged data in arrival order
  std::vector<GmailMessage> gmail;  // rows read from rejected lines of raw commands
  std::vector<Vanished> vanished;   // QRESYNC's VANISHED responses in arrival order
  std::vector<Code> codes;          // codes of untagged OK, NO, BAD, then of the tagged OK
  uint64_t skipped = 0;             // untagged lines neither parsed nor repaired
  std::optional<std::string_view> problem;  // a static word
  std::any derived;  // what the look of Wire::read_early made of the reply, for its holder

  // The numbers of the first SEARCH item; Protocol when there is none.
  orvel_core::Result<std::vector<uint32_t>, orvel_source::SourceError> uids() &&;
};

// ---- Mailbox commands and IDLE: what EXAMINE tells of a mailbox.
struct MailboxState {
  uint32_t uidvalidity = 0;
  uint32_t exists = 0;
  std::optional<uint64_t> highest_modseq;  // none when the server sent no HIGHESTMODSEQ
  bool operator==(const MailboxState&) const = default;
};
template <class T>
using MailboxResult = orvel_core::Result<T, orvel_source::SourceError>;

// ---- Opening a connection (open.cpp, slots.hpp)

// The server's capabilities in the order it sent them, duplicates kept, each
// upper-cased in ASCII; compared exactly ("STARTTLS", "LOGINDISABLED").
using Capabilities = std::vector<std::string>;
struct Opened;

// ---- end of opening

class Wire {
 public:
  // A permit of the process-wide connection slots; returned when dropped.
  using Permit = std::shared_ptr<void>;

  Wire(Stream stream, Client client, uint64_t data_limit) noexcept
      : stream(std::move(stream)), client(std::move(client)), data_limit(data_limit) {}
  Wire(Wire&&) noexcept = default;
  Wire& operator=(Wire&&) noexcept = default;

  Stream stream;
  Client client;
  uint64_t data_limit;
  Permit slot;  // empty until the opener sets it; not for the wire's users to touch
  // The bound on each reply's bytes: the opener keeps it at
  // kOpeningReplyBytes until the server has accepted the sign-in.
  uint64_t reply_bytes = kReplyBytes;

  // ---- Opening a connection (open.cpp)
  using Opening = orvel_core::Result<Opened, orvel_source::SourceError>;

  // A signed-in connection within the account's connection slots: at most
  // 15 seconds waiting for a slot, then at most 15 seconds for the opening.
  // The permit stays in the Wire until it is dropped. `secret` is the
  // password, or the access token when the settings ask for OAuth; it is
  // only read, and every copy made of it is wiped once sent.
  static boost::asio::awaitable<Opening> connect(const Config& settings, const orvel_core::SecretText& secret,
                                                 bool small);
  // The opening itself, without slot or time limit: TCP, STARTTLS when asked
  // for, TLS verified against the host name as written, the greeting, the
  // capabilities and the sign-in. `connected` is set once TCP stands.
  static boost::asio::awaitable<Opening> open(const Config& settings, const orvel_core::SecretText& secret,
                                              bool& connected, bool small);
  // Reads and judges the greeting; the capabilities when it carried them.
  static boost::asio::awaitable<orvel_core::Result<std::optional<Capabilities>, orvel_source::SourceError>>
  welcome(Wire& wire);
  // Runs CAPABILITY.
  static boost::asio::awaitable<orvel_core::Result<Capabilities, orvel_source::SourceError>> capabilities(
      Wire& wire);
  // The list of a CAPABILITY response code; none for any other code.
  static std::optional<Capabilities> caps_from_code(const std::optional<Code>& code);
  // The list a command's reply carried: its first CAPABILITY code, else its
  // first CAPABILITY data.
  static std::optional<Capabilities> caps_from_reply(const Reply& reply);
  // ---- end of opening

  // LOGOUT under the tag "Z", waiting at most 2 seconds for its completion.
  // Never fails; the caller drops the Wire next.
  boost::asio::awaitable<void> logout();

  using Outcome = orvel_core::Result<Reply, orvel_source::SourceError>;

  // A LIST, UID SEARCH or FETCH written as text; anything else is refused
  // with Protocol before a byte is sent.
  boost::asio::awaitable<Outcome> query(std::string_view text);
  boost::asio::awaitable<Outcome> query_inner(std::string_view text, ReplyMode mode);
  // Any typed command.
  boost::asio::awaitable<Outcome> command(CommandBody body);
  boost::asio::awaitable<Outcome> command_inner(CommandBody body, ReplyMode mode);
  // The exchange: exactly one of `body` and `raw` (a whole line "G ... CRLF").
  boost::asio::awaitable<Outcome> run_command(std::optional<CommandBody> body, std::optional<std::string> raw,
                                              ReplyMode mode);

  // ---- Commands sent ahead of their reading (exchange.cpp).
  // Writes UID FETCH commands, texts as query_inner takes them, each under
  // the tag "G", in one write, and reads nothing: their replies wait on the
  // connection, in order, until read_ahead takes them, so the server works
  // on them while the caller does something else. Any other command first
  // reads and drops the replies still waiting. Protocol, and nothing sent,
  // when a text is not such a command.
  boost::asio::awaitable<orvel_core::Result<void, orvel_source::SourceError>> send_ahead(
      std::span<const std::string> texts);
  // The reply of the oldest command sent ahead; Protocol when none waits.
  boost::asio::awaitable<Outcome> read_ahead(ReplyMode mode);
  // Reads and drops every reply still waiting; a refusal among them is no
  // failure, a broken connection is.
  boost::asio::awaitable<orvel_core::Result<void, orvel_source::SourceError>> drop_ahead();
  // Starts reading the replies of the commands sent ahead off the connection,
  // as read_ahead(ReplyMode::Inventory) reads them, in a task of its own on
  // `executor`, so that they are read while the holder does something else;
  // read_ahead then hands them out in order. The read stops after a reply
  // that leaves the connection out of step (a failure other than a
  // refusal); what follows it is read when asked for, as before. The task
  // holds the stream and the client state while it reads, and every
  // operation of the wire waits for it first (settle); a Wire dropped or
  // replaced meanwhile stops it, and it touches nothing of the Wire.
  // `look`, when given, runs on the task on each reply read whole (it owns
  // what it uses), and what it gives rides in the reply's `derived`.
  // Nothing is started when no unread reply waits or a read already runs.
  using Look = std::function<std::any(const Reply&)>;
  void read_early(const boost::asio::any_io_executor& executor, Look look = {});
  // Waits for the read started by read_early to end and takes the stream
  // back; at once when none runs.
  boost::asio::awaitable<void> settle();
  // The same, waiting no later than `deadline`; false when the read still
  // runs then (the stream stays lent).
  boost::asio::awaitable<bool> settle_by(std::chrono::steady_clock::time_point deadline);
  // The texts of the commands sent ahead whose replies read_ahead has not
  // handed out yet, oldest first.
  std::deque<std::string> ahead;
  // What the last EXAMINE on this connection reported, with the mailbox
  // name; cleared by every other selection.
  std::optional<std::pair<std::string, MailboxState>> selected;

  // ---- Mailbox commands and IDLE.
  // Read-only selection: (UIDVALIDITY, EXISTS), each the first the server sent.
  boost::asio::awaitable<MailboxResult<std::pair<uint32_t, uint32_t>>> examine(
      std::string_view mailbox);
  // The same with HIGHESTMODSEQ; the last UIDVALIDITY and HIGHESTMODSEQ win.
  boost::asio::awaitable<MailboxResult<MailboxState>> examine_state(std::string_view mailbox);
  // A UID SEARCH command text, sent as given; the UIDs ascending, without
  // duplicates.
  boost::asio::awaitable<MailboxResult<std::vector<uint32_t>>> search_uids(std::string_view text);
  // A command the codec does not know (Gmail's items), sent as given under
  // the tag "G"; its FETCH lines of Gmail items come back in `Reply::gmail`.
  boost::asio::awaitable<Outcome> gmail_command(std::string_view text);
  boost::asio::awaitable<MailboxResult<std::vector<GmailMessage>>> gmail_messages(
      std::span<const uint32_t> uids);
  // None when the server refuses STATUS or names no UNSEEN for this mailbox.
  boost::asio::awaitable<MailboxResult<std::optional<uint32_t>>> unseen_count(
      std::string_view mailbox);
  // One IDLE cycle on the selected mailbox: true when the server sent any
  // untagged data, false when `period` passed quietly.
  boost::asio::awaitable<MailboxResult<bool>> idle(std::chrono::steady_clock::duration period);
  // The next event of the stream while in IDLE, a rejected line repaired to
  // a status where it can be; none when `deadline` passes first.
  boost::asio::awaitable<MailboxResult<std::optional<Event>>> next_idle_event(
      StreamState& state, std::chrono::steady_clock::time_point deadline);

  // The stream and client state lent to the task of read_early, and the
  // replies it has read; while it runs the Wire's own stream stands empty.
  struct Lent;
  // The read while it runs; dropping or replacing it stops the read.
  class EarlyRead {
   public:
    EarlyRead() = default;
    EarlyRead(EarlyRead&&) noexcept = default;
    EarlyRead& operator=(EarlyRead&& other) noexcept;
    ~EarlyRead();
    std::shared_ptr<Lent> lent;

   private:
    void stop() noexcept;
  };

 private:
  void take_back(Lent& lent, bool whole);

  EarlyRead early_;
  std::deque<Outcome> kept_;  // replies of the oldest commands of `ahead`, read early
};

// ---- Opening a connection (open.cpp)
struct Opened {
  Wire wire;
  Capabilities capabilities;  // as valid after sign-in
};
// ---- end of opening

}  // namespace source_imap::wire
