// The person's own Microsoft app registrations: table set-up and the finding
// or recording of a registration for an application and tenant, renaming
// and removing one.

#include <algorithm>
#include <chrono>

#include "orvel_core/unicode.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/google_clients.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_text/ascii.hpp"

namespace orvel_store {

namespace {

// The first `n` characters of `s` (all of it when shorter).
std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) i += orvel_core::unicode::decode(s, i).len;
  return s.substr(0, std::min(i, s.size()));
}

std::int64_t now_ms() {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return ms > 0 ? ms : 0;
}

}  // namespace

Result<void> schema::Steps::init_ms_registrations() {
  ORVEL_TRY(conn_.batch(R"sql(
CREATE TABLE IF NOT EXISTS ms_registrations(id TEXT PRIMARY KEY,name TEXT NOT NULL UNIQUE COLLATE NOCASE,app TEXT NOT NULL,tenant TEXT NOT NULL,added_ms INTEGER NOT NULL,UNIQUE(app,tenant))
)sql"));
  ORVEL_TRY_ASSIGN(auto has_oauth,
                   conn_.query_optional<std::int64_t>(
                       "SELECT 1 FROM pragma_table_info('imap_accounts') WHERE name='oauth'"));
  if (!has_oauth) return {};

  ORVEL_TRY_ASSIGN(
      auto pairs,
      (conn_.query_rows<std::string, std::string>(
          "SELECT DISTINCT json_extract(oauth,'$.app'),json_extract(oauth,'$.tenant') FROM "
          "imap_accounts WHERE oauth IS NOT NULL AND json_valid(oauth) AND "
          "coalesce(json_extract(oauth,'$.source'),'own')!='builtIn' AND "
          "json_type(oauth,'$.app')='text' AND json_type(oauth,'$.tenant')='text'")));
  const std::int64_t at = now_ms();
  for (const auto& [app, tenant] : pairs) {
    ORVEL_TRY(store_.account_book().ms_registration_for(app, tenant, at));
  }
  return {};
}

Result<std::string> accounts::AccountBook::ms_registration_for(std::string_view app, std::string_view tenant,
                                                               std::int64_t at_ms) {
  ORVEL_TRY_ASSIGN(auto found,
                   conn_.query_optional<std::string>(
                       "SELECT id FROM ms_registrations WHERE app=?1 AND tenant=?2", app, tenant));
  if (found) return std::move(*found);

  std::string base = "Microsoft app ";
  base += first_chars(app, 8);
  if (!orvel_text::ascii_iequals(tenant, "common")) {
    base += " (";
    base += tenant;
    base += ")";
  }
  std::string name = base;
  for (int counter = 2;; ++counter) {
    ORVEL_TRY_ASSIGN(
        auto taken,
        conn_.query_one<bool>("SELECT EXISTS(SELECT 1 FROM ms_registrations WHERE name=?1)", name));
    bool used = taken;
    if (!used) {
      // A client table that cannot be read names nothing.
      auto google = conn_.query_one<bool>(
          "SELECT EXISTS(SELECT 1 FROM google_clients WHERE name=?1)", name);
      used = google && *google;
    }
    if (!used) break;
    name = base + " " + std::to_string(counter);
  }
  std::string id = "ms-" + orvel_text::ascii_lower(app) + "-" + orvel_text::ascii_lower(tenant);
  ORVEL_TRY(conn_.execute("INSERT INTO ms_registrations VALUES(?1,?2,?3,?4,?5)", id, name, app,
                          tenant, at_ms));
  return id;
}

Result<void> accounts::AccountBook::rename_ms_registration(std::string_view id, std::string_view name) {
  ORVEL_TRY(conn_.execute("UPDATE ms_registrations SET name=?2 WHERE id=?1", id, name));
  return {};
}

Result<std::optional<std::vector<std::string>>> accounts::AccountBook::remove_ms_registration(std::string_view id) {
  using Out = std::optional<std::vector<std::string>>;
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY_ASSIGN(auto all, ms_registrations());
  auto found = std::find_if(all.begin(), all.end(), [&](const auto& r) { return r.id == id; });
  if (found == all.end()) return Out{};
  if (!found->accounts.empty()) return Out{std::move(found->accounts)};
  ORVEL_TRY(conn_.execute("DELETE FROM ms_registrations WHERE id=?1", id));
  ORVEL_TRY(tx.commit());
  return Out{};
}

Result<void> accounts::AccountBook::set_imap_oauth(std::string_view account, std::string_view oauth) {
  ORVEL_TRY(conn_.execute("UPDATE imap_accounts SET oauth=?2 WHERE a=?1 AND oauth IS NOT NULL", account, oauth));
  return {};
}

Result<std::optional<std::string>> accounts::AccountBook::ms_registration_of(std::string_view account) {
  using Out = std::optional<std::string>;
  ORVEL_TRY_ASSIGN(auto oauth_column, conn_.has_column("imap_accounts", "oauth"));
  if (!oauth_column) return Out{};
  ORVEL_TRY_ASSIGN(auto rows,
                   (conn_.query_rows<std::optional<std::string>, std::optional<std::string>,
                                     std::optional<std::string>>(
                       "SELECT json_extract(oauth,'$.app'),json_extract(oauth,'$.tenant'),"
                       "json_extract(oauth,'$.source') FROM imap_accounts WHERE a=?1 AND oauth IS "
                       "NOT NULL AND json_valid(oauth)",
                       account)));
  if (rows.empty()) return Out{};
  auto& [app, tenant, source] = rows.front();
  if (source && *source == "builtIn") return Out{"Tovra"};
  const std::string a = app.value_or(""), t = tenant.value_or("");
  ORVEL_TRY_ASSIGN(auto table, conn_.has_object("ms_registrations"));
  if (table) {
    ORVEL_TRY_ASSIGN(auto name, conn_.query_optional<std::string>(
                                    "SELECT name FROM ms_registrations WHERE app=?1 AND tenant=?2", a, t));
    if (name) return name;
  }
  return Out{"Microsoft app " + std::string(first_chars(a, 8))};
}

}  // namespace orvel_store
