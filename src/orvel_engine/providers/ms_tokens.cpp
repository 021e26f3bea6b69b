#include "orvel_engine/providers/ms_tokens.hpp"

namespace orvel_engine::providers {

boost::asio::awaitable<orvel_core::Result<worker::microsoft::Grant, orvel_source::SourceError>>
MicrosoftTokens::post_token(const worker::microsoft::Client& client, const worker::microsoft::Form& form) {
  co_return co_await source_gmail::microsoft::post_token(form, client);
}

boost::asio::awaitable<orvel_core::Result<source_gmail::microsoft::RawAnswer, orvel_source::SourceError>>
MicrosoftTokens::post_form(const worker::microsoft::Client& client, const worker::microsoft::Form& form) {
  co_return co_await source_gmail::microsoft::post_form(form, client);
}

}  // namespace orvel_engine::providers
