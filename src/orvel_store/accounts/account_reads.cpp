// Per-account reads of the directory of accounts: sync and check times, role
// assignments, write and repair counts, inventory, sending readiness and
// limits, folder progress, identities and their facts, step checks and the
// IMAP host. Reads only; any store, read-only ones included.

#include "orvel_store/accounts/account_reads.hpp"

#include <algorithm>

#include "orvel_api/mail_card.hpp"
#include "orvel_core/json/describe.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/accounts/account_keys.hpp"
#include "orvel_store/peer_catalog.hpp"
#include "orvel_text/ascii.hpp"

namespace orvel_store {

Result<std::vector<std::pair<std::string, std::int64_t>>> accounts::AccountBook::sync_times() {
  ORVEL_TRY_ASSIGN(auto table, conn_.has_object("account_sync_time"));
  std::vector<std::pair<std::string, std::int64_t>> out;
  if (!table) return out;
  ORVEL_TRY_ASSIGN(auto rows, (conn_.query_rows<std::string, std::int64_t>(
                                  "SELECT a,at_ms FROM account_sync_time")));
  for (auto& [a, at] : rows) out.emplace_back(std::move(a), at);
  return out;
}

Result<std::optional<std::int64_t>> accounts::AccountBook::last_check(std::string_view account) {
  ORVEL_TRY_ASSIGN(auto table, conn_.has_object("account_check_time"));
  if (!table) return std::optional<std::int64_t>{};
  return conn_.query_optional<std::int64_t>("SELECT at_ms FROM account_check_time WHERE a=?1", account);
}

Result<std::vector<std::pair<std::string, std::string>>> accounts::AccountBook::assigned_roles() {
  // The table is made by the first assignment; never here.
  ORVEL_TRY_ASSIGN(auto table, conn_.has_object("role_override"));
  std::vector<std::pair<std::string, std::string>> out;
  if (!table) return out;
  ORVEL_TRY_ASSIGN(auto rows,
                   (conn_.query_rows<std::string, std::string>("SELECT a,box FROM role_override")));
  for (auto& [a, box] : rows) out.emplace_back(std::move(a), std::move(box));
  return out;
}

Result<std::uint64_t> accounts::AccountBook::pending_changes(std::string_view account) {
  ORVEL_TRY_ASSIGN(auto n, conn_.query_one<std::int64_t>(
                               "SELECT count(*) FROM write_job j JOIN write_group g ON g.id=j.op "
                               "WHERE g.a=?1 AND j.state IN "
                               "('queued','handed','sending','uncertain','waiting')",
                               account));
  return static_cast<std::uint64_t>(std::max<std::int64_t>(n, 0));
}

Result<std::uint64_t> accounts::AccountBook::repair_pending(std::string_view account) {
  // A demonstration account's source has no headers to give, so none of its
  // messages can ever be repaired; counting them would show work never done.
  ORVEL_TRY_ASSIGN(auto kind, conn_.query_optional<std::string>("SELECT kind FROM accounts WHERE id=?1",
                                                                account));
  if (kind && *kind == "synthetic") return std::uint64_t{0};
  // The tallies the triggers keep, so that nothing is counted here.
  ORVEL_TRY_ASSIGN(auto tally, (conn_.query_rows<std::int64_t, std::int64_t>(
                                   "SELECT entries,signals FROM entry_tally WHERE a=?1", account)));
  std::int64_t entries = 0, signals = 0;
  if (!tally.empty()) std::tie(entries, signals) = tally.front();
  ORVEL_TRY_ASSIGN(auto sent, conn_.query_one<std::int64_t>(
                                  "SELECT count(*) FROM submission WHERE a=?1 AND local_entry IS NOT NULL",
                                  account));
  const std::int64_t left = entries - signals - sent;
  return static_cast<std::uint64_t>(std::max<std::int64_t>(left, 0));
}

Result<StoredInventory> accounts::AccountBook::inventory(std::string_view account) {
  StoredInventory out;
  ORVEL_TRY_ASSIGN(auto entries, conn_.query_optional<std::int64_t>(
                                     "SELECT entries FROM entry_tally WHERE a=?1", account));
  out.messages = static_cast<std::uint64_t>(std::max<std::int64_t>(entries.value_or(0), 0));
  ORVEL_TRY_ASSIGN(auto table, conn_.has_object("inventory_estimate"));
  if (!table) return out;
  ORVEL_TRY_ASSIGN(auto estimate, conn_.query_optional<std::int64_t>(
                                      "SELECT messages FROM inventory_estimate WHERE a=?1", account));
  if (estimate) out.estimate = static_cast<std::uint64_t>(std::max<std::int64_t>(*estimate, 0));
  return out;
}

Result<bool> accounts::AccountBook::transport_ready(std::string_view account) {
  // No accounts row is the no-row error, not "not ready".
  ORVEL_TRY_ASSIGN(auto endpoint, conn_.query_one<std::optional<std::string>>(
                                      "SELECT endpoint FROM accounts WHERE id=?1", account));
  if (!endpoint) return false;
  ORVEL_TRY_ASSIGN(auto googles, google_accounts());
  const auto g = std::find_if(googles.begin(), googles.end(), [&](const auto& x) { return x.a == account; });
  if (g != googles.end()) {
    if (!g->writes_enabled) return false;
    return conn_.query_one<bool>(
        "SELECT EXISTS(SELECT 1 FROM send_as WHERE a=?1 AND verified)", account);
  }
  ORVEL_TRY_ASSIGN(auto smtp, conn_.has_object("smtp_settings"));
  if (!smtp) return false;
  return conn_.query_one<bool>("SELECT EXISTS(SELECT 1 FROM smtp_settings WHERE a=?1)", account);
}

Result<std::optional<SendLimits>> accounts::AccountBook::send_limits(std::string_view account) {
  ORVEL_TRY_ASSIGN(auto kind, conn_.query_optional<std::string>(
                                  "SELECT kind FROM accounts WHERE id=?1", account));
  std::int64_t size = 0;
  if (kind && *kind == "google") {
    size = 26214400;
  } else {
    ORVEL_TRY_ASSIGN(auto table, conn_.has_object("smtp_size"));
    if (!table) return std::optional<SendLimits>{};
    ORVEL_TRY_ASSIGN(auto stored, conn_.query_optional<std::optional<std::int64_t>>(
                                      "SELECT size FROM smtp_size WHERE a=?1", account));
    if (!stored || !*stored || **stored <= 0) return std::optional<SendLimits>{};
    size = **stored;
  }
  // Base64 lines of 76 characters and CRLF carry 57 raw bytes in 78; 64 KiB
  // are left for the headers and the text.
  const auto s = static_cast<std::uint64_t>(size);
  const std::uint64_t room = s > 65536 ? s - 65536 : 0;
  return std::optional<SendLimits>{SendLimits{room / 78 * 57, s}};
}

Result<ImapInventory> accounts::AccountBook::imap_inventory(std::string_view account, bool all) {
  ORVEL_TRY_ASSIGN(auto rows,
                   (conn_.query_rows<std::uint64_t, std::uint64_t, std::uint64_t>(
                       "SELECT count(*),count(p.stream),count(CASE WHEN p.checkpoint IS NOT NULL AND "
                       "p.continuation IS NULL THEN 1 END) FROM collections b LEFT JOIN checkpoints p "
                       "ON (p.a,p.stream)=(b.a,b.id) WHERE b.a=?1 AND (?3 OR p.stream IS NOT NULL OR "
                       "b.name!=?2)",
                       account, std::string_view("Snoozed by Orvel"), all)));
  const auto& [folders, streams, finished] = rows.at(0);
  return ImapInventory{folders, streams, finished};
}

namespace {

// What the identities need of a peer's catalog of an account signed in only
// there: its send-as list. Every other member is skipped.
struct CatalogSendAs {
  std::string address;
  std::string name;
  bool preferred = false;
  bool verified = false;
  std::optional<std::string> signature_html;
};
struct CatalogIdentities {
  std::vector<CatalogSendAs> send_as;
};
ORVEL_RECORD(CatalogSendAs, address, name, preferred, verified, signature_html)
ORVEL_RECORD(CatalogIdentities, send_as)

// The send-as list of the account's peer catalog; none on a profile that
// never held a copy or for an account signed in here.
Result<std::optional<std::vector<orvel_source::SendAs>>> catalog_identities(Connection& conn,
                                                                           std::string_view account) {
  using Out = std::optional<std::vector<orvel_source::SendAs>>;
  ORVEL_TRY_ASSIGN(auto text, repl::unsigned_catalog_text(conn, account));
  if (!text) return Out{};
  auto read = orvel_core::json::from_text<CatalogIdentities>(*text);
  if (!read) return Err(Error(Error::Invalid{"page data"}));
  std::vector<orvel_source::SendAs> out;
  for (auto& s : read->send_as)
    out.push_back(orvel_source::SendAs{std::move(s.address), std::move(s.name), s.preferred, s.verified,
                                       std::move(s.signature_html).value_or(""), {}});
  return Out{std::move(out)};
}

// The Gmail account's stored aliases, the provider's default first, then
// by address ignoring ASCII case.
Result<std::vector<orvel_source::SendAs>> stored_aliases(Connection& conn, std::string_view account) {
  std::vector<orvel_source::SendAs> out;
  ORVEL_TRY_ASSIGN(auto aliases, conn.has_object("send_as"));
  if (!aliases) return out;
  ORVEL_TRY_ASSIGN(auto signatures, conn.has_object("send_as_signature"));
  const std::string_view sql =
      signatures ? "SELECT s.address,s.name,s.preferred,s.verified,coalesce(g.html,'') FROM send_as s "
                   "LEFT JOIN send_as_signature g ON (g.a,g.address)=(s.a,s.address) WHERE s.a=?1 "
                   "ORDER BY s.preferred DESC,s.address"
                 : "SELECT address,name,preferred,verified,'' FROM send_as WHERE a=?1 ORDER BY "
                   "preferred DESC,address";
  ORVEL_TRY_ASSIGN(auto rows,
                   (conn.query_rows<std::string, std::string, bool, bool, std::string>(sql, account)));
  for (auto& [address, name, preferred, verified, html] : rows)
    out.push_back(orvel_source::SendAs{std::move(address), std::move(name), preferred, verified,
                                       std::move(html), {}});
  return out;
}

Result<std::optional<std::string>> stored_default_from(Connection& conn, std::string_view account) {
  ORVEL_TRY_ASSIGN(auto table, conn.has_object("default_from"));
  if (!table) return std::optional<std::string>{};
  return conn.query_optional<std::string>("SELECT address FROM default_from WHERE a=?1", account);
}

}  // namespace

Result<std::vector<orvel_source::SendAs>> accounts::AccountBook::identities(std::string_view account) {
  using orvel_source::SendAs;
  ORVEL_TRY_ASSIGN(auto head, (conn_.query_rows<std::string, std::string, std::optional<std::string>>(
                                  "SELECT kind,identity_name,endpoint FROM accounts WHERE id=?1",
                                  account)));
  if (head.empty()) return Err(no_row_error());
  auto& [kind, identity_name, endpoint] = head.front();
  std::vector<SendAs> out;
  if (kind != "google") {
    if (endpoint) out.push_back(SendAs{*endpoint, identity_name, true, true, {}, {}});
    return out;
  }
  // An account signed in only on another computer sends as that computer
  // last heard from the provider.
  ORVEL_TRY_ASSIGN(auto copied, catalog_identities(conn_, account));
  if (copied) {
    out = std::move(*copied);
  } else {
    ORVEL_TRY_ASSIGN(out, stored_aliases(conn_, account));
  }

  ORVEL_TRY_ASSIGN(auto chosen, stored_default_from(conn_, account));
  if (chosen) {
    const auto same = [&](const SendAs& s) { return orvel_text::ascii_iequals(s.address, *chosen); };
    if (std::any_of(out.begin(), out.end(), [&](const SendAs& s) { return s.verified && same(s); })) {
      for (auto& s : out) s.default_ = same(s);
      std::stable_partition(out.begin(), out.end(), [](const SendAs& s) { return s.default_; });
    }
  }
  return out;
}

Result<std::vector<orvel_api::mail::IdentityFact>> accounts::AccountBook::identity_facts(std::string_view account) {
  using orvel_api::mail::IdentityFact;
  std::vector<IdentityFact> out;
  ORVEL_TRY_ASSIGN(auto checks, conn_.has_object("identity_check"));
  if (!checks) return out;
  ORVEL_TRY_ASSIGN(auto google, conn_.query_optional<bool>(
                                    "SELECT kind='google' FROM accounts WHERE id=?1", account));
  const auto last_check = [&](IdentityFact& fact) -> Result<void> {
    ORVEL_TRY_ASSIGN(auto rows, (conn_.query_rows<std::int64_t, bool, std::optional<std::string>>(
                                    "SELECT at_ms,passed,why FROM identity_check WHERE a=?1 AND "
                                    "address=?2",
                                    account, fact.address)));
    if (rows.empty()) return {};
    auto& [at, passed, why] = rows.front();
    fact.checked_ms = at;
    fact.passed = passed;
    fact.why = std::move(why);
    return {};
  };
  ORVEL_TRY_ASSIGN(auto ids, identities(account));
  for (auto& id : ids) {
    IdentityFact fact;
    fact.address = std::move(id.address);
    if (!id.verified) fact.unusable = orvel_domain::statics::Kept("notVerified");
    ORVEL_TRY(last_check(fact));
    out.push_back(std::move(fact));
  }
  if (!google.value_or(false)) return out;
  ORVEL_TRY_ASSIGN(auto seen, conn_.has_object("identity_seen"));
  const std::string_view gone_sql =
      seen ? "SELECT address FROM identity_seen WHERE a=?1 AND address NOT IN (SELECT address FROM "
             "send_as WHERE a=?1) UNION SELECT address FROM identity_check WHERE a=?1 AND address "
             "NOT IN (SELECT address FROM send_as WHERE a=?1) ORDER BY 1"
           : "SELECT address FROM identity_check WHERE a=?1 AND address NOT IN (SELECT address FROM "
             "send_as WHERE a=?1) ORDER BY 1";
  ORVEL_TRY_ASSIGN(auto gone, conn_.query_rows<std::string>(gone_sql, account));
  for (auto& [address] : gone) {
    IdentityFact fact;
    fact.address = std::move(address);
    fact.unusable = orvel_domain::statics::Kept("goneFromAccount");
    ORVEL_TRY(last_check(fact));
    out.push_back(std::move(fact));
  }
  return out;
}

Result<std::optional<StoredStepCheck>> accounts::AccountBook::step_check(std::string_view account) {
  using Out = std::optional<StoredStepCheck>;
  ORVEL_TRY_ASSIGN(auto table, conn_.has_object("step_check"));
  if (!table) return Out{};
  ORVEL_TRY_ASSIGN(auto rows, (conn_.query_rows<std::int64_t, bool, std::string>(
                                  "SELECT at_ms,ok,detail FROM step_check WHERE a=?1", account)));
  if (rows.empty()) return Out{};
  auto& [at, ok, detail] = rows.front();
  StoredStepCheck out{at, ok, {}};
  // A detail that does not read shows no rows.
  if (auto read = orvel_core::json::from_text<std::vector<StepRow>>(detail)) out.rows = std::move(*read);
  return Out{std::move(out)};
}

Result<std::optional<std::string>> accounts::AccountBook::imap_host(std::string_view account) {
  return conn_.query_optional<std::string>("SELECT host FROM imap_accounts WHERE a=?1", account);
}

}  // namespace orvel_store
