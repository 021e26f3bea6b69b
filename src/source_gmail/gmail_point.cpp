#include "source_gmail/gmail.hpp"

namespace source_gmail {

Pending<orvel_source::PartWrite> Gmail::hydrate(orvel_source::PartRequest, orvel_source::PartSink&) { co_return orvel_core::Err(SourceError(SourceError::Unsupported{})); }
Pending<orvel_source::PartWrite> Gmail::fetch_part(orvel_source::PartRequest, orvel_source::PartSink&) { co_return orvel_core::Err(SourceError(SourceError::Unsupported{})); }
Pending<std::vector<std::byte>> Gmail::raw_message(std::string_view, uint64_t) { co_return orvel_core::Err(SourceError(SourceError::Unsupported{})); }
Pending<std::vector<Change>> Gmail::reread(std::string_view) { co_return orvel_core::Err(SourceError(SourceError::Unsupported{})); }
Pending<std::optional<orvel_source::FoundMail>> Gmail::find_mail(std::string_view, std::string_view) { co_return orvel_core::Err(SourceError(SourceError::Unsupported{})); }
Pending<std::optional<std::vector<Change>>> Gmail::probe(orvel_source::ProbeRequest) { co_return orvel_core::Err(SourceError(SourceError::Unsupported{})); }
Pending<orvel_source::SearchPage> Gmail::search(orvel_source::RemoteQuery) { co_return orvel_core::Err(SourceError(SourceError::Unsupported{})); }
Pending<std::vector<orvel_source::FetchedPart>> Gmail::materialize_sized(std::string_view, std::string_view, uint64_t, std::optional<uint32_t>, bool) { co_return orvel_core::Err(SourceError(SourceError::Unsupported{})); }

}  // namespace source_gmail
