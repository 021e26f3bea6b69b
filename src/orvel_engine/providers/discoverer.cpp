#include "orvel_engine/providers/discoverer.hpp"

#include <utility>

#include "source_gmail/discover/provider_answer.hpp"

namespace orvel_engine::providers {

MailDiscoverer::MailDiscoverer() : sources_(source_gmail::discover::system_sources()) {}

MailDiscoverer::MailDiscoverer(source_gmail::discover::Sources sources) : sources_(std::move(sources)) {}

boost::asio::awaitable<orvel_api::provider::Discovery> MailDiscoverer::discover(std::string address,
                                                                                bool public_only) {
  co_return co_await source_gmail::discover::discover(std::move(address), public_only, sources_);
}

orvel_api::provider::Discovery MailDiscoverer::offline(std::string_view address) const {
  return source_gmail::discover::offline(
      address, sources_.tables ? *sources_.tables : source_gmail::discover::ProviderTables::built_in());
}

}  // namespace orvel_engine::providers
