#include "orvel_engine/providers/providers.hpp"

#include "orvel_engine/providers/discoverer.hpp"
#include "orvel_engine/providers/ms_tokens.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"

namespace orvel_engine::providers {

void apply(const Providers& given, worker::Accounts& accounts) {
  if (given.sessions) accounts.providers().sessions = given.sessions;
  if (given.tokens) accounts.providers().tokens = given.tokens;
  if (given.discoverer) accounts.setup().discoverer = given.discoverer;
}

std::shared_ptr<const Providers> product() {
  auto out = std::make_shared<Providers>();
  out->tokens = std::make_shared<MicrosoftTokens>();
  out->discoverer = std::make_shared<MailDiscoverer>();
  return out;
}

}  // namespace orvel_engine::providers
