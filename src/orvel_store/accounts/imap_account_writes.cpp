// Registering a new IMAP account and the policy bits set when it is saved.
// The secret is already in the credential store under the reserved handle;
// registering consumes the reservation in the same transaction, so a crash
// leaves either a registered account or a reservation to clean up.

#include <openssl/sha.h>

#include "orvel_core/json/json.hpp"
#include "orvel_source/records.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/accounts/account_keys.hpp"
#include "orvel_store/imap_policy.hpp"
#include "orvel_store/intake/accounts.hpp"
#include "orvel_store/peer_catalog.hpp"
#include "orvel_store/projection/read_model.hpp"

namespace orvel_store {

namespace {

// Bits of imap_accounts.public_only.
constexpr std::int64_t kImapPublicOnly = 1;

// What registering reads of a peer's catalog; other members are skipped.
struct CopiedMailbox {
  std::string kind;
  std::optional<std::vector<std::uint8_t>> imap_mailbox;
};
ORVEL_RECORD(CopiedMailbox, kind, imap_mailbox)

}  // namespace

namespace imap {

std::array<std::uint8_t, 32> mailbox_digest(std::string_view host, std::uint16_t port, std::string_view user) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::string text = "imap:";
  for (char c : host) text += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  text += '\0';
  text += std::to_string(port);
  text += '\0';
  text += user;
  std::array<std::uint8_t, 32> out{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
  return out;
}

}  // namespace imap

namespace {

// Whether the account is a copy from another computer of the same mailbox,
// which this computer now signs in to itself.
Result<bool> adopts_copy(Connection& conn, const imap::ImapAccount& account) {
  ORVEL_TRY_ASSIGN(auto text, repl::unsigned_catalog_text(conn, account.a));
  if (!text) return false;
  auto copy = orvel_core::json::from_text<CopiedMailbox>(*text);
  if (!copy) return Err(Error(Error::Invalid{"page data"}));
  if (copy->imap_mailbox && copy->imap_mailbox->size() != 32) return Err(Error(Error::Invalid{"page data"}));
  if (copy->kind != "imap" || !copy->imap_mailbox) return false;
  const auto digest = imap::mailbox_digest(account.host, account.port, account.username);
  return std::equal(digest.begin(), digest.end(), copy->imap_mailbox->begin());
}

}  // namespace

Result<void> accounts::AccountBook::reserve_credential(const imap::ImapAccount& account) {
  ORVEL_TRY(conn_.execute("INSERT INTO pending_credential VALUES(?1,?2,?3)", account.credential, account.host,
                          account.fixture_file));
  return {};
}

Result<void> accounts::AccountBook::add_imap(const imap::ImapAccount& account, const orvel_source::Discovery& discovery) {
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  // A copied account keeps the account row and collections it came with.
  ORVEL_TRY_ASSIGN(const bool adopted, adopts_copy(conn_, account));
  // An existing row with this id fails the insert, and so the whole save.
  if (!adopted)
    ORVEL_TRY(conn_.execute("INSERT INTO accounts VALUES(?1,?3,'imap',?2,?4,180,?5,0)", account.a,
                            discovery.identity.name, account.name, discovery.identity.address,
                            filing_text(discovery)));
  ORVEL_TRY(conn_.execute(
      "INSERT INTO imap_accounts(a,host,port,tls,username,test_ca,credential,fixture_file,server_caps) "
      "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9)",
      account.a, account.host, static_cast<std::int64_t>(account.port), account.tls, account.username,
      account.test_ca, account.credential, account.fixture_file, account.server_caps));
  if (account.oauth) ORVEL_TRY(conn_.execute("UPDATE imap_accounts SET oauth=?2 WHERE a=?1", account.a, *account.oauth));
  if (account.imap_public_only)
    ORVEL_TRY(conn_.execute("UPDATE imap_accounts SET public_only=?2 WHERE a=?1", account.a, kImapPublicOnly));
  if (!adopted) ORVEL_TRY(register_collections(conn_, discovery));
  ORVEL_TRY(conn_.execute("DELETE FROM pending_credential WHERE handle=?1", account.credential));
  if (store_.projection()) ORVEL_TRY(store_.read_model().publish_inner({.bump = true, .index = true}));
  return tx.commit();
}

Result<void> accounts::AccountBook::set_receive_only(std::string_view account) {
  ORVEL_TRY(conn_.execute("UPDATE imap_accounts SET public_only=coalesce(public_only,0)|?2 WHERE a=?1", account,
                          kReceiveOnlyBit));
  return {};
}

}  // namespace orvel_store
