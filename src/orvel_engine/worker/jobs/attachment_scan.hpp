#pragma once

// The Gmail attachment scan: once per Gmail account, the ids of every message
// the server says has attachments (trash and spam included), so that the
// store knows them whether or not their bodies were ever fetched. The job
// runs on the task runtime over the account's shared Gmail client; the owner
// stores its list.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orvel_api/fault.hpp"
#include "orvel_core/result.hpp"
#include "orvel_core/task/spawn.hpp"
#include "orvel_engine/worker/jobs/done.hpp"
#include "orvel_engine/worker/sync/remote.hpp"

namespace orvel_engine::worker {

// One page of a Gmail messages listing: the listed message ids, in order.
struct ScanPage {
  std::vector<std::string> ids;
  std::optional<std::string> next_page_token;
};

// The Gmail calls the scan makes, on the account's client at a background
// request rank. The Gmail API client provides them; tests give their own.
class ScanGmail {
 public:
  virtual ~ScanGmail() = default;
  // That the signed-in mailbox is still the account's.
  virtual boost::asio::awaitable<orvel_core::Result<void, Fault>> verify_identity() = 0;
  // One GET of the account's messages listing with these query parameters,
  // in this order.
  virtual boost::asio::awaitable<orvel_core::Result<ScanPage, Fault>> list(
      std::vector<std::pair<std::string, std::string>> query) = 0;
};

// The scan's calls over a Gmail remote's shared client at a background
// rank; none for any other remote (gmail_scan.cpp).
std::shared_ptr<ScanGmail> gmail_scan(const Remote& remote);

// A scan reads at most this many listing pages; more is left unread.
inline constexpr std::size_t kScanPageLimit = 400;

// Scans running, by account: at most one each.
struct AttachmentScans {
  std::map<std::string, orvel_core::task::AbortHandle, std::less<>> running;
  // The scan's calls over a Gmail remote's shared client; without one no
  // scan starts. Tests put their own here.
  std::function<std::shared_ptr<ScanGmail>(const Remote&)> gmail = gmail_scan;
};

// The scan of `account`, ending in Done::AttachmentScan with the entry ids
// in listing order.
boost::asio::awaitable<Done> attachment_scan_job(std::string account, std::shared_ptr<ScanGmail> gmail);

}  // namespace orvel_engine::worker
