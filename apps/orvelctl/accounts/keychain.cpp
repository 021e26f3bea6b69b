#include "orvelctl/accounts/keychain.hpp"

namespace orvelctl::keychain {

orvel_core::Result<void, std::string> orphans(std::span<const std::string_view> words) {
  constexpr std::string_view kSigned =
      "keychain-orphans: only the released, signed orvelctl runs this";
  constexpr std::string_view kUsage = "keychain-orphans [--remove [ACCOUNT ...]]";
  if (words.empty()) return orvel_core::Err(std::string(kSigned));
  if (words[0] != "--remove") return orvel_core::Err(std::string(kUsage));
  for (auto account : words.subspan(1))
    if (account.starts_with("--") && account.size() > 1) return orvel_core::Err(std::string(kUsage));
  return orvel_core::Err(std::string(kSigned));
}

}  // namespace orvelctl::keychain
