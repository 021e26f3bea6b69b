// The autopilot's rules and their runs: rules kept as JSON bodies (a
// deleted one keeps its row), each run with the actions it carried out and
// how to undo them, runs joined in firings.

#include <algorithm>
#include <limits>
#include <map>

#include "orvel_core/json/json.hpp"
#include "orvel_store/table_exists.hpp"
#include "orvel_store/triage/autopilot.hpp"
#include "orvel_store/triage/rules.hpp"

namespace orvel_store {

triage::Rules Store::rules_book() { return triage::Rules(conn_); }

namespace autopilot {

RunRow run_row(RunColumns&& row) {
  auto& [seq, rule, a, conversation, entry, subject, sender, at_ms, did, ops, undone, firing] = row;
  RunRow out{seq, std::move(rule), {std::move(a), std::move(conversation)}, std::move(entry),
             std::move(subject), std::move(sender), at_ms, {}, {}, undone, firing};
  // A column that does not read leaves its list empty.
  if (auto d = orvel_core::json::from_text<std::vector<orvel_api::rules::Action>>(did)) out.did = std::move(*d);
  if (auto o = orvel_core::json::from_text<std::vector<RunOp>>(ops)) out.ops = std::move(*o);
  return out;
}

RuleMail rule_mail(MailColumns&& row) {
  auto& [seq, a, entry, conversation, date_ms, author, endpoint, recipients, subject, bits, attachment, bundle,
         text] = row;
  RuleMail m{seq, std::move(a), std::move(entry), std::move(conversation), date_ms, {}};
  m.facts.name = std::move(author);
  m.facts.address = std::move(endpoint);
  // Recipients that do not read leave the list empty.
  if (auto r = orvel_core::json::from_text<std::vector<std::string>>(recipients)) m.facts.recipients = std::move(*r);
  m.facts.subject = std::move(subject);
  // Bit 2: a List-Id header; bit 4: a List-Unsubscribe header.
  m.facts.list = (bits & 2) != 0 || (bits & 4) != 0;
  m.facts.attachment = attachment;
  m.facts.kind = orvel_api::rules::from_bundle(bundle);
  m.facts.text = std::move(text);
  return m;
}

}  // namespace autopilot

namespace triage {

namespace {

constexpr std::int64_t kRunsKept = 500;
constexpr std::int64_t kOneDayMs = 86'400'000;

constexpr std::string_view kRunColumns =
    "SELECT r.seq,r.rule,r.a,r.conversation,r.entry,r.subject,r.sender,r.at_ms,r.did,r.ops,r.undone,"
    "coalesce(f.firing,r.seq) FROM autopilot_run r LEFT JOIN autopilot_firing f ON f.run=r.seq ";

// The person's own addresses of the account of message `e`, lower-cased.
std::string own_of(std::string_view e) {
  std::string sql = "(SELECT lower(o.endpoint) FROM accounts o WHERE o.id=";
  sql += e;
  sql += ".a AND o.endpoint IS NOT NULL UNION ALL SELECT lower(s.address) FROM send_as s WHERE s.a=";
  sql += e;
  sql += ".a)";
  return sql;
}

// The columns of a mail row after its arrival seq, account, message and
// conversation, up to the bundle name; over entries e, accounts acc,
// conversations c and mail_signals g.
constexpr std::string_view kMailFacts =
    "e.date_ms,coalesce(e.author,''),coalesce(e.endpoint,''),"
    "(SELECT json_group_array(t.endpoint) FROM (SELECT r.endpoint FROM recipients r WHERE r.a=e.a AND "
    "r.entry=e.id AND r.role IN ('to','cc') AND r.endpoint IS NOT NULL ORDER BY r.rowid) t),"
    "coalesce((SELECT h.subject FROM compose_headers h WHERE h.a=e.a AND h.entry=e.id),c.title,''),"
    "coalesce(g.bits,0),"
    "(EXISTS(SELECT 1 FROM parts p WHERE p.a=e.a AND p.entry=e.id AND p.filename IS NOT NULL) OR "
    "(coalesce(g.bits,0)&128<>0 AND acc.kind='google') OR "
    "EXISTS(SELECT 1 FROM server_attachment sa WHERE sa.a=e.a AND sa.entry=e.id)),";

// The excerpt: the readable text of the first part that is no file, plain
// text first, then by part id.
constexpr std::string_view kExcerpt =
    "coalesce(substr((SELECT p.readable FROM parts p WHERE p.a=e.a AND p.entry=e.id AND p.filename IS NULL "
    "AND p.readable IS NOT NULL ORDER BY lower(p.mime)<>'text/plain',p.id LIMIT 1),1,2000),'')";

constexpr std::string_view kMailJoins =
    "JOIN accounts acc ON acc.id=e.a LEFT JOIN conversations c ON c.a=e.a AND c.id=e.conversation "
    "LEFT JOIN mail_signals g ON g.a=e.a AND g.entry=e.id ";

// Arrivals after the cursor that lie in an inbox, in no junk, trash, sent
// or drafts mailbox, and were not sent from one of the account's own
// addresses. Stores without the filing table take the category alone.
std::string arrivals_sql(bool filing) {
  std::string sql = "SELECT ar.seq,ar.a,ar.entry,ar.conversation,";
  sql += kMailFacts;
  sql += filing ? "coalesce((SELECT f.bundle FROM filing f WHERE f.a=ar.a AND f.id=ar.conversation),c.category,''),"
                : "coalesce(c.category,''),";
  sql += kExcerpt;
  sql += " FROM arrival ar JOIN entries e ON e.a=ar.a AND e.id=ar.entry ";
  sql += kMailJoins;
  sql +=
      "WHERE ar.seq>(SELECT seq FROM autopilot_seen WHERE singleton=1) "
      "AND EXISTS(SELECT 1 FROM memberships m JOIN collections k ON k.a=m.a AND k.id=m.box WHERE m.a=e.a AND "
      "m.entry=e.id AND k.role='inbox') "
      "AND NOT EXISTS(SELECT 1 FROM memberships m JOIN collections k ON k.a=m.a AND k.id=m.box WHERE m.a=e.a AND "
      "m.entry=e.id AND k.role IN ('junk','trash','sent','drafts')) "
      "AND (e.endpoint IS NULL OR lower(e.endpoint) NOT IN ";
  sql += own_of("e");
  sql += ") ORDER BY ar.seq LIMIT ?1";
  return sql;
}

// One message per conversation slot of the inbox list: the newest one not
// sent by the person, else the newest.
std::string candidates_sql() {
  std::string sql = "SELECT 0,x.a,e.id,x.id,";
  sql += kMailFacts;
  sql += "coalesce(x.kind,''),CASE WHEN ?3 THEN ";
  sql += kExcerpt;
  sql += " ELSE '' END FROM scope_slot x JOIN entries e ON e.row_id=(SELECT e2.row_id FROM entries e2 WHERE "
         "e2.a=x.a AND e2.conversation=x.id ORDER BY (e2.endpoint IS NOT NULL AND lower(e2.endpoint) IN ";
  sql += own_of("e2");
  sql += "),e2.date_ms DESC,e2.id DESC LIMIT 1) ";
  sql += kMailJoins;
  sql +=
      "WHERE x.scope='@inboxes' AND (?1 IS NULL OR x.a=?1) AND (acc.kind!='synthetic' OR NOT "
      "EXISTS(SELECT 1 FROM accounts WHERE kind!='synthetic')) "
      "ORDER BY x.date DESC,x.a,x.id LIMIT ?2";
  return sql;
}

Result<std::vector<autopilot::RuleMail>> mail_rows(Result<std::vector<autopilot::MailColumns>> rows) {
  if (!rows) return Err(std::move(rows).error());
  std::vector<autopilot::RuleMail> out;
  out.reserve(rows->size());
  for (auto& row : *rows) out.push_back(autopilot::rule_mail(std::move(row)));
  return out;
}

}  // namespace

Result<std::vector<orvel_api::rules::Rule>> Rules::rules() {
  ORVEL_TRY_ASSIGN(auto rows, conn_.query_rows<std::string>(
                                  "SELECT body FROM autopilot_rule WHERE deleted=0 ORDER BY made_ms,id"));
  std::vector<orvel_api::rules::Rule> out;
  for (const auto& [body] : rows)
    if (auto rule = orvel_core::json::from_text<orvel_api::rules::Rule>(body)) out.push_back(std::move(*rule));
  return out;
}

Result<bool> Rules::put_rule(const orvel_api::rules::Rule& rule, std::string_view server, std::int64_t changed_ms) {
  orvel_api::rules::Rule stored = rule;
  stored.changed_ms = changed_ms;
  const std::string body = orvel_core::json::to_text(stored);
  ORVEL_TRY_ASSIGN(auto revision, conn_.query_optional<std::int64_t>(
                                      "SELECT revision FROM autopilot_rule WHERE id=?1", rule.id));
  if (!revision) {
    ORVEL_TRY_ASSIGN(auto n, conn_.execute("INSERT INTO autopilot_rule(id,body,revision,made_ms,changed_ms,server,"
                                           "deleted) VALUES(?1,?2,?3,?4,?4,?5,0)",
                                           rule.id, body, rule.revision, changed_ms, server));
    return n == 1;
  }
  // A newer copy made elsewhere wins.
  if (*revision > rule.revision) return false;
  ORVEL_TRY_ASSIGN(auto n, conn_.execute("UPDATE autopilot_rule SET body=?2,revision=?3,changed_ms=?4,server=?5,"
                                         "deleted=0 WHERE id=?1",
                                         rule.id, body, rule.revision, changed_ms, server));
  return n == 1;
}

Result<bool> Rules::delete_rule(std::string_view id, std::int64_t changed_ms) {
  ORVEL_TRY_ASSIGN(auto n, conn_.execute("UPDATE autopilot_rule SET deleted=1,changed_ms=?2 WHERE id=?1 AND "
                                         "deleted=0",
                                         id, changed_ms));
  return n == 1;
}

Result<std::pair<std::vector<autopilot::RuleMail>, std::int64_t>> Rules::rule_arrivals(std::int64_t limit) {
  ORVEL_TRY_ASSIGN(const std::int64_t newest,
                   conn_.query_one<std::int64_t>("SELECT coalesce(max(seq),0) FROM arrival"));
  ORVEL_TRY_ASSIGN(const bool filing, table_exists(conn_, "filing"));
  static const std::string with_filing = arrivals_sql(true);
  static const std::string without_filing = arrivals_sql(false);
  ORVEL_TRY_ASSIGN(auto mail, mail_rows(conn_.query_rows<std::int64_t, std::string, std::string, std::string,
                                                         std::int64_t, std::string, std::string, std::string,
                                                         std::string, std::int64_t, bool, std::string, std::string>(
                                  filing ? with_filing : without_filing, limit)));
  return std::pair(std::move(mail), newest);
}

Result<void> Rules::rules_seen(std::int64_t seq) {
  ORVEL_TRY(conn_.execute("UPDATE autopilot_seen SET seq=max(seq,?1) WHERE singleton=1", seq));
  return {};
}

Result<bool> Rules::rule_ran_on(std::string_view rule, std::string_view a, std::string_view entry) {
  return conn_.query_one<bool>("SELECT EXISTS(SELECT 1 FROM autopilot_run WHERE rule=?1 AND a=?2 AND entry=?3)",
                               rule, a, entry);
}

Result<std::vector<autopilot::RuleMail>> Rules::rule_candidates(std::optional<std::string_view> account,
                                                                std::int64_t limit, bool with_text) {
  static const std::string sql = candidates_sql();
  return mail_rows(conn_.query_rows<std::int64_t, std::string, std::string, std::string, std::int64_t,
                                    std::string, std::string, std::string, std::string, std::int64_t, bool,
                                    std::string, std::string>(sql, account, limit, with_text));
}

Result<std::int64_t> Rules::note_rule_run(const autopilot::NewRun& run) {
  const std::string did = orvel_core::json::to_text(run.did);
  const std::string ops = orvel_core::json::to_text(run.ops);
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY(conn_.execute("INSERT INTO autopilot_run(rule,a,conversation,entry,subject,sender,at_ms,did,ops) "
                          "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9)",
                          run.rule, run.a, run.conversation, run.entry, run.subject, run.sender, run.at_ms, did, ops));
  const std::int64_t seq = sqlite3_last_insert_rowid(conn_.get());
  if (run.firing != 0)
    ORVEL_TRY(conn_.execute("INSERT INTO autopilot_firing(run,firing) VALUES(?1,?2)", seq, run.firing));
  // The newest 500 runs stay, and every run less than a day older than this one.
  const std::int64_t cutoff = run.at_ms < std::numeric_limits<std::int64_t>::min() + kOneDayMs
                                  ? std::numeric_limits<std::int64_t>::min()
                                  : run.at_ms - kOneDayMs;
  ORVEL_TRY(conn_.execute("DELETE FROM autopilot_run WHERE seq<=(SELECT seq FROM autopilot_run ORDER BY seq DESC "
                          "LIMIT 1 OFFSET ?1) AND at_ms<?2",
                          kRunsKept, cutoff));
  ORVEL_TRY(tx.commit());
  return seq;
}

Result<std::vector<autopilot::RunRow>> Rules::rule_firing(std::int64_t firing) {
  ORVEL_TRY_ASSIGN(auto rows, (conn_.query_rows<std::int64_t, std::string, std::string, std::string, std::string,
                                                std::string, std::string, std::int64_t, std::string, std::string, bool,
                                                std::int64_t>(std::string(kRunColumns) +
                                                                  "WHERE coalesce(f.firing,r.seq)=?1 ORDER BY r.seq DESC",
                                                              firing)));
  std::vector<autopilot::RunRow> out;
  for (auto& row : rows) out.push_back(autopilot::run_row(std::move(row)));
  return out;
}

Result<std::vector<autopilot::RunGroup>> Rules::rule_runs() {
  ORVEL_TRY_ASSIGN(auto rows, (conn_.query_rows<std::int64_t, std::string, std::string, std::string, std::string,
                                                std::string, std::string, std::int64_t, std::string, std::string, bool,
                                                std::int64_t>(std::string(kRunColumns) + "ORDER BY r.seq DESC")));
  // Runs come newest first, so groups are made in the order of their newest run.
  std::vector<autopilot::RunGroup> out;
  std::map<std::int64_t, std::size_t> at;
  for (auto& row : rows) {
    auto run = autopilot::run_row(std::move(row));
    auto [it, fresh] = at.try_emplace(run.firing, out.size());
    if (fresh) out.push_back({run.firing, {}});
    out[it->second].runs.push_back(std::move(run));
  }
  return out;
}

Result<void> Rules::rule_row_undone(std::int64_t seq) {
  ORVEL_TRY(conn_.execute("UPDATE autopilot_run SET undone=1 WHERE seq=?1", seq));
  return {};
}

}  // namespace triage

}  // namespace orvel_store
