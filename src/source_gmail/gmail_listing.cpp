#include "source_gmail/gmail.hpp"

namespace source_gmail {

Pending<orvel_source::ChangePage> Gmail::scan(Entries&, std::string, std::string, std::optional<std::string>, uint64_t, Pass) { co_return orvel_core::Err(SourceError(SourceError::Unsupported{})); }
Pending<orvel_source::ChangePage> Gmail::chunk(Entries&, std::string, std::string, std::vector<Id>, std::optional<std::string>, bool, Pass) { co_return orvel_core::Err(SourceError(SourceError::Unsupported{})); }
Pending<void> Gmail::newest_inbox(orvel_source::ChangePage&, EntryLoader) { co_return orvel_core::Err(SourceError(SourceError::Unsupported{})); }

}  // namespace source_gmail
