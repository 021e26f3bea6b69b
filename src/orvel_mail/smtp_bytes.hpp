#pragma once

// The bytes of a frozen message as they are handed to SMTP: the header
// block without its Bcc field, so the other recipients never see who was
// copied blind. Pure; any thread.

#include <optional>
#include <string>
#include <string_view>

namespace orvel_mail {

// Nothing for fewer than 4 bytes, no empty line after the header block, or
// a header block that is not UTF-8.
std::optional<std::string> smtp_bytes(std::string_view raw);

}  // namespace orvel_mail
