// Previews of IMAP messages whose sync brought none: which message and part
// to read for each conversation in view, and the kept texts, capped per
// account.

#include "orvel_store/intake/snippets.hpp"

#include <algorithm>

#include "orvel_core/json/json.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_store/projection/read_model.hpp"

namespace orvel_store {

namespace {

constexpr std::int64_t kKeptPerAccount = 1000;
constexpr std::int64_t kScopeTargets = 20;
constexpr std::size_t kListedTargets = 200;

}  // namespace

Result<void> intake::Intake::save_snippet(std::string_view account, std::string_view entry,
                                          std::string_view text) {
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  // A preview from sync stays the preview.
  ORVEL_TRY(conn_.execute("INSERT OR REPLACE INTO imap_snippet(a,entry,text) SELECT a,id,?3 FROM entries "
                          "WHERE a=?1 AND id=?2 AND preview=''",
                          account, entry, text));
  ORVEL_TRY(conn_.execute("DELETE FROM imap_snippet WHERE a=?1 AND rowid NOT IN (SELECT rowid FROM imap_snippet "
                          "WHERE a=?1 ORDER BY rowid DESC LIMIT ?2)",
                          account, kKeptPerAccount));
  ORVEL_TRY(store_.read_model().publish_inner({.bump = true, .index = true}));
  return tx.commit();
}

Result<std::pair<std::uint64_t, std::uint64_t>> intake::Intake::snippet_usage(
    std::string_view account) {
  ORVEL_TRY_ASSIGN(auto rows, (conn_.query_rows<std::int64_t, std::int64_t>(
                                  "SELECT count(*),coalesce(sum(length(cast(text as blob))),0) FROM imap_snippet "
                                  "WHERE a=?1",
                                  account)));
  if (rows.empty()) return std::pair<std::uint64_t, std::uint64_t>{0, 0};
  const auto& [count, bytes] = rows.front();
  return std::pair<std::uint64_t, std::uint64_t>{static_cast<std::uint64_t>(std::max<std::int64_t>(count, 0)),
                                                 static_cast<std::uint64_t>(std::max<std::int64_t>(bytes, 0))};
}

Result<std::vector<SnippetTarget>> intake::Intake::snippet_targets(std::string_view account,
                                                                   std::string_view scope) {
  ORVEL_TRY_ASSIGN(
      auto rows,
      (conn_.query_rows<std::string, std::string, std::optional<std::string>, bool>(
          "SELECT x.id,e.id,(SELECT p.id FROM parts p WHERE (p.a,p.entry)=(e.a,e.id) AND p.downloadable AND "
          "p.filename IS NULL AND p.original IS NULL ORDER BY p.mime='text/plain' DESC,p.id COLLATE section LIMIT 1), "
          "(e.preview!='' OR EXISTS(SELECT 1 FROM imap_snippet s WHERE (s.a,s.entry)=(e.a,e.id))) "
          "FROM scope_slot x JOIN entries e ON e.row_id=(SELECT row_id FROM entries WHERE a=x.a AND "
          "conversation=x.id ORDER BY date_ms DESC,id DESC LIMIT 1) WHERE x.a=?1 AND x.scope=?2 "
          "ORDER BY x.date DESC,x.id LIMIT ?3",
          account, scope, kScopeTargets)));
  std::vector<SnippetTarget> out;
  out.reserve(rows.size());
  for (auto& [conversation, entry, part, has] : rows)
    out.push_back(SnippetTarget{std::move(conversation), std::move(entry), std::move(part), has});
  return out;
}

Result<std::vector<SnippetTarget>> intake::Intake::snippet_targets_in(
    std::string_view account, const std::vector<std::string>& conversations) {
  const std::vector<std::string> listed(conversations.begin(),
                                        conversations.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                    conversations.size(), kListedTargets)));
  // One read for the whole list, in its order.
  ORVEL_TRY_ASSIGN(
      auto rows,
      (conn_.query_rows<std::string, std::string, std::optional<std::string>, bool>(
          "SELECT k.value,e.id,(SELECT p.id FROM parts p WHERE (p.a,p.entry)=(e.a,e.id) AND p.downloadable AND "
          "p.filename IS NULL AND p.original IS NULL ORDER BY p.mime='text/plain' DESC,p.id COLLATE section LIMIT 1), "
          "(e.preview!='' OR EXISTS(SELECT 1 FROM imap_snippet s WHERE (s.a,s.entry)=(e.a,e.id))) "
          "FROM json_each(?2) k JOIN entries e ON e.row_id=(SELECT row_id FROM entries WHERE a=?1 AND "
          "conversation=k.value ORDER BY date_ms DESC,id DESC LIMIT 1) ORDER BY k.key",
          account, orvel_core::json::to_text(listed))));
  std::vector<SnippetTarget> out;
  out.reserve(rows.size());
  for (auto& [conversation, entry, part, has] : rows)
    out.push_back(SnippetTarget{std::move(conversation), std::move(entry), std::move(part), has});
  return out;
}

}  // namespace orvel_store
