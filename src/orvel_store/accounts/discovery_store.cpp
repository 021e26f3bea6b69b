// The owner's writes after a discovery: forgetting folders the server dropped,
// the capability text, the send-as aliases, and the mailbox texts it compares.

#include "orvel_store/accounts/discovery_store.hpp"

#include <tuple>

#include "orvel_source/changes.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_store/projection/read_model.hpp"

namespace orvel_store {

namespace google {

namespace {

// Without the identity facts' table there is nothing to note.
Result<void> note_identities_seen(Connection& conn, std::string_view account, std::int64_t now_ms) {
  ORVEL_TRY_ASSIGN(auto has,
                   conn.query_one<bool>(
                       "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE name='identity_seen')"));
  if (!has) return {};
  ORVEL_TRY(
      conn.execute("INSERT INTO identity_seen SELECT a,address,?2,?2 FROM send_as WHERE a=?1 "
                   "ON CONFLICT(a,address) DO UPDATE SET last_ms=excluded.last_ms",
                   account, now_ms));
  return {};
}

}  // namespace

Result<void> replace_aliases(Connection& conn, std::string_view account,
                             const std::vector<orvel_source::SendAs>& aliases, std::int64_t now_ms) {
  for (std::string_view sql : {"DELETE FROM send_as WHERE a=?1", "DELETE FROM send_as_signature WHERE a=?1"}) {
    ORVEL_TRY(conn.execute(sql, account));
  }
  for (const auto& alias : aliases) {
    ORVEL_TRY(conn.execute("INSERT INTO send_as VALUES(?1,?2,?3,?4,?5)", account, alias.address,
                           alias.name, alias.default_, alias.verified));
    if (!alias.signature_html.empty()) {
      ORVEL_TRY(conn.execute("INSERT OR REPLACE INTO send_as_signature VALUES(?1,?2,?3)", account,
                             alias.address, alias.signature_html));
    }
  }
  ORVEL_TRY(conn.execute("INSERT OR REPLACE INTO send_as_refresh VALUES(?1,?2)", account, now_ms));
  return note_identities_seen(conn, account, now_ms);
}

}  // namespace google

using owner_services::MailboxTexts;

namespace {

bool starts_with(std::string_view text, std::string_view head) {
  return text.size() >= head.size() && text.substr(0, head.size()) == head;
}

Result<std::vector<std::string>> ids(Connection& conn, std::string_view sql, std::string_view a,
                                     std::string_view b) {
  ORVEL_TRY_ASSIGN(auto rows, conn.query_rows<std::string>(sql, a, b));
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (auto& [id] : rows) out.push_back(std::move(id));
  return out;
}

// Removes folder `folder` of `account`; `folders` are all folder ids of the
// account, so that messages of a folder named below this one are spared.
Result<void> forget_folder(Store& store, std::string_view account, const std::string& folder,
                           const std::vector<std::string>& folders) {
  Connection& conn = store.connection();
  ORVEL_TRY_ASSIGN(
      auto entries,
      ids(conn, "SELECT id FROM entries WHERE a=?1 AND substr(id,1,length(?2)+1)=?2||':'", account,
          folder));
  std::vector<std::string> deeper;
  for (const auto& other : folders)
    if (other.size() > folder.size() && starts_with(other, folder + ":")) deeper.push_back(other + ":");

  std::vector<orvel_source::Change> removals;
  for (auto& entry : entries) {
    bool theirs = false;
    for (const auto& head : deeper) theirs = theirs || starts_with(entry, head);
    if (!theirs) removals.emplace_back(orvel_source::Change::RemoveEntry{std::move(entry)});
  }
  if (!removals.empty()) {
    ORVEL_TRY(store.intake().ingest_target(account, removals));
  }

  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn));
  for (std::string_view sql :
       {"DELETE FROM imap_location WHERE a=?1 AND folder=?2", "DELETE FROM memberships WHERE a=?1 AND box=?2",
        "DELETE FROM checkpoints WHERE a=?1 AND stream=?2", "DELETE FROM collections WHERE a=?1 AND id=?2"}) {
    ORVEL_TRY(conn.execute(sql, account, folder));
  }
  ORVEL_TRY(store.read_model().publish_inner({.bump = true, .index = true}));
  return tx.commit();
}

}  // namespace

Result<std::vector<MailboxTexts>> accounts::AccountBook::account_mailboxes(std::string_view account) {
  ORVEL_TRY_ASSIGN(auto rows,
                   (conn_.query_rows<std::string, std::string, std::string>(
                       "SELECT id,name,role FROM collections WHERE a=?1 ORDER BY id", account)));
  std::vector<MailboxTexts> out;
  out.reserve(rows.size());
  for (auto& [id, name, role] : rows)
    out.push_back({std::move(id), std::move(name), std::move(role)});
  return out;
}

Result<std::int64_t> accounts::AccountBook::forget_folders(std::string_view account,
                                                           const std::vector<std::string>& keep) {
  const std::string box = std::string(account) + ":box:";
  ORVEL_TRY_ASSIGN(
      auto folders,
      ids(conn_, "SELECT id FROM collections WHERE a=?1 AND substr(id,1,length(?2))=?2", account,
          box));

  std::int64_t forgotten = 0;
  for (const auto& folder : folders) {
    bool kept = false;
    for (const auto& k : keep) kept = kept || k == folder;
    if (kept) continue;
    ORVEL_TRY(forget_folder(store_, account, folder, folders));
    ++forgotten;
  }
  return forgotten;
}

Result<bool> accounts::AccountBook::update_caps(std::string_view account, std::string_view caps) {
  Connection& conn = conn_;
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn));
  ORVEL_TRY_ASSIGN(
      auto changed,
      conn.execute("UPDATE imap_accounts SET server_caps=?2 WHERE a=?1 AND server_caps!=?2",
                   account, caps));
  if (changed != 0 && store_.projection()) {
    ORVEL_TRY(store_.read_model().publish_inner({.bump = true, .index = true}));
  }
  ORVEL_TRY(tx.commit());
  return changed != 0;
}

Result<void> accounts::AccountBook::save_aliases(std::string_view account,
                                                 const std::vector<orvel_source::SendAs>& aliases,
                                                 std::int64_t now_ms) {
  Connection& conn = conn_;
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn));
  ORVEL_TRY(google::replace_aliases(conn, account, aliases, now_ms));
  ORVEL_TRY(store_.read_model().publish_inner({.bump = true, .index = true}));
  return tx.commit();
}

}  // namespace orvel_store
