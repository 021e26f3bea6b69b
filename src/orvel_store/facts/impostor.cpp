// What the impostor check asks of the profile: whom the person has written
// to, under which names and at which domains, which domain authenticated a
// message, and whether an account is a Google account. Reads only.

#include <string>

#include "orvel_core/unicode.hpp"
#include "orvel_store/facts/mail_facts.hpp"
#include "orvel_store/people.hpp"
#include "orvel_store/store.hpp"

namespace orvel_store {

facts::MailFacts Store::mail_facts() { return facts::MailFacts(*this, conn_); }

Result<bool> facts::MailFacts::has_written_to(std::string_view account, std::string_view address) {
  const std::string key = people::lower(orvel_core::unicode::trim(address));
  return conn_.query_one<bool>(
      "SELECT EXISTS(SELECT 1 FROM correspondent WHERE a=?1 AND address=?2 AND written)", account,
      key);
}

Result<std::vector<std::string>> facts::MailFacts::written_by_name(std::string_view account,
                                                        std::string_view term) {
  ORVEL_TRY_ASSIGN(auto rows,
                   (conn_.query_rows<std::string>(
                       "SELECT p.address FROM correspondent_term t INDEXED BY correspondent_match "
                       "CROSS JOIN correspondent p ON (p.a,p.address)=(t.a,t.address) WHERE "
                       "t.a=?1 AND t.term=?2 AND p.written ORDER BY p.last_ms DESC LIMIT 8",
                       account, term)));
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (auto& [address] : rows) out.push_back(std::move(address));
  return out;
}

Result<std::vector<std::string>> facts::MailFacts::written_domains(std::string_view account) {
  ORVEL_TRY_ASSIGN(auto rows, (conn_.query_rows<std::string>(
                                  "SELECT DISTINCT lower(substr(address,instr(address,'@')+1)) "
                                  "FROM correspondent WHERE a=?1 AND written AND "
                                  "instr(address,'@')>0 LIMIT 20000",
                                  account)));
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (auto& [domain] : rows) out.push_back(std::move(domain));
  return out;
}

Result<std::optional<std::string>> facts::MailFacts::auth_read(std::string_view account,
                                                    std::string_view entry) {
  return conn_.query_optional<std::string>("SELECT domain FROM mail_auth WHERE a=?1 AND entry=?2",
                                           account, entry);
}

Result<bool> facts::MailFacts::is_google(std::string_view account) {
  ORVEL_TRY_ASSIGN(auto google, conn_.query_optional<bool>(
                                    "SELECT kind='google' FROM accounts WHERE id=?1", account));
  return google.value_or(false);
}

}  // namespace orvel_store
