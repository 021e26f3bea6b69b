#pragma once

// Microsoft's token endpoint as the engine reaches it: each post is one
// request of its own to the registration's tenant.

#include "orvel_engine/worker/accounts/imap_open.hpp"

namespace orvel_engine::providers {

class MicrosoftTokens final : public worker::microsoft::TokenEndpoint {
 public:
  boost::asio::awaitable<orvel_core::Result<worker::microsoft::Grant, orvel_source::SourceError>> post_token(
      const worker::microsoft::Client& client, const worker::microsoft::Form& form) override;
  boost::asio::awaitable<orvel_core::Result<source_gmail::microsoft::RawAnswer, orvel_source::SourceError>> post_form(
      const worker::microsoft::Client& client, const worker::microsoft::Form& form) override;
};

}  // namespace orvel_engine::providers
