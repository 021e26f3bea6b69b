#include "source_gmail/gmail.hpp"

namespace source_gmail {

Pending<orvel_source::Discovery> Gmail::discover() { co_return orvel_core::Err(SourceError(SourceError::Unsupported{})); }
boost::asio::awaitable<void> Gmail::provider_counts(std::vector<Change>&) { co_return; }
Pending<std::vector<orvel_source::PlaceCount>> Gmail::place_counts(std::span<const std::string>) { co_return orvel_core::Err(SourceError(SourceError::Unsupported{})); }

}  // namespace source_gmail
