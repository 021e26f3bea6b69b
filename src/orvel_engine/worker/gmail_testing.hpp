#pragma once

// Test help for the engine's Gmail paths: the Gmail remote of the Gmail
// test bench's account ("acct7", address me@example.com) over its client,
// and the profile answer that names an address.

#include <memory>
#include <string>
#include <string_view>

#include "orvel_engine/worker/sync/remote.hpp"
#include "source_gmail/gmail_testing.hpp"

namespace orvel_engine::worker::testing {

inline Remote gmail_remote(std::shared_ptr<source_gmail::http::Api> api) {
  Remote r;
  r.kind = Remote::Kind::Gmail;
  r.account = "acct7";
  r.google = orvel_store::google::GoogleAccount{"acct7", "Mail", "me@example.com", "client.env"};
  r.gmail = std::move(api);
  return r;
}

inline std::string gmail_profile(std::string_view address) {
  return R"({"emailAddress":")" + std::string(address) + R"(","historyId":"55","messagesTotal":3})";
}

}  // namespace orvel_engine::worker::testing
