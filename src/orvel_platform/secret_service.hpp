#pragma once

// The Secret Service client behind the credential store: one item per
// (service name, credential handle), the handle as the item's user name,
// in the session's default collection.

#include <memory>
#include <string>
#include <string_view>

#include "orvel_platform/secrets.hpp"

namespace orvel_platform::secrets {

class Keychain {
 public:
  // Connects to the Secret Service on the session bus. An absent service
  // (no session bus, ServiceUnknown, NameHasNoOwner) is told apart by absent().
  static Result<std::unique_ptr<Keychain>> connect(std::string service, std::string handle);
  ~Keychain();

  Result<orvel_core::SecretText> get();
  Result<void> set(std::string_view secret);
  // A missing item counts as removed.
  Result<void> remove();

  struct Bus;

 private:
  Keychain(std::unique_ptr<Bus> bus, std::string service, std::string handle);
  std::unique_ptr<Bus> bus_;
  std::string service_;
  std::string handle_;
};

// Whether a failure to connect means that no Secret Service is there.
bool absent(const SecretError& error) noexcept;

}  // namespace orvel_platform::secrets
