#include "source_gmail/gmail.hpp"

namespace source_gmail {

Pending<orvel_source::ChangePage> Gmail::history(Entries&, HistoryWalk, EntryLoader) { co_return orvel_core::Err(SourceError(SourceError::Unsupported{})); }
Pending<std::optional<std::set<std::string>>> Gmail::label_events_since(std::vector<std::string>, std::string) { co_return orvel_core::Err(SourceError(SourceError::Unsupported{})); }

}  // namespace source_gmail
