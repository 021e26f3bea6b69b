#pragma once

// Opening a folder to change mail in it, and what the SELECT reply tells:
// whether the folder may be written and which flags the server keeps.
// Shared by every IMAP write; the caller holds the session lock.

#include <cstdint>
#include <string_view>

#include "orvel_source/source.hpp"
#include "source_imap/wire/wire.hpp"

namespace source_imap::write {

using orvel_source::Pending;

// SELECT of the mailbox, no parameters. Protocol when the name cannot be
// written as an IMAP mailbox name; wire errors pass through.
Pending<wire::Reply> select(wire::Wire& wire, std::string_view mailbox);

// The server opened the folder read-write with sticky UIDs.
bool writable(const wire::Reply& selected) noexcept;

// A PERMANENTFLAGS code of the reply names `flag`. System flags match in
// any letter case, keywords and extension flags only exactly; \* is no flag.
bool permanent(const wire::Reply& selected, std::string_view flag);

// The first UIDVALIDITY code of the reply; none when there is none or its
// number cannot be read.
std::optional<uint64_t> first_uidvalidity(const wire::Reply& selected);

// The capability list holds `name`, compared exactly.
bool announced(const wire::Capabilities& capabilities, std::string_view name) noexcept;

// SELECT, then the checks every write makes before it sends a change: the
// folder still has `uidvalidity` (else InvalidCheckpoint; Protocol when the
// reply names none) and may be written (else Unsupported).
Pending<wire::Reply> open_for_write(wire::Wire& wire, std::string_view mailbox, uint32_t uidvalidity);

}  // namespace source_imap::write
