#include "orvelctl/local_checks.hpp"

#include "orvel_platform/secrets.hpp"

namespace orvelctl::local_checks {

namespace secrets = orvel_platform::secrets;

Outcome credentials_backend(std::ostream& out) {
  auto present = secrets::linux_files::has_secret_service();
  if (!present) return orvel_core::Err(present.error().message);
  out << (*present ? "keyring" : "files") << '\n';
  return {};
}

Outcome credentials_file(const std::filesystem::path& dir, std::ostream& out) {
  if (auto r = secrets::linux_files::enable(dir); !r) return orvel_core::Err(r.error().message);
  out << "Private credential files enabled for this profile when no Secret Service is available.\n";
  return {};
}

}  // namespace orvelctl::local_checks
