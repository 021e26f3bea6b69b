// The send check's reads and the choice of the default sender.

#include <algorithm>

#include "orvel_source/records.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/sending/outbox.hpp"
#include "orvel_store/store.hpp"
#include "orvel_text/ascii.hpp"

namespace orvel_store {

namespace {

// A send-as list older than this is refreshed before a send check.
constexpr std::int64_t kAliasesFreshMs = 900'000;

}  // namespace

Result<bool> sending::Outbox::aliases_due(std::string_view account, std::int64_t now_ms) {
  ORVEL_TRY_ASSIGN(auto table, conn_.has_object("send_as_refresh"));
  if (!table) return true;
  ORVEL_TRY_ASSIGN(auto at, conn_.query_optional<std::int64_t>("SELECT at_ms FROM send_as_refresh WHERE a=?1", account));
  return !at || now_ms - *at >= kAliasesFreshMs;
}

Result<void> sending::Outbox::set_default_from(std::string_view account, const std::optional<std::string>& address) {
  if (!address) {
    ORVEL_TRY(conn_.execute("DELETE FROM default_from WHERE a=?1", account));
    return {};
  }
  ORVEL_TRY_ASSIGN(auto identities, store_.account_book().identities(account));
  const bool verified = std::any_of(identities.begin(), identities.end(), [&](const orvel_source::SendAs& s) {
    return s.verified && orvel_text::ascii_iequals(s.address, *address);
  });
  if (!verified) return Err(Error(Error::Invalid{"from not verified"}));
  ORVEL_TRY(conn_.execute("INSERT OR REPLACE INTO default_from VALUES(?1,?2)", account, *address));
  return {};
}

Result<bool> sending::Outbox::sends_pending(std::string_view account) {
  return conn_.query_one<bool>(
      "SELECT EXISTS(SELECT 1 FROM submission WHERE a=?1 AND state IN "
      "('held','scheduled','submitting','uncertain','unconfirmed'))",
      account);
}

Result<std::pair<std::int64_t, std::string>> sending::Outbox::checked_root(std::string_view from, std::string_view to) {
  ORVEL_TRY_ASSIGN(auto rows, (conn_.query_rows<std::int64_t, std::string>(
                                  "SELECT id,mid FROM submission WHERE a=?1 AND check_to=?2 AND reply=0 AND "
                                  "confirmed=1 AND state='accepted' ORDER BY id DESC LIMIT 1",
                                  from, to)));
  if (rows.empty()) return Err(Error(Error::Invalid{"no confirmed check for these accounts"}));
  auto& [id, mid] = rows.front();
  return std::pair(id, std::move(mid));
}

}  // namespace orvel_store
