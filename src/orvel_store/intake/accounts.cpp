// Registering accounts and collections.

#include "orvel_store/intake/accounts.hpp"

#include <map>
#include <string>
#include <tuple>

#include "orvel_store/accounts/google_accounts.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/roles.hpp"

namespace orvel_store {

namespace {

using orvel_source::CollectionRole;
using orvel_source::Discovery;

constexpr std::string_view kUpsertAccount =
    "INSERT INTO accounts VALUES(?1,?2,?3,?4,?5,?6,?7,?8)\n"
    "            ON CONFLICT(id) DO UPDATE SET name=CASE WHEN accounts.kind IN ('imap','google') "
    "THEN accounts.name ELSE excluded.name END,archivable=excluded.archivable WHERE "
    "accounts.archivable!=excluded.archivable OR (accounts.kind NOT IN ('imap','google') AND "
    "accounts.name!=excluded.name)";

// Replaces the account's label colours when they differ from the stored set.
Result<void> write_colors(Connection& conn, const Discovery& d) {
  std::map<std::string, std::pair<std::string, std::string>> wanted;
  for (const auto& c : d.colors) wanted.insert_or_assign(c.id, std::pair{c.bg, c.fg});

  bool same = true;
  std::size_t stored = 0;
  {
    ORVEL_TRY_ASSIGN(auto st,
                     conn.prepare("SELECT id,bg,fg FROM label_color WHERE a=?1 ORDER BY id"));
    ORVEL_TRY(st.bind_all(d.account));
    auto it = wanted.begin();
    for (;;) {
      ORVEL_TRY_ASSIGN(auto has, st.step());
      if (!has) break;
      ORVEL_TRY_ASSIGN(auto row, (st.row<std::string, std::string, std::string>()));
      ++stored;
      if (!same) continue;
      const auto& [id, bg, fg] = row;
      if (it == wanted.end() || it->first != id || it->second.first != bg ||
          it->second.second != fg)
        same = false;
      else
        ++it;
    }
  }
  if (same && stored == wanted.size()) return {};
  ORVEL_TRY(conn.execute("DELETE FROM label_color WHERE a=?1", d.account));
  for (const auto& [id, colors] : wanted) {
    ORVEL_TRY(conn.execute("INSERT INTO label_color VALUES(?1,?2,?3,?4)", d.account, id,
                           colors.first, colors.second));
  }
  return {};
}


}  // namespace

std::string_view filing_text(const Discovery& discovery) noexcept {
  return discovery.labels ? "labels" : "folders";
}

Result<std::int64_t> register_collections(Connection& conn, const Discovery& d) {
  ORVEL_TRY_ASSIGN(auto assignments, roles::assigned(conn, d.account));
  std::int64_t count = 0;
  for (const auto& c : d.collections) {
    const std::string_view found = orvel_source::role_word(c.role);
    std::string_view role = found;
    if (!assignments.empty()) {
      const std::pair<std::string, std::string>* own = nullptr;
      for (const auto& a : assignments)
        if (a.second == c.id) {
          own = &a;
          break;
        }
      if (own && c.role != CollectionRole::Inbox) {
        role = own->first;
      } else {
        for (const auto& a : assignments)
          if (a.first == found) {
            role = "custom";
            break;
          }
      }
    }
    ORVEL_TRY_ASSIGN(
        auto r,
        conn.execute(
            "INSERT INTO collections VALUES(?1,?2,?3,?4) ON CONFLICT(a,id) DO UPDATE SET "
            "name=excluded.name,role=excluded.role WHERE collections.name!=excluded.name OR "
            "collections.role!=excluded.role",
            d.account, c.id, c.name, role));
    count += r;
  }
  ORVEL_TRY(roles::apply(conn, d.account));
  return count;
}

Result<void> intake::Intake::register_discovery(const Discovery& d) {
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY(conn_.batch(kLabelColorTable));
  ORVEL_TRY(write_colors(conn_, d));

  const bool archivable =
      static_cast<std::uint8_t>(d.support(orvel_source::kArchiving)) < 2;
  ORVEL_TRY_ASSIGN(
      auto account,
      conn_.execute(kUpsertAccount, d.account, d.name, d.kind, d.identity.name, d.identity.address,
                    static_cast<double>(d.hue), filing_text(d), archivable));
  std::int64_t changed = account;

  ORVEL_TRY_ASSIGN(auto collections, register_collections(conn_, d));
  changed += collections;

  if (d.kind == "google") {
    // A label retired or back again is news as well.
    ORVEL_TRY_ASSIGN(const std::int64_t before, conn_.query_one<std::int64_t>("SELECT total_changes()"));
    ORVEL_TRY(google::catalog_labels(conn_, d));
    ORVEL_TRY_ASSIGN(const std::int64_t after, conn_.query_one<std::int64_t>("SELECT total_changes()"));
    changed += after - before;
  }
  // A changed account or mailbox is news to clients even when no slot moved.
  if (store_.projection()) {
    ORVEL_TRY(store_.read_model().publish_inner({.bump = changed != 0, .index = true}));
  }
  return tx.commit();
}

}  // namespace orvel_store
