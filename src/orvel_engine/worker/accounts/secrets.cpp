#include "orvel_engine/worker/accounts/secrets.hpp"

#include "orvel_source/error.hpp"

namespace orvel_engine::worker::secrets {

orvel_api::fault::Fault account_fault(const SecretError& error) {
  using orvel_api::fault::Fault;
  if (error.kind != SecretError::Kind::NoService) return Fault(Fault::Credentials{});
  orvel_source::ProviderFailure f;
  f.kind = orvel_source::FailureKind::Unavailable;
  f.reason = orvel_domain::statics::Kept("noSecretService");
  f.domain = orvel_domain::statics::Kept("client");
  return Fault(Fault::Provider{std::move(f)});
}

}  // namespace orvel_engine::worker::secrets
