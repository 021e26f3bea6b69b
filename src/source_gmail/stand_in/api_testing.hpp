#pragma once

// A real API client over HTTPS to the Gmail stand-in on loopback, signed in
// with a token and allowed to write. Test code only.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

#include "source_gmail/http/api.hpp"
#include "source_gmail/http/curl_client.hpp"
#include "source_gmail/stand_in/gmail_stand_in.hpp"

namespace source_gmail::stand_in {

// Writes the Google client file the client's sign-in reads to `path`.
inline void write_client_file(const std::filesystem::path& path) {
  std::ofstream(path) << "GOOGLE_CLIENT_ID=123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com"
                      << "\nGOOGLE_CLIENT_SECRET=s\nGOOGLE_REDIRECT_URI=http://127.0.0.1:38921/v1/oauth/cb\n";
}

// A client of `server` trusting `ca`, its client file at `config` (written
// here), its token valid for an hour and its refresh token in `vault`; none
// when the endpoints or the HTTP client cannot be made.
inline std::shared_ptr<http::Api> signed_in_api(const GmailStandIn& server, const Authority& ca,
                                                const std::filesystem::path& config,
                                                std::shared_ptr<http::Vault> vault) {
  write_client_file(config);
  auto endpoints = oauth::Endpoints::make(server.origin());
  http::CurlSettings settings;
  settings.ca_der = ca.der();
  auto client = http::curl_client(settings);
  if (!endpoints || !client) return nullptr;
  auto api = http::Api::assemble(
      std::move(*endpoints), *client, oauth::ClientConfig(oauth::ClientConfig::File{config}),
      oauth::Access{orvel_core::SecretText("token"), http::Clock::now() + std::chrono::hours(1)}, std::move(vault));
  api->write_scope = true;
  api->writes = true;
  return api;
}

}  // namespace source_gmail::stand_in
