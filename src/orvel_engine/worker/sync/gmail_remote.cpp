#include "orvel_engine/worker/sync/remote.hpp"
#include "source_gmail/gmail.hpp"

namespace orvel_engine::worker {

std::unique_ptr<source_gmail::Gmail> gmail_source(const Remote& remote) {
  if (remote.kind != Remote::Kind::Gmail || !remote.gmail || !remote.google) return nullptr;
  return source_gmail::Gmail::make(remote.gmail, remote.account, remote.google->endpoint, {});
}

}  // namespace orvel_engine::worker
