#pragma once

// The mail server discovery as the engine asks for it: the provider tables,
// then the name servers and autoconfiguration documents of `sources`.
// Shared by the owner and its discovery jobs; any thread.

#include <string>
#include <string_view>

#include "orvel_engine/worker/accounts/discover.hpp"
#include "source_gmail/discover/discover.hpp"

namespace orvel_engine::providers {

class MailDiscoverer final : public worker::Discoverer {
 public:
  // The system's name servers and HTTPS downloads over the built-in tables.
  MailDiscoverer();
  explicit MailDiscoverer(source_gmail::discover::Sources sources);

  // Each run gets its own copy of the sources.
  boost::asio::awaitable<orvel_api::provider::Discovery> discover(std::string address, bool public_only) override;
  orvel_api::provider::Discovery offline(std::string_view address) const override;

 private:
  source_gmail::discover::Sources sources_;
};

}  // namespace orvel_engine::providers
