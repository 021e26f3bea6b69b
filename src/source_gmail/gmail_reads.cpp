// The Gmail source's single reads: one message, the profile, the identity
// check, a whole thread made into parts and the one-click check.
#include "source_gmail/gmail.hpp"

#include <string>
#include <utility>
#include <vector>

#include "orvel_source/domain.hpp"
#include "orvel_text/ascii.hpp"
#include "source_gmail/http/call_inline.hpp"

namespace source_gmail {

namespace gmail_reads {

constexpr std::uint64_t kMessageLimit = 1'048'576;
constexpr std::uint32_t kMessageUnits = 20;
constexpr std::uint64_t kProfileLimit = 65'536;
constexpr std::uint32_t kProfileUnits = 1;

std::string message_path(std::string_view id) {
  std::string p = "messages/";
  p += id;
  return p;
}

SourceError error_of(SourceError::Variant v) {
  return SourceError(std::move(v));
}

// Google's receiving servers stamp the topmost Authentication-Results field
// with this service identifier; a field from anyone else proves nothing.
bool stamped_by_google(std::string_view authserv_id) {
  return authserv_id == "mx.google.com";
}

}  // namespace gmail_reads

using namespace gmail_reads;

Pending<Message> Gmail::fetch(std::string_view id, bool metadata) {
  http::Query q =
      metadata ? headers(false)
               : query({{"format", "minimal"}, {"fields", "id,threadId,historyId,labelIds"}});
  // An id that is not Gmail's own form never reaches a request path.
  auto checked = valid(id);
  if (!checked) co_return orvel_core::Err(checked.error());
  std::string wanted(id);
  auto m =
      co_await api_->get<Message>(message_path(wanted), std::move(q), kMessageLimit, kMessageUnits);
  if (!m) co_return orvel_core::Err(std::move(m).error());
  if (m->id != wanted) co_return orvel_core::Err(error_of(SourceError::Protocol{}));
  co_return std::move(*m);
}

Pending<Profile> Gmail::profile() {
  // Built before the wait: a braced list inside a co_await trips the compiler.
  http::Query q = query({{"fields", "emailAddress,historyId,messagesTotal"}});
  constexpr std::string_view kProfilePath = "profile";
  auto p = co_await api_->get<Profile>(kProfilePath, std::move(q), kProfileLimit, kProfileUnits);
  if (!p) co_return orvel_core::Err(std::move(p).error());
  if (p->email_address.empty()) co_return orvel_core::Err(error_of(SourceError::Authorization{}));
  if (expected_ && !orvel_text::ascii_iequals(*expected_, p->email_address))
    co_return orvel_core::Err(error_of(SourceError::Authorization{}));
  if (!valid(p->history_id.value)) co_return orvel_core::Err(error_of(SourceError::Protocol{}));
  co_return std::move(*p);
}

Pending<void> Gmail::verify_identity() {
  // One check at a time per client: the first address read is kept for all.
  auto permit = co_await api_->verified_lock.acquire();
  if (!permit) co_return orvel_core::Err(error_of(SourceError::Offline{}));
  if (!api_->verified_address) {
    http::Locals own = co_await http::locals();
    own.lane = http::Lane::make(0);
    auto p = co_await http::with_locals(std::move(own), profile());
    if (!p) co_return orvel_core::Err(std::move(p).error());
    api_->verified_address = std::move(p->email_address);
  }
  if (expected_ && !orvel_text::ascii_iequals(*expected_, *api_->verified_address))
    co_return orvel_core::Err(error_of(SourceError::Authorization{}));
  co_return SourceResult<void>();
}

Pending<std::vector<parts::ThreadOutcome>> Gmail::materialize_thread(std::string_view thread,
                                                                     uint64_t budget) {
  auto permit = co_await api_->read_permits.acquire();
  if (!permit) co_return orvel_core::Err(error_of(SourceError::Offline{}));
  std::string reference(thread);  // borrowed; kept across the identity check
  auto checked = co_await verify_identity();
  if (!checked) co_return orvel_core::Err(std::move(checked).error());
  std::string prefix = conversation_id(account_, "");
  if (!std::string_view(reference).starts_with(prefix))
    co_return orvel_core::Err(error_of(SourceError::Protocol{}));
  // The thread reader refuses a malformed thread id before any request.
  std::string thread_id = reference.substr(prefix.size());
  auto made = co_await parts::materialize_thread(api_, thread_id, budget);
  if (!made) co_return orvel_core::Err(std::move(made).error());
  for (auto& [id, outcome] : *made) id = mid(id);
  co_return std::move(*made);
}

Pending<std::optional<std::string>> Gmail::one_click_check(std::string_view entry) {
  auto id = native(entry);
  if (!id) co_return orvel_core::Err(id.error());
  std::string wanted(*id);
  http::Query q = query({{"format", "metadata"},
                         {"fields", "id,payload(headers)"},
                         {"metadataHeaders", "DKIM-Signature"},
                         {"metadataHeaders", "Authentication-Results"}});
  auto m =
      co_await api_->get<Message>(message_path(wanted), std::move(q), kMessageLimit, kMessageUnits);
  if (!m) co_return orvel_core::Err(std::move(m).error());
  if (m->id != wanted) co_return orvel_core::Err(error_of(SourceError::Protocol{}));
  std::vector<std::string_view> signatures;
  std::vector<std::string_view> results;
  if (m->payload) {
    for (const auto& h : m->payload->headers) {
      if (orvel_text::ascii_iequals(h.name, "DKIM-Signature"))
        signatures.push_back(h.value);
      else if (orvel_text::ascii_iequals(h.name, "Authentication-Results"))
        results.push_back(h.value);
    }
  }
  orvel_source::domain::Trust trusted = stamped_by_google;
  co_return orvel_source::domain::one_click_signed(signatures, results, trusted);
}

}  // namespace source_gmail
