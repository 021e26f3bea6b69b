#pragma once

// Opening a folder for writing and reading what the server's SELECT answer
// says about it: whether it may be written, and which flags it keeps.

#include <string_view>

#include "source_imap/imap.hpp"

namespace source_imap {

// SELECT of `mailbox` without parameters, its reply as the server gave it;
// Protocol when the name cannot be sent as an IMAP mailbox name.
Pending<wire::Reply> select_mailbox(wire::Wire& wire, std::string_view mailbox);

// READ-WRITE among the reply's codes, and neither READ-ONLY nor UIDNOTSTICKY.
bool opens_writable(const wire::Reply& reply) noexcept;

// A PERMANENTFLAGS code of the reply lists `flag`: system flags ("\Seen")
// compared without regard to ASCII case, keywords exactly; "\*" never counts.
bool keeps_flag(const wire::Reply& reply, std::string_view flag) noexcept;

}  // namespace source_imap
