// Table set-up of the credential reservations, the IMAP sign-in marks and the
// account check and sync times, and the own address of IMAP accounts that
// have none; run at the engine's start.

#include <string>
#include <string_view>
#include <tuple>

#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_text/control.hpp"
#include "orvel_text/space.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_store {

namespace {

// One at sign with something on each side, and no white space or control
// character anywhere: a user name that can stand as the account's address.
bool user_name_is_address(std::string_view name) {
  const std::size_t at = name.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == name.size()) return false;
  if (name.find('@', at + 1) != std::string_view::npos) return false;
  for (std::size_t i = 0; i < name.size();) {
    char32_t c = 0;
    i += orvel_text::next_char(name, i, c);
    if (orvel_text::is_white_space(c) || orvel_text::is_control(c)) return false;
  }
  return true;
}

}  // namespace

Result<void> schema::Steps::init_credentials() {
  ORVEL_TRY(conn_.batch(R"sql(
CREATE TABLE IF NOT EXISTS imap_signin_needed(a TEXT PRIMARY KEY REFERENCES imap_accounts(a) ON DELETE CASCADE);
CREATE TABLE IF NOT EXISTS account_check_time(a TEXT PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,at_ms INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS account_sync_time(a TEXT PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,at_ms INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS pending_credential(handle TEXT PRIMARY KEY,host TEXT NOT NULL,fixture_file INTEGER NOT NULL);
)sql"));
  // Older or copied profiles may hold an IMAP account without its own
  // address; a user name that is one gives it.
  ORVEL_TRY_ASSIGN(auto unnamed,
                   (conn_.query_rows<std::string, std::string>(
                       "SELECT i.a,i.username FROM imap_accounts i JOIN accounts a ON a.id=i.a "
                       "WHERE a.endpoint IS NULL AND instr(i.username,'@')>0")));
  for (const auto& [account, user] : unnamed) {
    if (!user_name_is_address(user)) continue;
    ORVEL_TRY(conn_.execute("UPDATE accounts SET endpoint=?2 WHERE id=?1 AND endpoint IS NULL",
                            account, user));
  }
  return {};
}

Result<std::vector<schema::PendingCredential>> schema::Steps::pending_credentials() {
  ORVEL_TRY_ASSIGN(auto st,
                   conn_.prepare("SELECT handle,host,fixture_file FROM pending_credential"));
  std::vector<PendingCredential> out;
  for (;;) {
    ORVEL_TRY_ASSIGN(auto has, st.step());
    if (!has) return out;
    ORVEL_TRY_ASSIGN(auto row, (st.row<std::string, std::string, bool>()));
    auto& [handle, host, fixture_file] = row;
    out.push_back(PendingCredential{std::move(handle), std::move(host), fixture_file});
  }
}

}  // namespace orvel_store
