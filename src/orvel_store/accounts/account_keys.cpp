// Reads of the stored accounts by kind, and the lookups that tell where an
// account id is already taken.

#include "orvel_store/accounts/account_keys.hpp"


#include <iterator>
#include <tuple>

#include "orvel_store/accounts/account_book.hpp"

namespace orvel_store {

namespace {

// Whether the main schema has a column so named.
Result<bool> column_present(Connection& conn, std::string_view probe) {
  ORVEL_TRY_ASSIGN(auto row, conn.query_optional<std::int64_t>(probe));
  return row.has_value();
}

}  // namespace

Result<std::vector<imap::ImapAccount>> accounts::AccountBook::imap_accounts() {
  Connection& conn = conn_;
  ORVEL_TRY_ASSIGN(
      auto oauth,
      column_present(conn, "SELECT 1 FROM pragma_table_info('imap_accounts') WHERE name='oauth'"));
  ORVEL_TRY_ASSIGN(
      auto policy,
      column_present(conn,
                     "SELECT 1 FROM pragma_table_info('imap_accounts') WHERE name='public_only'"));
  ORVEL_TRY_ASSIGN(auto writes,
                   column_present(conn, "SELECT 1 FROM sqlite_master WHERE name='write_policy'"));

  std::string sql =
      "SELECT a,host,port,tls,username,test_ca,credential,fixture_file,server_caps,accounts.name,";
  sql += oauth ? "oauth" : "NULL";
  sql += ',';
  sql += writes ? "EXISTS(SELECT 1 FROM write_policy w WHERE w.a=imap_accounts.a)" : "0";
  sql += ',';
  sql += policy ? "coalesce(public_only,0)" : "0";
  sql += " FROM imap_accounts JOIN accounts ON accounts.id=a ORDER BY a";

  // The text depends on the schema, so it stays out of the statement cache.
  ORVEL_TRY_ASSIGN(auto st, conn.prepare_once(sql));
  std::vector<imap::ImapAccount> out;
  for (;;) {
    ORVEL_TRY_ASSIGN(auto has, st.step());
    if (!has) break;
    ORVEL_TRY_ASSIGN(
        auto row, (st.row<std::string, std::string, std::uint16_t, std::string, std::string,
                          std::optional<std::string>, std::string, bool, std::string, std::string,
                          std::optional<std::string>, bool, std::int64_t>()));
    auto& [a, host, port, tls, username, test_ca, credential, fixture_file, server_caps, name,
           oauth_text, writes_configured, bits] = row;
    out.push_back(imap::ImapAccount{std::move(a), std::move(host), port, std::move(tls), std::move(username),
                                    std::move(test_ca), std::move(credential), fixture_file,
                                    std::move(server_caps), std::move(name), std::move(oauth_text),
                                    writes_configured, (bits & 1) != 0, ((bits >> 1) & 1) != 0});
  }
  return out;
}

namespace google {

namespace {

// The reasons of the sign-in mark, from code 2 on.
constexpr std::string_view kAuthReasons[] = {"clientInvalid",  "clientDeleted", "clientDisabled",
                                             "clientNotFound", "clientRemoved", "grantEnded"};

}  // namespace

std::int64_t auth_code(const std::optional<std::string>& reason) {
  if (!reason) return 1;
  for (std::size_t i = 0; i < std::size(kAuthReasons); ++i)
    if (*reason == kAuthReasons[i]) return static_cast<std::int64_t>(i) + 2;
  return 1;
}

std::optional<std::string> auth_reason(std::int64_t code) {
  if (code < 2 || code > 7) return std::nullopt;
  return std::string(kAuthReasons[code - 2]);
}

Result<std::pair<std::string, std::string>> grant_columns(Connection& conn) {
  ORVEL_TRY_ASSIGN(auto columns, conn.query_one<std::int64_t>("SELECT count(*) FROM pragma_table_info('modify_grant')"));
  if (columns == 0) return std::pair<std::string, std::string>{"0", "0"};
  std::string granted = "EXISTS(SELECT 1 FROM modify_grant g WHERE g.a=google_accounts.a)";
  if (columns == 1)
    return std::pair{std::move(granted), std::string("EXISTS(SELECT 1 FROM modify_grant g WHERE "
                                                     "g.a=google_accounts.a AND (SELECT fixture FROM profile))")};
  return std::pair{std::move(granted),
                   std::string("EXISTS(SELECT 1 FROM modify_grant g WHERE g.a=google_accounts.a AND g.enabled)")};
}

}  // namespace google

Result<std::vector<google::GoogleAccount>> accounts::AccountBook::google_accounts() {
  Connection& conn = conn_;
  ORVEL_TRY_ASSIGN(auto table, conn.has_object("google_accounts"));
  if (!table) return std::vector<google::GoogleAccount>{};
  ORVEL_TRY_ASSIGN(auto cooldown, conn.has_object("google_cooldown"));
  ORVEL_TRY_ASSIGN(auto grants, google::grant_columns(conn));

  std::string sql =
      "SELECT google_accounts.a,accounts.name,accounts.endpoint,config_path,api_base,credential,needs_auth,";
  sql += cooldown ? "coalesce((SELECT until_s FROM google_cooldown c WHERE c.a=google_accounts.a),0)" : "0";
  sql += ',' + grants.first + ',' + grants.second;
  sql += " FROM google_accounts JOIN accounts ON accounts.id=google_accounts.a ORDER BY google_accounts.a";

  // The text depends on the schema, so it stays out of the statement cache.
  ORVEL_TRY_ASSIGN(auto st, conn.prepare_once(sql));
  std::vector<google::GoogleAccount> out;
  for (;;) {
    ORVEL_TRY_ASSIGN(auto has, st.step());
    if (!has) break;
    ORVEL_TRY_ASSIGN(
        auto row,
        (st.row<std::string, std::string, std::string, std::string, std::optional<std::string>,
                std::string, std::int64_t, std::uint64_t, bool, bool>()));
    auto& [a, name, endpoint, config_path, api_base, credential, needs_auth, until_s, granted,
           enabled] = row;
    out.push_back(google::GoogleAccount{std::move(a), std::move(name), std::move(endpoint), std::move(config_path),
                                        std::move(api_base), std::move(credential), needs_auth != 0,
                                        google::auth_reason(needs_auth), until_s, granted, enabled});
  }
  return out;
}

Result<bool> accounts::AccountBook::synthetic_key(std::string_view id) {
  return conn_.query_one<bool>(
      "SELECT EXISTS(SELECT 1 FROM accounts WHERE kind='synthetic' AND id=?1)", id);
}

Result<std::optional<std::string>> accounts::AccountBook::peer_account_id(std::string_view key) {
  Connection& conn = conn_;
  ORVEL_TRY_ASSIGN(auto copies, conn.has_object("repl_import"));
  if (!copies) return std::optional<std::string>{};
  return conn.query_optional<std::string>(
      "SELECT c.a FROM peer_catalog c JOIN accounts ac ON ac.id=c.a "
      "WHERE c.a=?1 OR (ac.name=?1 AND (SELECT count(*) FROM accounts WHERE name=?1)=1) "
      "ORDER BY c.a=?1 DESC LIMIT 1",
      key);
}

}  // namespace orvel_store
