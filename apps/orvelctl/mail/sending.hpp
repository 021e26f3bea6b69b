#pragma once

// The mail words that write and send mail (`mail compose`, `draft-save`,
// `send-later`, `outgoing`, ...): the choice of a handler by word and count,
// and what the handlers share: the desk they work at, the answer checks, the
// draft and outgoing lines, option lookup and the quoted and debug forms.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "orvel_api/answer/answer.hpp"
#include "orvel_api/mail_change.hpp"
#include "orvel_api/mail_outgoing.hpp"
#include "orvel_api/reader_progress.hpp"
#include "orvel_core/result.hpp"
#include "orvel_core/task/broadcast.hpp"
#include "orvelctl/command_clock.hpp"
#include "orvelctl/engine_session.hpp"
#include "orvelctl/reading/view_commands.hpp"
#include "orvelctl/words.hpp"

namespace orvelctl::engine {
struct Call;
}  // namespace orvelctl::engine

namespace orvelctl::engine::sending {

template <class T>
using Receiver = orvel_core::task::BroadcastReceiver<T>;

// The engine's broadcasts the watching words follow. A receiver sees what is
// sent after it was taken.
class Broadcasts {
 public:
  virtual ~Broadcasts() = default;
  virtual Receiver<orvel_api::reader::DraftChange> drafts() = 0;
  virtual Receiver<orvel_api::mail::OutgoingChange> outgoing() = 0;
  virtual Receiver<orvel_api::reader::CheckProgress> send_checks() = 0;
};

// What a mail word works with: the engine link, its broadcasts, the clocks,
// standard input, the profile folder and whether the tool runs on a fixture
// profile.
struct Desk {
  Link& link;
  Broadcasts& broadcasts;
  WaitClock& clock;
  std::istream& in;
  std::filesystem::path profile;
  bool fixture = false;
};

// The error of a word, a count of words or a fixture-only word that no row
// of the table takes.
inline constexpr std::string_view kUnsupported =
    "unsupported send command or requires fixture profile";

// Runs one mail word; `words` are the words after "mail", the word first.
Outcome dispatch(Desk& desk, Words words);

// The engine-word row's handler: `call.words` hold "mail" first.
Outcome dispatch_call(Call& call);

// The envelope of a Draft answer; "invalid draft reply" for any other kind.
orvel_core::Result<orvel_mail::Draft, std::string> draft(orvel_api::answer::Answer answer);
// The message of a Submission answer; "invalid submission reply" otherwise.
orvel_core::Result<orvel_api::mail::Outgoing, std::string> outgoing(orvel_api::answer::Answer answer);

// "draft=.. revision=.. mode=.. to=.. cc=.. bcc=.. body_bytes=.. from=.. thread=.. server=.. other=.."
void print_draft(std::ostream& out, const orvel_mail::Draft& d);
// "action_id=.. state=.. filing=..", and the schedule line of a scheduled message.
void status(std::ostream& out, const orvel_api::mail::Outgoing& o);
// Waits out the undo hold of a held message: until 1 ms after its due time.
void wait_hold(WaitClock& clock, const orvel_api::mail::Outgoing& o);

// The word right after the first `name` among `words`; nothing when `name`
// is absent or the last word.
std::optional<std::string_view> look_up(Words words, std::string_view name);

using words::in_quotes;
// An optional value in debug form: None, or Some(..).
template <class T>
std::string maybe(const std::optional<T>& v);

// The request's answer, or its fault, waited for through events until
// `limit` after submission. A refused submission is the fault; the engine's
// stop ends the wait with "engine stopped".
struct Asked {
  orvel_core::Result<orvel_api::answer::Answer, orvel_api::fault::Fault> result;
};
orvel_core::Result<Asked, std::string> ask_raw(Desk& desk, orvel_api::command::Command command,
                                               std::chrono::nanoseconds limit);

// The answer printed whole, on one line.
void print_answer(std::ostream& out, const orvel_api::answer::Answer& answer);

// The answer to `command` through the link's ask_id, or its error text.
orvel_core::Result<orvel_api::answer::Answer, std::string> ask(Desk& desk,
                                                                orvel_api::command::Command command);
// Asks `command` and prints its answer whole.
Outcome ask_print(Desk& desk, orvel_api::command::Command command);

// Whole milliseconds from `start` to now.
long long since_ms(Desk& desk, Instant start);

// Takes one engine event, waiting until `until` at most: an engine failure
// ends the wait with its fault, the engine's stop with "engine stopped"; any
// other event is dropped.
Outcome take_event(Desk& desk, Instant until);
// Takes events in the same way until `until`.
Outcome idle(Desk& desk, Instant until);

// A store failure, the words' own errors and the engine's faults, as the
// word ends with them.
inline Outcome fail(std::string text) { return orvel_core::Err(std::move(text)); }

}  // namespace orvelctl::engine::sending

#include "orvel_core/json/json.hpp"

namespace orvelctl::engine::sending {

template <class T>
std::string maybe(const std::optional<T>& v) {
  return orvel_core::json::debug_text(v);
}

}  // namespace orvelctl::engine::sending
