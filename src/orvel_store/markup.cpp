// The markup scan of stored messages and its counts.

#include "orvel_store/markup.hpp"

#include "orvel_mail/text_encoding.hpp"
#include "orvel_store/submission.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_store {

namespace markup {

Result<std::uint64_t> scan(Connection& conn, std::string_view account, std::string_view entry) {
  ORVEL_TRY_ASSIGN(auto parts,
                   (conn.query_rows<std::vector<std::uint8_t>, std::optional<std::string>>(
                       "SELECT p.original,d.charset FROM parts p LEFT JOIN mime_descriptor d ON "
                       "(d.a,d.entry,d.part)=(p.a,p.entry,p.id) WHERE p.a=?1 AND p.entry=?2 AND "
                       "p.mime='text/html' AND p.filename IS NULL AND p.original IS NOT NULL "
                       "ORDER BY p.id",
                       account, entry)));
  std::vector<MarkupFact> found;
  for (const auto& [bytes, charset] : parts) {
    const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::string html;
    const auto encoding =
        charset ? orvel_mail::text_encoding::for_label(*charset) : std::optional<std::string_view>();
    if (encoding) html = orvel_mail::text_encoding::decode(*encoding, raw);
    else orvel_text::append_lossy_utf8(html, raw);
    facts(html, found);
  }
  ORVEL_TRY(conn.execute("DELETE FROM mail_markup WHERE a=?1 AND entry=?2", account, entry));
  std::int64_t ord = 0;
  for (const auto& f : found)
    ORVEL_TRY(conn.execute("INSERT INTO mail_markup VALUES(?1,?2,?3,?4,?5,?6,?7)", account, entry,
                           ord++, f.kind, f.name, f.target, f.domain));
  ORVEL_TRY(conn.execute("INSERT OR IGNORE INTO markup_scan VALUES(?1,?2)", account, entry));
  return static_cast<std::uint64_t>(found.size());
}

Result<MarkupPass> pass(Store& store, std::size_t limit) {
  Connection& conn = store.connection();
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn));
  ORVEL_TRY_ASSIGN(auto entries,
                   (conn.query_rows<std::string, std::string>(
                       "SELECT DISTINCT p.a,p.entry FROM parts p WHERE p.mime='text/html' AND "
                       "p.filename IS NULL AND p.original IS NOT NULL AND NOT EXISTS(SELECT 1 FROM "
                       "markup_scan s WHERE (s.a,s.entry)=(p.a,p.entry)) ORDER BY p.a,p.entry "
                       "LIMIT ?1",
                       static_cast<std::int64_t>(limit))));
  MarkupPass out;
  for (const auto& [account, entry] : entries) {
    ORVEL_TRY_ASSIGN(auto stored, scan(conn, account, entry));
    ++out.read;
    out.facts += stored;
  }
  ORVEL_TRY(tx.commit());
  return out;
}

Result<MarkupCounts> counts(Store& store) {
  Connection& conn = store.connection();
  MarkupCounts out;
  ORVEL_TRY_ASSIGN(const SchemaFacts* schema, store.schema_facts());
  if (!schema->markup_scan || !schema->mail_markup) return out;
  ORVEL_TRY_ASSIGN(auto read, conn.query_one<std::int64_t>("SELECT count(*) FROM markup_scan"));
  ORVEL_TRY_ASSIGN(auto with, conn.query_one<std::int64_t>(
                                  "SELECT count(*) FROM (SELECT DISTINCT a,entry FROM mail_markup)"));
  out.messages_read = static_cast<std::uint64_t>(read);
  out.with_markup = static_cast<std::uint64_t>(with);
  // A profile made before the signal or authentication tables knows neither.
  const bool signals = schema->mail_signals;
  const bool auth = schema->mail_auth;
  std::string sql = "SELECT m.kind,";
  sql += signals ? "CASE WHEN s.bits IS NULL THEN 'unknown' WHEN s.bits&2 THEN 'list' WHEN "
                   "s.bits&8 THEN 'bulk' WHEN s.bits&16 THEN 'program' ELSE 'person' END"
                 : "'unknown'";
  sql += ",CASE WHEN m.domain IS NULL THEN 'no target' ";
  sql += auth ? "WHEN coalesce(u.domain,'')='' THEN 'unknown' WHEN u.domain=m.domain THEN 'yes' "
                "ELSE 'no' END"
              : "ELSE 'unknown' END";
  sql += ",count(*) FROM mail_markup m";
  if (signals) sql += " LEFT JOIN mail_signals s ON (s.a,s.entry)=(m.a,m.entry)";
  if (auth) sql += " LEFT JOIN mail_auth u ON (u.a,u.entry)=(m.a,m.entry)";
  sql += " GROUP BY 1,2,3 ORDER BY 1,2,3";
  ORVEL_TRY_ASSIGN(auto groups,
                   (conn.query_rows<std::string, std::string, std::string, std::int64_t>(sql)));
  for (auto& [kind, sender, answer, n] : groups)
    out.groups.push_back({std::move(kind), std::move(sender), std::move(answer),
                          static_cast<std::uint64_t>(n)});
  return out;
}

Result<std::vector<std::string>> without_auth(Store& store, std::string_view account, std::size_t limit) {
  Connection& conn = store.connection();
  ORVEL_TRY_ASSIGN(const SchemaFacts* schema, store.schema_facts());
  if (!schema->mail_markup || !schema->mail_auth) return std::vector<std::string>{};
  ORVEL_TRY_ASSIGN(auto rows, conn.query_rows<std::string>(
                                  "SELECT DISTINCT m.entry FROM mail_markup m WHERE m.a=?1 AND NOT EXISTS("
                                  "SELECT 1 FROM mail_auth u WHERE (u.a,u.entry)=(m.a,m.entry)) "
                                  "ORDER BY m.entry LIMIT ?2",
                                  account, static_cast<std::int64_t>(limit)));
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (auto& [entry] : rows) out.push_back(std::move(entry));
  return out;
}

Result<void> refresh_headers(Store& store, std::string_view account, std::string_view entry,
                             const orvel_source::MailHeaders& headers) {
  Connection& conn = store.connection();
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn));
  ORVEL_TRY(submission::headers(conn, account, entry, headers));
  if (!headers.auth) {
    ORVEL_TRY(conn.execute("INSERT INTO mail_auth SELECT a,id,'' FROM entries WHERE a=?1 AND id=?2 "
                           "ON CONFLICT(a,entry) DO NOTHING",
                           account, entry));
  }
  return tx.commit();
}

}  // namespace markup

}  // namespace orvel_store
