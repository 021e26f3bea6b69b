#pragma once

// IMAP commands as the client sends them: a kind, the UID flag, and the text
// after the tag in pieces, of which literals wait for the server's
// continuation request. Names go through `astring`, which refuses CR, LF and
// NUL, so no name can end a command line early or start another.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_core/secret.hpp"

namespace source_imap::wire {

struct CommandBody {
  enum class Kind : uint8_t {
    Capability, Starttls, Login, Noop, Logout, Select, Examine, List, Status, Search, Fetch, Store, Copy, Move,
    Append, Expunge, Enable, Create,
  };
  struct Piece {
    std::string bytes;
    bool literal = false;  // sent as a synchronizing literal
  };

  Kind kind = Kind::Noop;
  bool uid = false;
  std::vector<Piece> pieces;  // the command after "TAG "; the first begins with its name
  bool secret = false;        // the pieces hold a password: wiped once sent

  CommandBody() = default;
  CommandBody(const CommandBody&) = default;
  CommandBody(CommandBody&&) noexcept = default;
  CommandBody& operator=(const CommandBody&) = default;
  CommandBody& operator=(CommandBody&&) noexcept = default;
  ~CommandBody();

  // A command without arguments, or with arguments already in IMAP syntax
  // (sequence sets, item lists, search keys).
  static CommandBody plain(Kind kind, bool uid, std::string_view words);

  // Commands that carry names. None when a name holds CR, LF or NUL.
  static std::optional<CommandBody> login(std::string_view user, const orvel_core::SecretText& password);
  static std::optional<CommandBody> examine(std::string_view mailbox);
  static std::optional<CommandBody> select(std::string_view mailbox);
  static std::optional<CommandBody> status(std::string_view mailbox, std::string_view items);
  static std::optional<CommandBody> list(std::string_view reference, std::string_view pattern);
  // `kind` is Copy or Move.
  static std::optional<CommandBody> transfer(Kind kind, bool uid, std::string_view set, std::string_view mailbox);
  static std::optional<CommandBody> append(std::string_view mailbox, std::string_view flags, std::string_view message);
  static std::optional<CommandBody> create(std::string_view mailbox);

  // The whole command with `tag` as one text, literal headers and data in
  // line; for logs of tests and for raw sending.
  std::string text(std::string_view tag) const;
};

// Appends `s` as an IMAP astring (atom, quoted string, or literal piece for
// 8-bit text). False, with nothing appended, when `s` holds CR, LF or NUL.
bool append_astring(std::vector<CommandBody::Piece>& pieces, std::string_view s);

// Decodes one command line "TAG ... CRLF" that the program wrote as text:
// LIST, UID SEARCH, FETCH or UID FETCH, arguments without literals. None for
// any other command, a malformed line, or bytes after the line's end.
std::optional<CommandBody> decode_query(std::string_view line);

}  // namespace source_imap::wire
