// Ending an account's held sends when what they would go out with changes
// under them (its outgoing settings, its identity, its write permission).
// Runs on the caller's transaction on the owner's writable store.

#include <string>
#include <tuple>
#include <vector>

#include "orvel_core/json/json.hpp"
#include "orvel_mail/draft.hpp"
#include "orvel_store/sending/outbox.hpp"

namespace orvel_store {

Result<void> sending::Outbox::stop_held(std::string_view account) {
  // A profile whose sending tables were never made has nothing held.
  ORVEL_TRY_ASSIGN(auto queue, conn_.has_object("submission"));
  if (!queue) return {};
  ORVEL_TRY_ASSIGN(auto rows,
                   conn_.query_rows<std::string>("SELECT draft FROM submission WHERE a=?1 AND state='held'", account));
  // Every held draft is read before anything is written, so a bad one
  // leaves the queue and the drafts as they were.
  std::vector<std::pair<orvel_mail::Draft, std::string>> back;
  back.reserve(rows.size());
  for (auto& [text] : rows) {
    auto d = orvel_core::json::from_text<orvel_mail::Draft>(text);
    if (!d) return Err(Error(Error::Invalid{Kept("invalid compose data")}));
    back.emplace_back(std::move(*d), std::move(text));
  }
  for (const auto& [d, text] : back) {
    ORVEL_TRY(conn_.execute("INSERT OR IGNORE INTO compose_draft VALUES(?1,?2,?3,?4)", d.id, account, d.revision,
                            text));
  }
  ORVEL_TRY(conn_.execute("UPDATE submission SET state=CASE state WHEN 'held' THEN 'canceled' ELSE 'uncertain' END "
                          "WHERE a=?1 AND state IN ('held','submitting')",
                          account));
  return {};
}

}  // namespace orvel_store
