#include "orvel_engine/worker/accounts/secrets.hpp"

#include "orvel_api/fault_client.hpp"
#include "orvel_source/error.hpp"

namespace orvel_engine::worker::secrets {

orvel_api::fault::Fault account_fault(const SecretError& error) {
  using orvel_api::fault::Fault;
  if (error.kind != SecretError::Kind::NoService) return Fault(Fault::Credentials{});
  return orvel_api::fault::client_fault(orvel_source::FailureKind::Unavailable, orvel_source::reasons::kNoSecretService);
}

}  // namespace orvel_engine::worker::secrets
