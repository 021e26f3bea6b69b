// The agent server's verdicts on new mail: choosing the letters, keeping,
// holding and releasing verdicts, forgetting them, the filing bundle of a
// conversation, and the connection's settings row.

#include "orvel_store/triage/verdicts.hpp"

#include <cmath>
#include <limits>

#include "orvel_core/time.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/table_exists.hpp"
#include "orvel_store/triage/filing.hpp"
#include "orvel_text/space.hpp"

namespace orvel_store {

verdict::Verdicts Store::verdicts() { return verdict::Verdicts(*this, conn_); }

namespace verdict {

namespace {

// `a` - `b`, held at the smallest value instead of wrapping.
std::int64_t minus_saturated(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) return std::numeric_limits<std::int64_t>::min();
  return out;
}

// The own addresses of every account, lower case: the account's address and
// its send-as addresses (where the profile keeps them).
std::string own_addresses(bool send_as) {
  std::string sql =
      "WITH own(a,address) AS (SELECT id,lower(endpoint) FROM accounts WHERE endpoint IS NOT NULL";
  if (send_as) sql += " UNION SELECT a,lower(address) FROM send_as WHERE address IS NOT NULL";
  sql += ") ";
  return sql;
}

// The readable parts a letter's text may come from.
constexpr std::string_view kReadable = "p.a=e.a AND p.entry=e.id AND p.filename IS NULL AND p.readable IS NOT NULL";

using LetterRow = std::tuple<std::string, std::string, std::string, std::string, std::string, std::string, bool,
                             bool, std::string>;

}  // namespace

Result<std::vector<Letter>> Verdicts::to_verdict(std::int64_t since_ms, std::int64_t limit) {
  if (limit <= 0) return std::vector<Letter>{};
  // Profiles made before some of the tables this reads have none of their rows.
  ORVEL_TRY_ASSIGN(const bool send_as, table_exists(conn_, "send_as"));
  ORVEL_TRY_ASSIGN(const bool headers, table_exists(conn_, "compose_headers"));
  ORVEL_TRY_ASSIGN(const bool signals, table_exists(conn_, "mail_signals"));
  ORVEL_TRY_ASSIGN(const bool written, table_exists(conn_, "correspondent"));
  const std::int64_t active_since = minus_saturated(orvel_core::time::now_ms(), kActiveMs);
  const std::string readable(kReadable);
  const std::string sql =
      own_addresses(send_as) +
      "SELECT e.a,e.id,e.conversation,coalesce(e.author,''),coalesce(e.endpoint,'')," +
      std::string(headers ? "coalesce(h.subject,c.title,'')," : "coalesce(c.title,''),") +
      "EXISTS(SELECT 1 FROM recipients r WHERE r.a=e.a AND r.entry=e.id AND r.role='to' AND r.endpoint IS NOT NULL "
      "AND lower(r.endpoint) IN (SELECT o.address FROM own o WHERE o.a=e.a))," +
      std::string(signals ? "coalesce((SELECT g.bits FROM mail_signals g WHERE g.a=e.a AND g.entry=e.id),0)&4<>0,"
                          : "0,") +
      "coalesce((SELECT substr(p.readable,1,?4) FROM parts p WHERE " +
      readable +
      " ORDER BY p.mime<>'text/plain',p.id LIMIT 1),'') "
      "FROM arrival v JOIN entries e ON e.a=v.a AND e.id=v.entry "
      "JOIN conversations c ON c.a=e.a AND c.id=e.conversation "
      "JOIN accounts ac ON ac.id=e.a " +
      std::string(headers ? "LEFT JOIN compose_headers h ON h.a=e.a AND h.entry=e.id " : "") +
      "WHERE v.at_ms>=?1 AND c.last_ms>=?2 AND ac.kind IN ('google','imap') "
      "AND NOT EXISTS(SELECT 1 FROM mail_verdict d WHERE d.a=e.a AND d.entry=e.id) "
      "AND EXISTS(SELECT 1 FROM memberships m JOIN collections b ON b.a=m.a AND b.id=m.box "
      "WHERE m.a=e.a AND m.entry=e.id AND b.role='inbox') "
      "AND NOT EXISTS(SELECT 1 FROM memberships m JOIN collections b ON b.a=m.a AND b.id=m.box "
      "WHERE m.a=e.a AND m.entry=e.id AND b.role IN ('junk','trash','sent','drafts')) "
      "AND NOT EXISTS(SELECT 1 FROM entries x WHERE x.a=e.a AND x.conversation=e.conversation "
      "AND x.endpoint IS NOT NULL AND lower(x.endpoint) IN (SELECT o.address FROM own o WHERE o.a=e.a)) " +
      std::string(written ? "AND NOT EXISTS(SELECT 1 FROM correspondent k WHERE k.a=e.a AND "
                            "k.address=lower(e.endpoint) AND k.written) "
                          : "") +
      "AND EXISTS(SELECT 1 FROM parts p WHERE " +
      readable +
      " AND trim(p.readable,' ')<>'') "
      "ORDER BY e.date_ms DESC,v.seq DESC LIMIT ?3";
  ORVEL_TRY_ASSIGN(auto rows, (conn_.query_rows<std::string, std::string, std::string, std::string, std::string,
                                                std::string, bool, bool, std::string>(sql, since_ms, active_since,
                                                                                      limit, kLetterText)));
  std::vector<Letter> out;
  out.reserve(rows.size());
  for (auto& [a, id, conversation, author, endpoint, subject, direct, unsubscribe, text] : rows) {
    if (orvel_text::trim_white_space(text).empty()) continue;
    out.push_back(Letter{std::move(a), std::move(id), std::move(conversation), std::move(author),
                         std::move(endpoint), std::move(subject), direct, unsubscribe, std::move(text)});
  }
  return out;
}

Result<void> Verdicts::publish() {
  if (!store_.projection()) return {};
  return store_.read_model().publish_inner({.bump = true, .index = true});
}

Result<void> Verdicts::keep_verdict(std::string_view a, std::string_view entry, const Verdict& verdict, bool apply) {
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY_ASSIGN(auto conversation,
                   conn_.query_optional<std::string>("SELECT conversation FROM entries WHERE a=?1 AND id=?2", a, entry));
  if (!conversation) return Err(Error(Error::Invalid{"no such message"}));
  ORVEL_TRY(conn_.execute(
      "INSERT INTO mail_verdict(a,entry,important,kind,confidence,model,at_ms) VALUES(?1,?2,?3,?4,?5,?6,?7) "
      "ON CONFLICT(a,entry) DO UPDATE SET important=excluded.important,kind=excluded.kind,"
      "confidence=excluded.confidence,model=excluded.model,at_ms=excluded.at_ms",
      a, entry, verdict.important, verdict.kind, verdict.confidence, verdict.model, verdict.at_ms));
  if (apply) {
    ORVEL_TRY(conn_.execute("INSERT OR IGNORE INTO projection_dirty(a,id) VALUES(?1,?2)", a, *conversation));
    ORVEL_TRY(conn_.execute("DELETE FROM mail_verdict_held WHERE a=?1 AND entry=?2", a, entry));
    ORVEL_TRY(publish());
  } else {
    ORVEL_TRY(conn_.execute("INSERT OR IGNORE INTO mail_verdict_held(a,entry) VALUES(?1,?2)", a, entry));
  }
  return tx.commit();
}

Result<std::vector<Pair>> Verdicts::apply_held(const std::vector<Pair>& keep) {
  std::vector<Pair> released;
  if (keep.empty()) return released;
  ORVEL_TRY_ASSIGN(const bool slots, table_exists(conn_, "scope_slot"));
  if (!slots) return released;
  ORVEL_TRY_ASSIGN(auto holds, (conn_.query_rows<std::string, std::string, std::string>(
                                   "SELECT h.a,h.entry,e.conversation FROM mail_verdict_held h "
                                   "JOIN entries e ON e.a=h.a AND e.id=h.entry ORDER BY h.a,h.entry")));
  std::vector<std::tuple<std::string, std::string, std::string>> out;
  for (auto& hold : holds) {
    const auto& [a, entry, conversation] = hold;
    bool stays = false;
    for (const auto& [account, scope] : keep) {
      if (account != a) continue;
      ORVEL_TRY_ASSIGN(const bool shown,
                       conn_.query_one<bool>("SELECT EXISTS(SELECT 1 FROM scope_slot WHERE scope=?1 AND a=?2 AND id=?3)",
                                             scope, a, conversation));
      if (shown) {
        stays = true;
        break;
      }
    }
    if (!stays) out.push_back(std::move(hold));
  }
  if (out.empty()) return released;
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  for (const auto& [a, entry, conversation] : out) {
    ORVEL_TRY(conn_.execute("DELETE FROM mail_verdict_held WHERE a=?1 AND entry=?2", a, entry));
    ORVEL_TRY(conn_.execute("INSERT OR IGNORE INTO projection_dirty(a,id) VALUES(?1,?2)", a, conversation));
  }
  ORVEL_TRY(publish());
  ORVEL_TRY(tx.commit());
  released.reserve(out.size());
  for (auto& [a, entry, conversation] : out) released.emplace_back(std::move(a), std::move(conversation));
  return released;
}

Result<void> Verdicts::forget_verdicts() {
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY(conn_.execute(
      "INSERT OR IGNORE INTO projection_dirty(a,id) SELECT e.a,e.conversation FROM mail_verdict d "
      "JOIN entries e ON e.a=d.a AND e.id=d.entry"));
  ORVEL_TRY(conn_.execute("DELETE FROM mail_verdict"));
  ORVEL_TRY(conn_.execute("DELETE FROM mail_verdict_held"));
  ORVEL_TRY(publish());
  return tx.commit();
}

Result<Link> Verdicts::morvane() {
  Link out;
  ORVEL_TRY_ASSIGN(const bool table, table_exists(conn_, "morvane"));
  if (!table) return out;
  ORVEL_TRY_ASSIGN(auto rows, (conn_.query_rows<bool, std::optional<std::string>, std::optional<std::string>,
                                                std::string, std::optional<std::int64_t>, std::optional<std::int64_t>>(
                                  "SELECT active,address,model,models,until_ms,at_ms FROM morvane WHERE singleton=1")));
  if (rows.empty()) return out;
  auto& [active, address, model, models, until_ms, at_ms] = rows.front();
  out = Link{active, std::move(address), std::move(model), std::move(models), until_ms, at_ms};
  return out;
}

Result<void> Verdicts::save_morvane(const Link& link) {
  ORVEL_TRY(conn_.execute(
      "INSERT INTO morvane(singleton,active,address,model,models,until_ms,at_ms) VALUES(1,?1,?2,?3,?4,?5,?6) "
      "ON CONFLICT(singleton) DO UPDATE SET active=excluded.active,address=excluded.address,model=excluded.model,"
      "models=excluded.models,until_ms=excluded.until_ms,at_ms=excluded.at_ms",
      link.active, link.address, link.model, link.models, link.until_ms, link.at_ms));
  return {};
}

Result<std::optional<Bundle>> bundle(Store& store, std::string_view a, std::string_view conversation) {
  auto& conn = store.connection();
  ORVEL_TRY_ASSIGN(const bool table, table_exists(conn, "mail_verdict"));
  if (!table) return std::optional<Bundle>{};
  ORVEL_TRY_ASSIGN(auto rows, (conn.query_rows<double, std::string, double>(
                                  "SELECT d.important,d.kind,d.confidence FROM entries e "
                                  "JOIN mail_verdict d ON d.a=e.a AND d.entry=e.id "
                                  "WHERE e.a=?1 AND e.conversation=?2 "
                                  "AND NOT EXISTS(SELECT 1 FROM mail_verdict_held h WHERE h.a=e.a AND h.entry=e.id) "
                                  "ORDER BY e.date_ms DESC,e.id DESC LIMIT 1",
                                  a, conversation)));
  if (rows.empty()) return std::optional<Bundle>{};
  const auto& [important, kind, confidence] = rows.front();
  // The thresholds are the filing's own, so both read a verdict alike.
  auto asked = filing::verdict_bundle(important, kind, confidence);
  if (!asked) return std::optional<Bundle>{};
  return std::optional<Bundle>(Bundle{asked->first, std::move(asked->second)});
}

}  // namespace verdict

}  // namespace orvel_store
