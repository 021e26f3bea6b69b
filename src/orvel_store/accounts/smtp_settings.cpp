// The outgoing-server rows of IMAP accounts: settings, announced size
// limit and the public-only mark of the outgoing server.

#include "orvel_store/accounts/smtp_settings.hpp"
#include "orvel_store/projection/read_model.hpp"

#include "orvel_store/accounts/account_book.hpp"

namespace orvel_store {

namespace {

// The outgoing server's bit of imap_accounts.public_only.
constexpr std::int64_t kSmtpPublicOnly = 2;

}  // namespace

Result<std::optional<submission::SmtpSettings>> accounts::AccountBook::smtp(std::string_view account) {
  ORVEL_TRY_ASSIGN(auto rows, (conn_.query_rows<std::string, std::uint16_t, bool, std::string,
                                                std::optional<std::string>, std::string, std::int64_t>(
                                  "SELECT host,port,starttls,username,credential,sent,append_copy FROM "
                                  "smtp_settings WHERE a=?1",
                                  account)));
  if (rows.empty()) return std::optional<submission::SmtpSettings>();
  auto& [host, port, starttls, username, credential, sent, append] = rows.front();
  submission::SmtpSettings s;
  s.host = std::move(host);
  s.port = port;
  s.starttls = starttls;
  s.username = std::move(username);
  s.credential = std::move(credential);
  s.sent = std::move(sent);
  // Only the two learned values keep their meaning.
  s.append_copy = (append == 1 || append == 2) ? static_cast<std::uint8_t>(append) : 0;
  return std::optional<submission::SmtpSettings>(std::move(s));
}

Result<void> accounts::AccountBook::set_smtp(std::string_view account, const submission::SmtpSettings& settings,
                                             const std::optional<submission::SmtpSettings>& previous) {
  ORVEL_TRY_ASSIGN(auto fixture, conn_.query_one<bool>("SELECT fixture FROM profile"));
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY(conn_.execute("INSERT OR REPLACE INTO smtp_settings VALUES(?1,?2,?3,?4,?5,?6,?7,?8)", account,
                          settings.host, static_cast<std::int64_t>(settings.port), settings.starttls,
                          settings.username, settings.credential, settings.sent,
                          static_cast<std::int64_t>(settings.append_copy)));
  if (settings.credential)
    ORVEL_TRY(conn_.execute("DELETE FROM pending_credential WHERE handle=?1", *settings.credential));
  if (previous && previous->credential)
    ORVEL_TRY(conn_.execute("INSERT OR IGNORE INTO pending_credential VALUES(?1,?2,?3)", *previous->credential,
                            previous->host, fixture));
  ORVEL_TRY(store_.read_model().publish_inner({}));
  return tx.commit();
}

Result<void> accounts::AccountBook::set_smtp_size(std::string_view account, std::optional<std::uint64_t> size, std::int64_t at_ms) {
  std::optional<std::int64_t> stored;
  if (size) stored = static_cast<std::int64_t>(std::min<std::uint64_t>(*size, INT64_MAX));
  ORVEL_TRY(conn_.execute("INSERT OR REPLACE INTO smtp_size VALUES(?1,?2,?3)", account, stored, at_ms));
  return {};
}

Result<void> accounts::AccountBook::set_smtp_public(std::string_view account, bool on) {
  if (on) {
    ORVEL_TRY(conn_.execute("UPDATE imap_accounts SET public_only=coalesce(public_only,0)|?2 WHERE a=?1", account,
                            kSmtpPublicOnly));
  } else {
    ORVEL_TRY(conn_.execute("UPDATE imap_accounts SET public_only=coalesce(public_only,0)&~?2 WHERE a=?1", account,
                            kSmtpPublicOnly));
  }
  return {};
}

}  // namespace orvel_store
