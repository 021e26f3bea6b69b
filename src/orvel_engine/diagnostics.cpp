// The command line's diagnostic checks of provider answers and of one-click
// unsubscribe targets, and whether a built-in Google client exists.

#include <boost/describe/enum_to_string.hpp>

#include "orvel_api/fault.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/api.hpp"
#include "source_gmail/answers.hpp"
#include "source_gmail/oauth.hpp"
#include "source_gmail/one_click.hpp"
#include "source_gmail/token_answer.hpp"

namespace orvel_engine::api {

using orvel_api::fault::Fault;

namespace {

// An optional number as "Some(n)" or "None".
template <class N>
std::string some(const std::optional<N>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : std::string("None");
}

std::string error_line(const orvel_source::SourceError& e) { return "error " + Fault::from(e).code(); }

std::string token_line(std::uint16_t status, TokenAsk ask, std::span<const std::uint8_t> body) {
  auto answer = source_gmail::oauth::token_answer(status, std::as_bytes(body), ask.want_modify, ask.is_refresh);
  if (answer) {
    return std::string("ok modify=") + (answer->modify ? "true" : "false") +
           " rotated=" + (answer->refresh_token ? "true" : "false");
  }
  if (const auto* p = std::get_if<orvel_source::SourceError::Provider>(&answer.error().v)) {
    const auto& f = p->value;
    return "error " + std::string(f.reason.view()) + " kind=" + boost::describe::enum_to_string(f.kind, "?") +
           " status=" + some(f.status);
  }
  return error_line(answer.error());
}

// The address is given by its length only.
std::string profile_line(std::span<const std::uint8_t> body) {
  auto answer = source_gmail::profile_answer(std::as_bytes(body));
  if (!answer) return error_line(answer.error());
  return "ok address=" + std::to_string(answer->address.size()) + " history=" + answer->history_id +
         " total=" + some(answer->messages_total);
}

std::string answer_line(std::string_view kind, std::span<const std::uint8_t> body) {
  auto verdict = source_gmail::answer_check(kind, std::as_bytes(body));
  if (!verdict) {
    if (const auto* p = std::get_if<orvel_source::SourceError::Provider>(&verdict.error().v))
      return "error " + std::string(p->value.reason_at().view());
    return error_line(verdict.error());
  }
  if (const auto* line = std::get_if<std::string>(&*verdict)) return *line;
  return "error unknownKind";
}

}  // namespace

bool google_built_in() { return source_gmail::oauth::built_in().has_value(); }

std::string parse_check(std::string_view kind, std::uint16_t status, TokenAsk ask,
                        std::span<const std::uint8_t> body) {
  if (kind == "profile") return profile_line(body);
  if (kind == "token") return token_line(status, ask, body);
  return answer_line(kind, body);
}

std::string one_click_check(std::string_view address, bool allow_loopback) {
  orvel_core::task::RuntimeOptions opts;
  opts.thread_name = "orvel-check";
  auto rt = orvel_core::task::Runtime::build(std::move(opts));
  if (!rt) return "error runtime";
  auto gate = (*rt)->block_on(source_gmail::http::one_click_gate(std::string(address), allow_loopback, false));
  (*rt)->shutdown();
  if (!gate) return "refused " + Fault::from(gate.error()).code();
  return gate->loopback ? "allowed test-loopback" : "allowed public";
}

}  // namespace orvel_engine::api
