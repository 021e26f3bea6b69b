#include "source_gmail/gmail.hpp"

namespace source_gmail {

Pending<orvel_source::ChangePage> Gmail::front(Entries&, Front) { co_return orvel_core::Err(SourceError(SourceError::Unsupported{})); }
Pending<orvel_source::ChangePage> Gmail::relist(Entries&, cursor::Relist, uint64_t) { co_return orvel_core::Err(SourceError(SourceError::Unsupported{})); }

}  // namespace source_gmail
