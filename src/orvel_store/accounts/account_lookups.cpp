// Account lookups of the read-only account commands: reads only, no
// transaction, on any store (the command line opens it read-only).

#include "orvel_store/accounts/account_book.hpp"

namespace orvel_store {

namespace {

Result<bool> has_table(Connection& conn, std::string_view name) {
  return conn.query_one<bool>("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE name=?1)", name);
}

}  // namespace

Result<bool> accounts::AccountBook::imap_signin_needed(std::string_view account) {
  ORVEL_TRY_ASSIGN(auto table, has_table(conn_, "imap_signin_needed"));
  if (!table) return false;
  return conn_.query_one<bool>("SELECT EXISTS(SELECT 1 FROM imap_signin_needed WHERE a=?1)",
                               account);
}

Result<std::string> accounts::AccountBook::folder(std::string_view account, std::string_view key) {
  ORVEL_TRY_ASSIGN(
      auto found,
      conn_.query_optional<std::string>(
          "SELECT id FROM collections WHERE a=?1 AND (id=?2 OR name=?2 OR (?2='inbox' AND "
          "role='inbox')) ORDER BY id=?2 DESC,name=?2 DESC,id LIMIT 1",
          account, key));
  if (!found) return Err(Error(Error::Invalid{"unknown mailbox"}));
  return std::move(*found);
}

Result<std::uint64_t> accounts::AccountBook::scope_count(std::string_view scope) {
  ORVEL_TRY_ASSIGN(auto table, has_table(conn_, "scope_tally"));
  if (!table) return std::uint64_t{0};
  // A negative total is a conversion error.
  return conn_.query_one<std::uint64_t>("SELECT coalesce(sum(n),0) FROM scope_tally WHERE scope=?1", scope);
}

}  // namespace orvel_store
