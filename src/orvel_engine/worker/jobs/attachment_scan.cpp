#include "orvel_engine/worker/jobs/attachment_scan.hpp"

#include "orvel_core/task/runtime.hpp"
#include "orvel_core/time.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/bodies/body_reader.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_store/store.hpp"
#include "source_gmail/answers_records.hpp"

namespace orvel_engine::worker {

namespace asio = boost::asio;
using orvel_core::Err;
using orvel_core::Result;

namespace {

asio::awaitable<Result<std::vector<std::string>, Fault>> scan_pages(const std::string& account, ScanGmail& gmail) {
  std::vector<std::string> entries;
  std::optional<std::string> token;
  for (std::size_t pages = 1;; ++pages) {
    if (auto who = co_await gmail.verify_identity(); !who) co_return Err(std::move(who).error());
    std::vector<std::pair<std::string, std::string>> query = {{"q", "has:attachment"},
                                                              {"maxResults", "500"},
                                                              {"includeSpamTrash", "true"},
                                                              {"fields", "messages(id,threadId),nextPageToken"}};
    if (token) query.emplace_back("pageToken", std::move(*token));
    // Named: GCC 12 frees a temporary argument of a co_await twice.
    auto listing = gmail.list(std::move(query));
    auto page = co_await std::move(listing);
    if (!page) co_return Err(std::move(page).error());
    for (const auto& id : page->ids) {
      auto ok = source_gmail::valid(id);
      if (!ok) co_return Err(Fault::from(ok.error()));
      entries.push_back(account + ":g:m:" + id);
    }
    // The page limit keeps what the pages gave; it is no failure.
    if (!page->next_page_token || pages >= kScanPageLimit) co_return entries;
    token = std::move(page->next_page_token);
  }
}

}  // namespace

asio::awaitable<Done> attachment_scan_job(std::string account, std::shared_ptr<ScanGmail> gmail) {
  auto outcome = co_await scan_pages(account, *gmail);
  co_return Done(Done::AttachmentScan{std::move(account), std::move(outcome)});
}

Result<void, Fault> BodyReader::start_attachment_scan(const std::string& account, std::shared_ptr<ScanGmail> gmail) {
  if (attachment_scans.running.contains(account)) return {};
  auto due = owner_.store().intake().attachment_scan_due(account);
  if (!due) return Err(orvel_store::to_fault(due.error()));
  if (!*due) return {};
  auto* rt = orvel_core::task::Runtime::current();
  if (!rt) return Err(Fault(Fault::Closed{}));
  attachment_scans.running.insert_or_assign(
      account, owner_.jobs().spawn(rt->executor(), attachment_scan_job(account, std::move(gmail))));
  return {};
}

void BodyReader::scan_after_pass(const std::string& account) {
  if (!needs_.fetches(account) || !attachment_scans.gmail) return;
  auto where = needs_.remote(account);
  if (!where || where->kind != Remote::Kind::Gmail) return;
  auto gmail = attachment_scans.gmail(*where);
  if (!gmail) return;
  // Not due, already running and store errors all start nothing.
  (void)start_attachment_scan(account, std::move(gmail));
}

void BodyReader::finish_attachment_scan(Done::AttachmentScan& done) {
  attachment_scans.running.erase(done.account);
  // A failed scan is tried again after a later caught-up pass.
  if (!done.outcome) return;
  if (!owner_.store().intake().save_server_attachments(done.account, *done.outcome,
                                                       orvel_core::time::now_ms()))
    return;
  if (auto r = owner_.changed({done.account}, {}, Changed{.reader = true}); !r)
    log::note("change not announced", r.error());
}

}  // namespace orvel_engine::worker
