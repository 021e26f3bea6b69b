// Saving a Gmail account after a sign-in, its sign-in mark and cooldown,
// turning its writes off, and the rules that compare Gmail mailboxes and
// keep its label catalog in line. Every write is one transaction.

#include "orvel_store/accounts/google_accounts.hpp"

#include <set>

#include "orvel_core/json/json.hpp"
#include "orvel_source/records.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/accounts/discovery_store.hpp"
#include "orvel_store/intake/accounts.hpp"
#include "orvel_store/peer_catalog.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/sending/outbox.hpp"
#include "orvel_text/ascii.hpp"
#include "orvel_text/space.hpp"

namespace orvel_store {

namespace {

constexpr std::string_view kGmailConsumerDomain = "gmail.com";
constexpr std::string_view kGooglemailDomain = "googlemail.com";

// What a new account's save reads of a peer's catalog; other members are skipped.
struct CopiedGoogleAccount {
  std::string kind;
  std::optional<std::string> endpoint;
};
ORVEL_RECORD(CopiedGoogleAccount, kind, endpoint)

// Whether the new account is the mailbox another computer of the person's
// copied here, whose account row and collections it then keeps.
Result<bool> google_adopts_copy(Connection& conn, const google::GoogleAccount& account) {
  ORVEL_TRY_ASSIGN(auto text, repl::unsigned_catalog_text(conn, account.a));
  if (!text) return false;
  auto copy = orvel_core::json::from_text<CopiedGoogleAccount>(*text);
  if (!copy) return Err(Error(Error::Invalid{"page data"}));
  if (copy->kind != "google" || !copy->endpoint) return false;
  if (orvel_text::trim_white_space(*copy->endpoint).empty()) return false;
  return google::same_google_address(*copy->endpoint, account.endpoint);
}

Result<void> save_write_grant(Store& store, Connection& conn, const google::GoogleAccount& account, bool existing) {
  if (account.granted) {
    ORVEL_TRY(conn.execute("INSERT INTO modify_grant(a,enabled) VALUES(?1,1) ON CONFLICT(a) DO UPDATE SET enabled=1",
                           account.a));
    return {};
  }
  if (existing) ORVEL_TRY(google::cancel_pending_google_writes(store, account.a));
  ORVEL_TRY(conn.execute("DELETE FROM modify_grant WHERE a=?1", account.a));
  return {};
}

}  // namespace

namespace google {

std::string google_mailbox(std::string_view text) {
  std::string out = orvel_text::ascii_lower(orvel_text::trim_white_space(text));
  const auto at = out.rfind('@');
  if (at == std::string::npos) return out;
  const std::string_view domain = std::string_view(out).substr(at + 1);
  if (domain != kGmailConsumerDomain && domain != kGooglemailDomain) return out;
  std::string_view local = std::string_view(out).substr(0, at);
  if (const auto plus = local.find('+'); plus != std::string_view::npos) local = local.substr(0, plus);
  std::string mailbox;
  for (char c : local)
    if (c != '.') mailbox += c;
  mailbox += '@';
  mailbox += kGmailConsumerDomain;
  return mailbox;
}

bool same_google_address(std::string_view a, std::string_view b) { return google_mailbox(a) == google_mailbox(b); }

Result<void> cancel_pending_google_writes(Store& store, std::string_view account) {
  Connection& conn = store.connection();
  ORVEL_TRY(store.outbox().stop_held(account));
  ORVEL_TRY_ASSIGN(auto jobs, conn.has_object("write_job"));
  if (!jobs) return {};
  // The read model's table exists only where the read model was made.
  ORVEL_TRY_ASSIGN(auto dirty, conn.has_object("projection_dirty"));
  if (dirty)
    ORVEL_TRY(conn.execute(
      "INSERT OR IGNORE INTO projection_dirty SELECT ?1,j.thread FROM write_job j JOIN write_group g ON g.id=j.op "
      "WHERE g.a=?1 AND j.state IN ('queued','waiting','sending','uncertain','accepted')",
      account));
  ORVEL_TRY(conn.execute(
      "UPDATE write_job SET state=CASE state WHEN 'queued' THEN 'canceled' WHEN 'waiting' THEN 'canceled' "
      "WHEN 'accepted' THEN 'applied' ELSE 'disabled-unknown' END WHERE op IN (SELECT id FROM write_group WHERE "
      "a=?1) AND state IN ('queued','waiting','sending','uncertain','accepted')",
      account));
  return {};
}

Result<void> catalog_labels(Connection& conn, const orvel_source::Discovery& discovery) {
  ORVEL_TRY_ASSIGN(auto table, conn.has_object("retired_google_label"));
  if (!table) return {};
  std::set<std::string_view> listed;
  for (const auto& c : discovery.collections) listed.insert(c.id);
  ORVEL_TRY_ASSIGN(auto ids, conn.query_rows<std::string>("SELECT id FROM collections WHERE a=?1", discovery.account));
  for (const auto& [id] : ids) {
    if (listed.contains(id))
      ORVEL_TRY(conn.execute("DELETE FROM retired_google_label WHERE a=?1 AND id=?2", discovery.account, id));
    else
      ORVEL_TRY(conn.execute("INSERT OR IGNORE INTO retired_google_label VALUES(?1,?2)", discovery.account, id));
  }
  return {};
}

}  // namespace google

Result<void> accounts::AccountBook::save_google(const google::GoogleAccount& account,
                                                const orvel_source::Discovery& discovery,
                                                const std::optional<std::string>& previous,
                                                const std::vector<orvel_source::SendAs>& aliases,
                                                std::int64_t now_ms) {
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  bool adopted = false;
  if (previous) {
    ORVEL_TRY_ASSIGN(auto stored,
                     conn_.query_optional<std::string>("SELECT config_path FROM google_accounts WHERE a=?1", account.a));
    ORVEL_TRY_ASSIGN(auto changed,
                     conn_.execute("UPDATE google_accounts SET config_path=?2,credential=?3,needs_auth=0 WHERE a=?1 "
                                   "AND credential=?4",
                                   account.a, account.config_path, account.credential, *previous));
    if (changed != 1) return Err(Error(Error::Invalid{"account changed during sign-in"}));
    if (!stored || *stored == account.config_path) {
      ORVEL_TRY(conn_.execute("INSERT INTO pending_credential SELECT ?1,host,fixture_file FROM pending_credential "
                              "WHERE handle=?2",
                              *previous, account.credential));
    } else {
      // Another client: the previous grant stays at Google until the person
      // revokes it or lets it be, so it becomes the account's revoke offer.
      ORVEL_TRY(conn_.execute("INSERT OR IGNORE INTO pending_credential SELECT credential,host,(SELECT fixture FROM "
                              "profile) FROM google_revoke_offer WHERE a=?1",
                              account.a));
      ORVEL_TRY(conn_.execute("INSERT OR REPLACE INTO google_revoke_offer SELECT ?1,?2,host,?3,?4 FROM "
                              "pending_credential WHERE handle=?5",
                              account.a, *previous, *stored, now_ms, account.credential));
    }
  } else {
    ORVEL_TRY_ASSIGN(adopted, google_adopts_copy(conn_, account));
    if (!adopted)
      ORVEL_TRY(conn_.execute("INSERT INTO accounts VALUES(?1,?2,'google',?2,?3,220,'labels',0)", account.a,
                              account.name, account.endpoint));
    ORVEL_TRY(conn_.execute("INSERT INTO google_accounts VALUES(?1,?2,?3,?4,0)", account.a, account.config_path,
                            account.api_base, account.credential));
  }
  ORVEL_TRY(save_write_grant(store_, conn_, account, previous.has_value()));
  ORVEL_TRY(google::replace_aliases(conn_, account.a, aliases, now_ms));
  if (!adopted) {
    ORVEL_TRY(register_collections(conn_, discovery));
    ORVEL_TRY(google::catalog_labels(conn_, discovery));
  }
  ORVEL_TRY(conn_.execute("DELETE FROM pending_credential WHERE handle=?1", account.credential));
  if (store_.projection()) ORVEL_TRY(store_.read_model().publish_inner({.bump = true, .index = true}));
  return tx.commit();
}

Result<void> accounts::AccountBook::require_google_signin(std::string_view account,
                                                          const std::optional<std::string>& reason) {
  ORVEL_TRY(conn_.execute("UPDATE google_accounts SET needs_auth=?2 WHERE a=?1", account, google::auth_code(reason)));
  return {};
}

Result<void> accounts::AccountBook::google_cooldown(std::string_view account, std::uint64_t until_s) {
  ORVEL_TRY(conn_.execute("INSERT INTO google_cooldown VALUES(?1,?2) ON CONFLICT(a) DO UPDATE SET "
                          "until_s=max(until_s,excluded.until_s)",
                          account, static_cast<std::int64_t>(std::min<std::uint64_t>(until_s, INT64_MAX))));
  return {};
}

Result<bool> accounts::AccountBook::google_writes_enabled(std::string_view account) {
  ORVEL_TRY_ASSIGN(auto grants, google::grant_columns(conn_));
  // An account without a row is the error of a query that found none.
  return conn_.query_one<bool>("SELECT " + grants.second + " FROM google_accounts WHERE a=?1", account);
}

Result<void> accounts::AccountBook::disable_google_writes(std::string_view account) {
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY(conn_.execute("UPDATE modify_grant SET enabled=0 WHERE a=?1", account));
  ORVEL_TRY(google::cancel_pending_google_writes(store_, account));
  if (store_.projection()) ORVEL_TRY(store_.read_model().publish_inner({.bump = true, .index = true}));
  return tx.commit();
}

}  // namespace orvel_store
