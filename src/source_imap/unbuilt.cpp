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

Pending<os::ChangePage> Imap::pull_entry(os::PullRequest) { co_return Err(not_yet()); }

}  // namespace source_imap
