// Keyed requests: beginning a key (purge, look-up, record) and storing its
// answer. The table request_done is made with the mesh tables.

#include "orvel_store/facts/request_store.hpp"

#include <limits>
#include <optional>

#include "orvel_store/facts/mail_facts.hpp"

namespace orvel_store {

std::int64_t request_cutoff(std::int64_t now_ms) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  return now_ms < kMin + kRequestLifeMs ? kMin : now_ms - kRequestLifeMs;
}

Result<RequestBegin> facts::MailFacts::request_begin(std::string_view who, std::string_view key, std::int64_t now_ms) {
  if (who.empty() || key.empty() || key.size() > kRequestKeyMax)
    return Err(Error(Error::Invalid{"request key"}));
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  // The purge commits even when nothing is inserted, so that it runs on every
  // begin.
  ORVEL_TRY(conn_.execute("DELETE FROM request_done WHERE at_ms<=?1", request_cutoff(now_ms)));
  ORVEL_TRY_ASSIGN(auto found,
                   conn_.query_optional<std::optional<std::string>>(
                       "SELECT answer FROM request_done WHERE who=?1 AND key=?2", who, key));
  RequestBegin outcome;
  if (!found) {
    ORVEL_TRY(conn_.execute("INSERT INTO request_done(who,key,at_ms) VALUES(?1,?2,?3)", who, key,
                            now_ms));
  } else if (*found) {
    outcome = RequestBegin::Answered{std::move(**found)};
  } else {
    outcome = RequestBegin::Running{};
  }
  ORVEL_TRY(tx.commit());
  return outcome;
}

Result<void> facts::MailFacts::request_end(std::string_view who, std::string_view key, std::string_view answer) {
  ORVEL_TRY_ASSIGN(
      auto changed,
      conn_.execute("UPDATE request_done SET answer=?3 WHERE who=?1 AND key=?2 AND answer IS NULL",
                    who, key, answer));
  if (changed == 0) return Err(Error(Error::Invalid{"request already ended or expired"}));
  return {};
}

}  // namespace orvel_store
