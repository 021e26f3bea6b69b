// The attachment scan's calls on a Gmail account's shared client, at a
// background request rank: the identity check and the listing pages, whose
// message ids come back as the server gave them for the scan to check.

#include "orvel_engine/worker/jobs/attachment_scan.hpp"
#include "source_gmail/gmail.hpp"
#include "source_gmail/http/api.hpp"
#include "source_gmail/http/probe.hpp"

namespace orvel_engine::worker {

namespace gmail_scan_detail {

namespace asio = boost::asio;
namespace http = source_gmail::http;
using orvel_core::Err;
using orvel_core::Result;

// A listing page as sent: every listed id kept, well-formed or not.
struct Page {
  std::vector<http::newest::I> messages;
  std::optional<std::string> next_page_token;
  static constexpr orvel_core::json::FieldOpts json_fields[] = {
      {"messages", {}, orvel_core::json::Presence::Defaulted},
      {"next_page_token", "nextPageToken"},
  };
  bool operator==(const Page&) const = default;
};
ORVEL_RECORD(Page, messages, next_page_token)

// A page is read up to this many bytes and costs this many quota units.
constexpr std::uint64_t kPageLimit = 2097152;
constexpr std::uint32_t kPageUnits = 5;
// Background: behind every read a person waits for.
constexpr std::uint8_t kScanRank = 3;

class GmailScan : public ScanGmail {
 public:
  explicit GmailScan(std::unique_ptr<source_gmail::Gmail> gmail) : gmail_(std::move(gmail)) {}

  asio::awaitable<Result<void, Fault>> verify_identity() override {
    auto checking = lane_.run(gmail_->verify_identity());
    auto checked = co_await std::move(checking);
    if (!checked) co_return Err(Fault::from(checked.error()));
    co_return Result<void, Fault>{};
  }

  asio::awaitable<Result<ScanPage, Fault>> list(std::vector<std::pair<std::string, std::string>> query) override {
    auto listing = lane_.run(gmail_->api()->get<Page>("messages", std::move(query), kPageLimit, kPageUnits));
    auto page = co_await std::move(listing);
    if (!page) co_return Err(Fault::from(page.error()));
    ScanPage out;
    out.ids.reserve(page->messages.size());
    for (auto& m : page->messages) out.ids.push_back(std::move(m.id));
    out.next_page_token = std::move(page->next_page_token);
    co_return out;
  }

 private:
  std::unique_ptr<source_gmail::Gmail> gmail_;
  http::Lane lane_ = http::Lane::make(kScanRank);
};

}  // namespace gmail_scan_detail

std::shared_ptr<ScanGmail> gmail_scan(const Remote& remote) {
  auto gmail = gmail_source(remote);
  if (!gmail) return nullptr;
  return std::make_shared<gmail_scan_detail::GmailScan>(std::move(gmail));
}

}  // namespace orvel_engine::worker
