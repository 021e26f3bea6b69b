// Reads of the person's stored Google clients, the client each account signs
// in with, its adoption and its old-grant offer. Reads only; any store.

#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/google_clients.hpp"
#include "orvel_text/ascii.hpp"

namespace orvel_store {

Result<std::optional<google_clients::StoredClient>> accounts::AccountBook::google_client(std::string_view key) {
  ORVEL_TRY_ASSIGN(auto clients, google_clients());
  for (auto& c : clients) {
    // By id exactly, or by name with ASCII letters compared without case.
    if (c.id == key || orvel_text::ascii_iequals(c.name, key))
      return std::optional<google_clients::StoredClient>{std::move(c)};
  }
  return std::optional<google_clients::StoredClient>{};
}

Result<std::vector<std::string>> accounts::AccountBook::client_addresses(std::string_view id) {
  std::vector<std::string> out;
  ORVEL_TRY_ASSIGN(auto table, conn_.has_object("google_accounts"));
  if (!table) return out;
  ORVEL_TRY_ASSIGN(auto rows, conn_.query_rows<std::string>(
                                  "SELECT ac.endpoint FROM google_accounts g JOIN accounts ac ON ac.id=g.a "
                                  "WHERE g.config_path='client:'||?1 AND ac.endpoint IS NOT NULL",
                                  id));
  for (auto& [address] : rows) out.push_back(std::move(address));
  return out;
}

Result<std::vector<std::string>> accounts::AccountBook::client_accounts(std::string_view id) {
  std::vector<std::string> out;
  ORVEL_TRY_ASSIGN(auto table, conn_.has_object("google_accounts"));
  if (!table) return out;
  ORVEL_TRY_ASSIGN(auto rows, conn_.query_rows<std::string>(
                                  "SELECT ac.name FROM google_accounts g JOIN accounts ac ON ac.id=g.a "
                                  "WHERE g.config_path='client:'||?1 ORDER BY ac.name",
                                  id));
  for (auto& [name] : rows) out.push_back(std::move(name));
  return out;
}

Result<std::optional<std::string>> accounts::AccountBook::client_name_of(std::string_view account) {
  ORVEL_TRY_ASSIGN(auto table, conn_.has_object("google_clients"));
  if (!table) return std::optional<std::string>{};
  return conn_.query_optional<std::string>(
      "SELECT c.name FROM google_accounts g JOIN google_clients c ON g.config_path='client:'||c.id "
      "WHERE g.a=?1",
      account);
}

Result<bool> accounts::AccountBook::on_built_in_client(std::string_view account) {
  ORVEL_TRY_ASSIGN(auto table, conn_.has_object("google_accounts"));
  if (!table) return false;
  return conn_.query_one<bool>(
      "SELECT EXISTS(SELECT 1 FROM google_accounts WHERE a=?1 AND config_path='builtin:google')",
      account);
}

Result<std::optional<google_clients::Adoption>> accounts::AccountBook::adoption(std::string_view account) {
  ORVEL_TRY_ASSIGN(auto table, conn_.has_object("google_adoption"));
  if (!table) return std::optional<google_clients::Adoption>{};
  ORVEL_TRY_ASSIGN(auto rows,
                   (conn_.query_rows<std::string, std::optional<std::string>, std::string,
                                     std::optional<std::string>, std::int64_t, std::int64_t>(
                       "SELECT file,client,state,reason,tries,at_ms FROM google_adoption WHERE a=?1",
                       account)));
  if (rows.empty()) return std::optional<google_clients::Adoption>{};
  auto& [file, client, state, reason, tries, at] = rows.front();
  return std::optional<google_clients::Adoption>{
      google_clients::Adoption{std::move(file), std::move(client), std::move(state), std::move(reason), tries, at}};
}

Result<std::optional<google_clients::RevokeOffer>> accounts::AccountBook::revoke_offer(std::string_view account) {
  ORVEL_TRY_ASSIGN(auto table, conn_.has_object("google_revoke_offer"));
  if (!table) return std::optional<google_clients::RevokeOffer>{};
  ORVEL_TRY_ASSIGN(auto rows, (conn_.query_rows<std::string, std::string, std::string, std::int64_t>(
                                  "SELECT credential,host,old_config,at_ms FROM google_revoke_offer "
                                  "WHERE a=?1",
                                  account)));
  if (rows.empty()) return std::optional<google_clients::RevokeOffer>{};
  auto& [credential, host, old_config, at] = rows.front();
  return std::optional<google_clients::RevokeOffer>{
      google_clients::RevokeOffer{std::move(credential), std::move(host), std::move(old_config), at}};
}

}  // namespace orvel_store
