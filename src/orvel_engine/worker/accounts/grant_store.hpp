#pragma once

// The vaults of a Gmail account's client: the refresh grant in the
// credential store under the account's handle, which stops answering the
// moment the client is retired; and a grant already read, with the store a
// rotated grant goes to.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "orvel_core/secret.hpp"
#include "orvel_engine/worker/accounts/google.hpp"
#include "source_gmail/http/api.hpp"

namespace orvel_engine::worker::google {

class GrantStore : public source_gmail::http::Vault {
 public:
  GrantStore(std::string host, std::filesystem::path profile, std::string handle, std::shared_ptr<Live> live,
             bool fixture)
      : host_(std::move(host)),
        profile_(std::move(profile)),
        handle_(std::move(handle)),
        live_(std::move(live)),
        fixture_(fixture) {}
  // Both hold the live flag's lock throughout, so a retirement waits for
  // them and every later call sees it: Authorization once retired,
  // Credentials for any trouble with the credential store.
  source_gmail::http::Result<orvel_core::SecretText> load() override;
  source_gmail::http::Result<void> replace(orvel_core::SecretText refresh_token) override;

 private:
  std::string host_;
  std::filesystem::path profile_;
  std::string handle_;
  std::shared_ptr<Live> live_;
  bool fixture_ = false;
};

class PreRead : public source_gmail::http::Vault {
 public:
  PreRead(orvel_core::SecretText token, std::shared_ptr<GrantStore> store)
      : token_(std::move(token)), store_(std::move(store)) {}
  // A grant read beforehand, rotated into a new store for `handle` with a
  // live flag of its own.
  static std::shared_ptr<PreRead> token(orvel_core::SecretText token, const std::filesystem::path& profile,
                                        std::string handle, std::string host, bool fixture);
  source_gmail::http::Result<orvel_core::SecretText> load() override { return token_; }
  // Through the store; Credentials without one.
  source_gmail::http::Result<void> replace(orvel_core::SecretText refresh_token) override;

 private:
  orvel_core::SecretText token_;
  std::shared_ptr<GrantStore> store_;
};

}  // namespace orvel_engine::worker::google
