// Which queued writes an account may send now, which of them travel in one
// provider request, their claims, and what their outcomes leave behind.

#include "orvel_store/store.hpp"

namespace orvel_store {

namespace {
Error not_yet() { return Error(Error::Invalid{"not built"}); }
}  // namespace

Result<std::optional<orvel_api::mail::Job>> Store::next_write(std::string_view, std::int64_t) { return Err(not_yet()); }
Result<std::vector<orvel_api::mail::Job>> Store::next_batch(std::string_view, std::size_t) { return Err(not_yet()); }
Result<std::vector<orvel_api::mail::Job>> Store::claim_batch(const std::vector<orvel_api::mail::Job>&) {
  return Err(not_yet());
}
Result<void> Store::finish_write(const orvel_api::mail::Job&, std::string_view, const std::optional<std::string>&) {
  return Err(not_yet());
}
Result<void> Store::finish_write_reason(const orvel_api::mail::Job&, std::string_view,
                                        const std::optional<std::string>&, const std::optional<std::string>&) {
  return Err(not_yet());
}
Result<void> Store::finish_each(
    const std::vector<std::tuple<orvel_api::mail::Job, std::string, std::optional<std::string>>>&) {
  return Err(not_yet());
}
Result<void> Store::finish_batch(const std::vector<orvel_api::mail::Job>&, std::string_view,
                                 const std::optional<std::string>&) {
  return Err(not_yet());
}
Result<std::vector<orvel_api::mail::Job>> Store::sending_jobs(std::string_view) { return Err(not_yet()); }
Result<orvel_api::mail::Job> Store::job(std::int64_t) { return Err(not_yet()); }
Result<std::int64_t> Store::job_created(const orvel_api::mail::Job&) { return Err(not_yet()); }
Result<std::vector<std::string>> Store::own_recent_writes(std::string_view, std::int64_t) { return Err(not_yet()); }
Result<std::optional<std::int64_t>> Store::last_sync_ms(std::string_view) { return Err(not_yet()); }
Result<bool> Store::mail_pending(std::string_view) { return Err(not_yet()); }
Result<std::vector<std::string>> Store::labels_due(std::string_view) { return Err(not_yet()); }

}  // namespace orvel_store
