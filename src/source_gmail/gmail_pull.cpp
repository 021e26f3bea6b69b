#include "source_gmail/gmail.hpp"

namespace source_gmail {

Pending<orvel_source::ChangePage> Gmail::pull(orvel_source::PullRequest) { co_return orvel_core::Err(SourceError(SourceError::Unsupported{})); }

}  // namespace source_gmail
