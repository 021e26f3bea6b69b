#include "source_gmail/http/api.hpp"

#include "source_gmail/http/curl_client.hpp"

namespace source_gmail::http {

Result<std::shared_ptr<Api>> Api::make(std::optional<std::string_view> api_base, const oauth::ClientConfig& client,
                                       std::optional<oauth::Access> access, std::shared_ptr<Vault> vault) {
  // On a failure the access token given is wiped as it goes, and the vault
  // is let go.
  auto endpoints = oauth::Endpoints::make(api_base);
  if (!endpoints) return orvel_core::Err(std::move(endpoints).error());
  auto http = http::client(*endpoints, client);
  if (!http) return orvel_core::Err(std::move(http).error());
  return assemble(std::move(*endpoints), std::move(*http), client, std::move(access), std::move(vault));
}

std::shared_ptr<Api> Api::assemble(oauth::Endpoints endpoints, std::shared_ptr<HttpClient> http,
                                   const oauth::ClientConfig& client, std::optional<oauth::Access> access,
                                   std::shared_ptr<Vault> vault) {
  auto api = std::make_shared<Api>();
  api->endpoints = std::move(endpoints);
  api->http = std::move(http);
  api->access = std::move(access);
  if (vault) api->grant = Grant{client, std::move(vault)};
  // The budget, queue and caches start out as their members say; only the
  // sending side of the wake-up is kept, and waiters subscribe afresh.
  auto [sender, first] = orvel_core::task::watch<std::uint64_t>(0);
  api->wakeup = std::make_shared<orvel_core::task::WatchSender<std::uint64_t>>(std::move(sender));
  return api;
}

}  // namespace source_gmail::http
