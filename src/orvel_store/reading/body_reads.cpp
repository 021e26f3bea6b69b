// What a body fetch reads and records of a message: whether its HTML is of
// the older stored form, which parts it may show inline, when warming may
// fetch it again, and which stored parts were cut short.

#include "orvel_store/reading/body_reads.hpp"

#include <algorithm>
#include <limits>

#include "orvel_store/reading/reader_reads.hpp"
#include "orvel_store/store.hpp"

namespace orvel_store {

Result<bool> reading::ReaderReads::legacy_html(std::string_view account, std::string_view message) {
  return conn_.query_one<bool>(
      "SELECT EXISTS(SELECT 1 FROM parts p WHERE p.a=?1 AND p.entry=?2 AND p.mime='text/html' AND "
      "p.filename IS "
      "NULL AND NOT EXISTS(SELECT 1 FROM mime_descriptor d WHERE "
      "(d.a,d.entry,d.part)=(p.a,p.entry,p.id)))",
      account, message);
}

Result<std::vector<InlineCandidate>> reading::ReaderReads::inline_candidates(
    std::string_view account, std::string_view message) {
  ORVEL_TRY_ASSIGN(auto rows,
                   (conn_.query_rows<std::string, std::string, std::int64_t>(
                       "SELECT p.id,d.cid,p.size FROM parts p JOIN mime_descriptor d ON "
                       "(d.a,d.entry,d.part)=(p.a,p.entry,p.id) WHERE p.a=?1 AND p.entry=?2 AND "
                       "d.cid IS NOT NULL ORDER BY p.id LIMIT 512",
                       account, message)));
  std::vector<InlineCandidate> out;
  out.reserve(rows.size());
  for (auto& [id, cid, size] : rows)
    out.push_back({std::move(id), std::move(cid), static_cast<std::uint64_t>(std::max<std::int64_t>(0, size))});
  return out;
}

Result<void> reading::ReaderReads::defer_warm_size(std::string_view account,
                                                   std::string_view message,
                                                   std::string_view conversation,
                                                   std::uint64_t cap) {
  const auto bytes =
      static_cast<std::int64_t>(std::min<std::uint64_t>(cap, std::numeric_limits<std::int64_t>::max()));
  // A repeated deferral only raises the cap; the first conversation stays.
  ORVEL_TRY(conn_.execute("INSERT INTO google_warm_skip VALUES(?1,?2,?3,?4) ON CONFLICT(a,entry) DO UPDATE SET "
                          "cap=max(cap,excluded.cap)",
                          account, message, conversation, bytes));
  return {};
}

Result<void> reading::ReaderReads::mark_cut(std::string_view account, std::string_view message,
                                            const std::vector<std::string>& cut) {
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY(conn_.execute("DELETE FROM part_cut WHERE a=?1 AND entry=?2", account, message));
  for (const auto& part : cut)
    ORVEL_TRY(conn_.execute("INSERT OR IGNORE INTO part_cut(a,entry,part) VALUES(?1,?2,?3)", account, message, part));
  return tx.commit();
}

}  // namespace orvel_store
