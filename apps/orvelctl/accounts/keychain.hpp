#pragma once

// "keychain-orphans [--remove [ACCOUNT ...]]": the orphaned keychain items are
// the signed desktop build's business; here the words are checked and the
// command refused. Nothing is read or changed.

#include <span>
#include <string>
#include <string_view>

#include "orvel_core/result.hpp"

namespace orvelctl::keychain {

// `words` follow "keychain-orphans"; always an error.
orvel_core::Result<void, std::string> orphans(std::span<const std::string_view> words);

}  // namespace orvelctl::keychain
