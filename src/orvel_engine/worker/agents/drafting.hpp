#pragma once

// Mail text written by the agent server in the person's own voice: the
// prompt made from the conversation and examples of the person's writing,
// the one text-generation request with its outcomes (written, refused for
// now, away, nothing usable), the tidying of the model's text, and the job
// that answers a drafting request. Everything here works only on what it is
// given and may run on any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orvel_api/answer/outcome.hpp"
#include "orvel_core/json/describe.hpp"
#include "orvel_engine/worker/agents/morvane.hpp"
#include "orvel_engine/worker/jobs/done.hpp"
#include "orvel_store/knowing/writing.hpp"

namespace orvel_engine::worker::write {

// How long the server may take to write, the route it writes on, the most
// text handed back, and the examples and last-message bytes the example
// search is given.
inline constexpr std::chrono::seconds kWriteLimit{90};
inline constexpr std::string_view kTextRoute = "/api/experimental/generate/text";
inline constexpr std::size_t kTextBytes = 20'000;
inline constexpr std::size_t kExamples = 4;
inline constexpr std::size_t kQueryBytes = 400;

// What is sent: the whole prompt, and no model (the server's choice).
struct Request {
  std::string prompt;
  std::optional<std::string> model;
};
ORVEL_RECORD(Request, prompt, model)

// A successful answer.
struct Data {
  std::string text;
};
ORVEL_RECORD(Data, text)
struct Reply {
  Data data;
};
ORVEL_RECORD(Reply, data)

// The body of a 502: why, and how long to wait when it says.
struct ServerError {
  std::optional<std::string> reason;
  std::optional<std::int64_t> retry_after_ms;
  static constexpr orvel_core::json::FieldOpts json_fields[] = {{"retry_after_ms", "retryAfterMs"}};
};
ORVEL_RECORD(ServerError, reason, retry_after_ms)

// The first `max` bytes of `text`, cut back to the start of a character
// that would straddle the end.
std::string_view head_bytes(std::string_view text, std::size_t max);

// What the examples of the person's writing are searched by: the context's
// subject, the last message's first `bytes` bytes (on a character
// boundary) and the note when there is one, joined by single spaces.
std::string example_query(const orvel_store::writing::Context& context, std::size_t bytes,
                          const std::optional<std::string>& note);

// A UTC date, "Tue 29 Dec 2026", or with `with_time` "Tue 29 Dec 2026
// 03:27 UTC"; a time outside the years -9999 to 9999 is shown as the start
// of 1970.
std::string utc(std::int64_t ms, bool with_time);
// The text fit for a double-quoted attribute: double quotes become
// apostrophes, every CR and LF one space.
std::string attr(std::string_view text);
// The text fit between the prompt's element tags: no closing tag of a
// message, an example or the draft is left whole.
std::string inside(std::string_view text);
// "Name <address>", or the one of them there is, or empty; both trimmed.
std::string described(std::string_view name, std::string_view address);
// The first word of the person's name, or "the person".
std::string first_name(std::string_view name);

// The whole prompt for a draft.
std::string prompt(const orvel_store::writing::Context& context,
                   const std::vector<orvel_store::writing::Example>& examples, std::string_view draft,
                   const std::optional<std::string>& instruction, const std::vector<std::string>& recipients,
                   bool signature_set, std::int64_t now_ms);

// The model's text as it is handed back: line breaks normalised, a fence,
// quotes and a leading subject line taken off, quoted earlier mail and a
// copy of `signature` at the end cut off, blank runs shortened, trimmed and
// at most kTextBytes.
std::string tidy(std::string_view text, std::string_view signature);

// The one request of `prompt` to the server through `call`, with the text
// tidied against `signature`.
boost::asio::awaitable<orvel_api::answer::Written> generate(morvane::HttpCall call, morvane::Client client,
                                                           std::string prompt, std::string signature);

// Sends `prompt` and answers `request` with what was written. `generation`
// is the connection's counter, `started` its value when the job was made: a
// connection set up again meanwhile answers "off" without text.
boost::asio::awaitable<Done> write_job(morvane::HttpCall call, morvane::Client client, std::string prompt,
                                       std::string signature, std::uint64_t request,
                                       std::shared_ptr<std::atomic<std::uint64_t>> generation,
                                       std::uint64_t started);

}  // namespace orvel_engine::worker::write
