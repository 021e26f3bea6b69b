#include "orvel_store/inbox_search.hpp"

#include <variant>

#include "orvel_store/projection/projection.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/search/search_match.hpp"
#include "orvel_store/store.hpp"

namespace orvel_store {

namespace {

constexpr std::string_view kSplitPrefix = "@split:";

Error refused(std::string_view lasting) { return Error(Error::Invalid{Kept(lasting)}); }

}  // namespace

Result<std::vector<search::Hit>> inbox_search_keys(Store& store, const search::Parsed& parsed,
                                                   std::string_view scope, std::int64_t now_ms) {
  if (!scope.starts_with(kSplitPrefix)) return Err(refused("not an inbox split scope"));
  // The split scope lists as the inbox of its mailbox.
  const std::string_view mailbox = scope.substr(kSplitPrefix.size());
  ORVEL_TRY_ASSIGN(auto listed, store.read_model().list_scope(mailbox, now_ms));
  if (listed.since == projection::kNoWindow) return Err(refused("not an inbox split scope"));

  // ?1 the mailbox scope and ?2 its window start, as the slots take them.
  std::vector<search::Rejected> rejected;
  ORVEL_TRY_ASSIGN(auto c, search::message_conditions(store, mailbox, listed.since, parsed.filters, now_ms,
                                                      rejected));
  // A split holds what its search says; a filter dropped would widen it.
  if (!rejected.empty()) return Err(refused("unknown mailbox"));
  Connection& conn = store.connection();
  std::string matching = "SELECT 1 FROM entries e WHERE e.a=s.a AND e.conversation=s.id" + c.where;
  if (const auto expr = search::match_expr(parsed)) {
    ORVEL_TRY_ASSIGN(const SchemaFacts* schema, store.schema_facts());
    if (!schema->mail_fts) return std::vector<search::Hit>{};
    c.args.emplace_back(*expr);
    matching += " AND e.row_id IN (SELECT rowid FROM mail_fts WHERE mail_fts MATCH ?" +
                std::to_string(c.args.size()) + ")";
  }
  ORVEL_TRY_ASSIGN(auto st, conn.prepare("SELECT s.a,s.id FROM " + listed.slots("?2", "") + " s WHERE EXISTS(" +
                                         matching + ") ORDER BY s.date DESC,s.a,s.id"));
  for (std::size_t i = 0; i < c.args.size(); ++i) {
    const int at = static_cast<int>(i + 1);
    ORVEL_TRY(std::visit([&](const auto& v) { return st.bind(at, v); }, c.args[i]));
  }
  ORVEL_TRY_ASSIGN(auto rows, (st.rows<std::string, std::string>()));
  std::vector<search::Hit> out;
  out.reserve(rows.size());
  for (auto& [a, id] : rows) out.push_back(search::Hit{std::move(a), std::move(id)});
  return out;
}

}  // namespace orvel_store
