// The operations of the IMAP source whose work is not built yet. Each answers
// Unsupported (close: succeeds) without locking the session or sending
// anything; as a body is built it moves to its own file.

#include "source_imap/imap.hpp"

namespace source_imap {

namespace os = orvel_source;
using orvel_core::Err;

namespace {
SourceError not_yet() { return SourceError::Unsupported{}; }
}  // namespace

Pending<os::PartWrite> Imap::hydrate_part(os::PartRequest, os::PartSink&) { co_return Err(not_yet()); }

Pending<os::PartWrite> Imap::part_fetch(os::PartRequest, os::PartSink&) { co_return Err(not_yet()); }

Pending<std::vector<std::byte>> Imap::raw_read(std::string_view, uint64_t) { co_return Err(not_yet()); }

}  // namespace source_imap
