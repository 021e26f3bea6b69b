// The person's stored Google clients listed, renamed and removed, and an
// account's old-grant offer forgotten. Writes need the writable store.

#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/google_clients.hpp"
#include "orvel_text/ascii.hpp"

namespace orvel_store {

Result<std::vector<google_clients::StoredClient>> accounts::AccountBook::google_clients() {
  std::vector<google_clients::StoredClient> out;
  ORVEL_TRY_ASSIGN(auto table, conn_.has_object("google_clients"));
  if (!table) return out;
  ORVEL_TRY_ASSIGN(auto rows,
                   (conn_.query_rows<std::string, std::string, std::string, std::string,
                                     std::optional<std::string>, std::string, std::string, std::int64_t,
                                     std::optional<std::string>>(
                       "SELECT id,name,hint,project,domain,credential,host,added_ms,client_id FROM "
                       "google_clients ORDER BY added_ms,id")));
  for (auto& [id, name, hint, project, domain, credential, host, added, client_id] : rows)
    out.push_back({std::move(id), std::move(name), std::move(hint), std::move(project), std::move(domain),
                   std::move(credential), std::move(host), added, std::move(client_id), {}});
  ORVEL_TRY_ASSIGN(auto uses, (conn_.query_rows<std::string, std::string>(
                                  "SELECT substr(g.config_path,8),ac.name FROM google_accounts g JOIN accounts "
                                  "ac ON ac.id=g.a WHERE g.config_path LIKE 'client:%' ORDER BY ac.name")));
  for (auto& c : out)
    for (auto& [client, account] : uses)
      if (client == c.id) c.accounts.push_back(account);
  return out;
}

Result<bool> accounts::AccountBook::rename_google_client(std::string_view id, std::string_view name) {
  ORVEL_TRY_ASSIGN(auto changed, conn_.execute("UPDATE google_clients SET name=?2 WHERE id=?1", id, name));
  return changed == 1;
}

Result<std::vector<std::string>> accounts::AccountBook::remove_google_client(std::string_view id) {
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  // Accounts are named by the client's id in their configuration path; with
  // any left the registration stays.
  ORVEL_TRY_ASSIGN(auto names, client_accounts(id));
  if (!names.empty()) return names;
  ORVEL_TRY(conn_.execute("DELETE FROM google_clients WHERE id=?1", id));
  ORVEL_TRY(tx.commit());
  return names;
}

Result<void> accounts::AccountBook::forget_revoke_offer(std::string_view account) {
  ORVEL_TRY(conn_.execute("DELETE FROM google_revoke_offer WHERE a=?1", account));
  return {};
}

Result<void> accounts::AccountBook::set_client_domain(std::string_view id, std::string_view domain) {
  ORVEL_TRY(conn_.execute("UPDATE google_clients SET domain=?2 WHERE id=?1", id, domain));
  return {};
}

Result<void> accounts::AccountBook::set_client_id(std::string_view id, std::string_view client_id) {
  // An identifier once known is never replaced.
  ORVEL_TRY(conn_.execute("UPDATE google_clients SET client_id=?2 WHERE id=?1 AND client_id IS NULL", id, client_id));
  return {};
}

Result<std::vector<google_clients::MsRegistration>> accounts::AccountBook::ms_registrations() {
  std::vector<google_clients::MsRegistration> out;
  ORVEL_TRY_ASSIGN(auto table, conn_.has_object("ms_registrations"));
  if (!table) return out;
  ORVEL_TRY_ASSIGN(auto rows, (conn_.query_rows<std::string, std::string, std::string, std::string, std::int64_t>(
                                  "SELECT id,name,app,tenant,added_ms FROM ms_registrations ORDER BY "
                                  "name COLLATE NOCASE,id")));
  for (auto& [id, name, app, tenant, added] : rows)
    out.push_back({std::move(id), std::move(name), std::move(app), std::move(tenant), added, {}});
  for (auto& r : out) {
    ORVEL_TRY_ASSIGN(r.accounts, ms_registration_accounts(r.app, r.tenant));
  }
  return out;
}

Result<std::optional<google_clients::MsRegistration>> accounts::AccountBook::ms_registration(std::string_view key) {
  ORVEL_TRY_ASSIGN(auto all, ms_registrations());
  for (auto& r : all)
    if (r.id == key || orvel_text::ascii_iequals(r.name, key)) return std::optional(std::move(r));
  return std::optional<google_clients::MsRegistration>();
}

Result<std::vector<std::string>> accounts::AccountBook::ms_registration_accounts(std::string_view app,
                                                                                 std::string_view tenant) {
  std::vector<std::string> out;
  ORVEL_TRY_ASSIGN(auto oauth_column, conn_.has_column("imap_accounts", "oauth"));
  if (!oauth_column) return out;
  // The built-in registration is never one of the person's own.
  ORVEL_TRY_ASSIGN(auto names, (conn_.query_rows<std::string>(
                                   "SELECT ac.name FROM imap_accounts i JOIN accounts ac ON ac.id=i.a "
                                   "WHERE i.oauth IS NOT NULL AND json_valid(i.oauth) AND "
                                   "json_extract(i.oauth,'$.app')=?1 AND json_extract(i.oauth,'$.tenant')=?2 AND "
                                   "coalesce(json_extract(i.oauth,'$.source'),'own')<>'builtIn' ORDER BY ac.name",
                                   app, tenant)));
  out.reserve(names.size());
  for (auto& [name] : names) out.push_back(std::move(name));
  return out;
}

}  // namespace orvel_store
