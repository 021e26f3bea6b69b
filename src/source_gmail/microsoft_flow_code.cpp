// Waiting for the browser's redirect, or for the URL the person pastes.

#include "source_gmail/microsoft_flow.hpp"
#include "source_gmail/oauth/listener.hpp"

namespace source_gmail::microsoft {
namespace {

using orvel_core::Err;
using orvel_core::SecretText;
namespace task = orvel_core::task;

bool refusal_word(const Result<SecretText>& outcome) {
  return !outcome && std::holds_alternative<SourceError::Provider>(outcome.error().v);
}

}  // namespace

std::string_view page_for(const Result<SecretText>& outcome) {
  if (outcome) return kSignedInPage;
  if (refusal_word(outcome)) return kRefusedPage;
  return oauth::kNotWaitingPage;
}

boost::asio::awaitable<Result<SecretText>> Flow::code(task::OneshotReceiver<SecretText> pasted) {
  co_return co_await code_within(std::move(pasted), kCodeWait);
}

boost::asio::awaitable<Result<SecretText>> Flow::code_within(task::OneshotReceiver<SecretText> pasted,
                                                             task::Clock::duration wait) {
  oauth::CodeJudge judge{[state = state_, port = port_](std::string_view url) {
                           return validate_redirect(url, state, port);
                         },
                         &page_for};
  co_return co_await oauth::wait_for_code(listener_, pasted, std::move(judge), wait);
}

}  // namespace source_gmail::microsoft
