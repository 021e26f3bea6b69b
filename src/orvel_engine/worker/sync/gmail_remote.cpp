#include "orvel_engine/worker/sync/remote.hpp"
#include "source_gmail/gmail.hpp"

namespace orvel_engine::worker {

std::unique_ptr<source_gmail::Gmail> gmail_source(const Remote& remote,
                                                  std::vector<orvel_source::ReplicaEntry> entries) {
  if (remote.kind != Remote::Kind::Gmail || !remote.gmail || !remote.google) return nullptr;
  return source_gmail::Gmail::make(remote.gmail, remote.account, remote.google->endpoint, std::move(entries));
}

boost::asio::awaitable<orvel_core::Result<std::unique_ptr<orvel_source::Source>, orvel_api::fault::Fault>>
SourceOpener::source(const Remote& remote, const std::filesystem::path& profile) {
  if (auto gmail = gmail_source(remote)) co_return std::unique_ptr<orvel_source::Source>(std::move(gmail));
  auto opening = open_source(remote, profile);
  auto fresh = co_await std::move(opening);
  if (!fresh) co_return orvel_core::Err(std::move(fresh).error());
  co_return std::move(fresh->source);
}

}  // namespace orvel_engine::worker
