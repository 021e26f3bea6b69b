#pragma once

// What the mail words share for their answers: the outgoing message of a
// submission answer and its status lines.

#include <iosfwd>
#include <string>

#include "orvel_api/answer/answer.hpp"
#include "orvel_api/mail_outgoing.hpp"
#include "orvel_core/result.hpp"

namespace orvelctl::engine::mail_print {

// The message of a Submission answer; "invalid submission reply" for any
// other kind.
orvel_core::Result<orvel_api::mail::Outgoing, std::string> outgoing(orvel_api::answer::Answer answer);

// "action_id={} state={} filing={}", and for a scheduled message a second
// line with its scheduled and release times and the lateness.
void status(std::ostream& out, const orvel_api::mail::Outgoing& message);

}  // namespace orvelctl::engine::mail_print
