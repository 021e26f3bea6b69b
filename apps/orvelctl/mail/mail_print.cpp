#include "orvelctl/mail/mail_print.hpp"

#include <algorithm>
#include <optional>
#include <ostream>

#include "orvel_core/json/json.hpp"

namespace orvelctl::engine::mail_print {

using orvel_api::answer::Answer;
using orvel_core::Err;

orvel_core::Result<orvel_api::mail::Outgoing, std::string> outgoing(Answer answer) {
  auto* sent = std::get_if<Answer::Submission>(&answer.v);
  if (sent == nullptr) return Err(std::string("invalid submission reply"));
  return std::move(sent->value);
}

void status(std::ostream& out, const orvel_api::mail::Outgoing& m) {
  out << "action_id=" << m.id << " state=" << m.state << " filing=" << m.filing << '\n';
  if (!m.scheduled_ms) return;
  std::optional<std::int64_t> late;
  if (m.released_ms) late = std::max<std::int64_t>(0, *m.released_ms - *m.scheduled_ms);
  out << "  scheduled_ms=" << orvel_core::json::debug_text(m.scheduled_ms)
      << " released_ms=" << orvel_core::json::debug_text(m.released_ms)
      << " late_ms=" << orvel_core::json::debug_text(late) << '\n';
}

}  // namespace orvelctl::engine::mail_print
