// The briefing's and the questions' rows: the conversations waiting on a
// reply, the waiting filter and the full-text expression of a question term.

#include "orvel_store/knowing/know.hpp"

#include <algorithm>

#include "orvel_core/know_text.hpp"
#include "orvel_core/unicode.hpp"
#include "orvel_store/knowing/knowledge.hpp"
#include "orvel_store/knowing/writing.hpp"
#include "orvel_store/projection/cards.hpp"
#include "orvel_store/projection/projection.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/search.hpp"
#include "orvel_store/search/searcher.hpp"
#include "orvel_store/store.hpp"

namespace orvel_store {

namespace know {

std::vector<Waiting> before(std::vector<Waiting> waits, std::int64_t bound_ms) {
  std::erase_if(waits, [&](const Waiting& w) { return std::get<2>(w) >= bound_ms; });
  return waits;
}

std::optional<std::string> term_expr(std::string_view term) {
  const std::string folded = search::index_text(term);
  std::vector<std::string> pieces;
  std::string piece;
  for (std::size_t i = 0; i < folded.size();) {
    const auto d = orvel_core::unicode::decode(folded, i);
    if (orvel_core::unicode::is_alphanumeric(d.c)) {
      piece.append(folded, i, d.len);
    } else if (!piece.empty()) {
      pieces.push_back(std::move(piece));
      piece.clear();
    }
    i += d.len;
  }
  if (!piece.empty()) pieces.push_back(std::move(piece));
  if (pieces.empty()) return std::nullopt;
  // Pieces hold letters and digits only, so the quotes need no escaping.
  if (pieces.size() == 1 && orvel_core::unicode::count_chars(term) > 3) return "\"" + pieces.front() + "\"*";
  std::string phrase = "\"";
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) phrase += ' ';
    phrase += pieces[i];
  }
  return phrase + "\"";
}

}  // namespace know

namespace {

// How far back a conversation may wait: on the person's reply, and on an
// answer to the person.
constexpr std::int64_t kReplyWindowMs = 1209600000;   // 14 days
constexpr std::int64_t kAnswerWindowMs = 3024000000;  // 35 days
constexpr std::size_t kWaitingMost = 1500;

// ?1 the scope, ?2 the earliest last activity. Each candidate comes with its
// newest message that is no draft, the readable text of that message's main
// part (plain text first) and its preview.
std::string waiting_sql() {
  return "SELECT c.a,c.id,e.date_ms,e.id,e.endpoint,coalesce(e.preview,'')," + writing::readable("e", 16384) +
         " FROM conversations c CROSS JOIN entries e ON "
         "e.row_id=(SELECT x.row_id FROM entries x WHERE (x.a,x.conversation)=(c.a,c.id) AND NOT " +
         projection::draft("x") +
         " ORDER BY x.date_ms DESC,x.id DESC LIMIT 1) WHERE c.last_ms>=?2 AND " + projection::shown("c.a") +
         " AND EXISTS(SELECT 1 FROM scope_slot s WHERE s.scope=?1 AND (s.a,s.id)=(c.a,c.id)) "
         "ORDER BY c.last_ms DESC,c.a,c.id";
}

}  // namespace

Result<const SchemaFacts*> knowing::Knowledge::facts() { return projection::current_facts(conn_, facts_); }

knowing::Knowledge Store::knowledge() { return knowing::Knowledge(*this, conn_, facts_); }

Result<std::vector<know::Waiting>> knowing::Knowledge::waiting(bool sent, std::int64_t now_ms) {
  std::vector<know::Waiting> out;
  // Without the read model there are no scopes to wait in.
  ORVEL_TRY_ASSIGN(const SchemaFacts* schema, facts());
  if (!schema->scope_slot) return out;
  ORVEL_TRY_ASSIGN(const auto own, store_.searcher().every_own_address());
  const std::string_view scope = sent ? "@live" : "@inboxes";
  const std::int64_t since = projection::saturating_sub(now_ms, sent ? kAnswerWindowMs : kReplyWindowMs);
  static const std::string sql = waiting_sql();
  ORVEL_TRY_ASSIGN(auto rows, (conn_.query_rows<std::string, std::string, std::int64_t, std::string,
                                                std::optional<std::string>, std::string, std::optional<std::string>>(
                                  sql, scope, since)));
  const auto is_own = [&](std::string_view address) {
    return own.contains(search::lowercase(orvel_core::unicode::trim(address)));
  };
  for (auto& [a, conversation, date_ms, entry, endpoint, preview, text] : rows) {
    if (out.size() >= kWaitingMost) break;
    const bool mine = endpoint && is_own(*endpoint);
    if (mine != sent) continue;
    if (!sent) {
      // Waiting on the person means the newest message was written to them
      // and asks them something.
      ORVEL_TRY_ASSIGN(auto to, (conn_.query_rows<std::string>(
                                    "SELECT lower(trim(endpoint)) FROM recipients WHERE a=?1 AND entry=?2 AND "
                                    "role='to' AND endpoint IS NOT NULL",
                                    a, entry)));
      if (std::none_of(to.begin(), to.end(), [&](const auto& r) { return is_own(std::get<0>(r)); })) continue;
      if (!orvel_core::know_text::asks(text ? *text : preview)) continue;
    }
    out.emplace_back(std::move(a), std::move(conversation), date_ms);
  }
  return out;
}

namespace {

constexpr std::size_t kBriefListed = 50;
constexpr std::size_t kBriefFew = 2;
constexpr std::size_t kPassageChars = 600;
constexpr std::size_t kPassageCandidates = 64;

// ?1 account, ?2 conversation: the newest message that is no draft.
std::string described_sql() {
  return "SELECT e.author,e.endpoint,c.title,e.id,e.preview FROM entries e JOIN conversations c ON "
         "(c.a,c.id)=(e.a,e.conversation) WHERE e.a=?1 AND e.conversation=?2 AND NOT " +
         projection::draft("e") + " ORDER BY e.date_ms DESC,e.id DESC LIMIT 1";
}

}  // namespace

Result<know::Brief> knowing::Knowledge::morning(std::int64_t since_ms, std::int64_t today_ms, std::int64_t tomorrow_ms,
                                   std::int64_t now_ms, const know::Doubt& doubted) {
  know::Brief brief;
  static const std::string described = described_sql();
  // Describes the conversation by its newest message unless the engine
  // doubts that message; none when it has no message outside drafts.
  const auto describe = [&](const std::string& a, const std::string& id,
                            std::int64_t at_ms) -> Result<std::optional<know::Named>> {
    using Out = std::optional<know::Named>;
    ORVEL_TRY_ASSIGN(auto rows, (conn_.query_rows<std::string, std::optional<std::string>, std::string, std::string,
                                                  std::string>(described, a, id)));
    if (rows.empty()) return Out{};
    auto& [name, address, title, message, preview] = rows.front();
    const std::optional<std::string_view> sender =
        address ? std::optional<std::string_view>(*address) : std::nullopt;
    if (doubted.test && doubted.test(a, message, name, sender, preview)) return Out{};
    know::Named n{orvel_api::list::Key(a, id), address.value_or(""), std::move(title), std::nullopt, at_ms};
    if (!orvel_core::unicode::trim(name).empty()) n.name = std::move(name);
    return Out(std::move(n));
  };
  const auto gather = [&](const std::vector<know::Waiting>& keys, std::size_t most, std::vector<know::Named>& into,
                          std::uint64_t* total) -> Result<void> {
    for (const auto& [a, id, at_ms] : keys) {
      if (!total && into.size() >= most) break;
      ORVEL_TRY_ASSIGN(auto named, describe(a, id, at_ms));
      if (!named) continue;
      if (total) ++*total;
      if (into.size() < most) into.push_back(std::move(*named));
    }
    return {};
  };
  const auto keyed = [&](const std::string& sql, auto... args) -> Result<std::vector<know::Waiting>> {
    ORVEL_TRY_ASSIGN(auto rows, (conn_.query_rows<std::string, std::string, std::int64_t>(sql, args...)));
    return rows;
  };

  ORVEL_TRY_ASSIGN(const SchemaFacts* slots, facts());
  if (slots->scope_slot) {
    // People's conversations in the inboxes with unread mail since the bound.
    ORVEL_TRY_ASSIGN(auto overnight,
                     keyed("SELECT c.a,c.id,c.last_ms FROM scope_slot s JOIN conversations c ON (c.a,c.id)=(s.a,s.id) "
                           "WHERE s.scope='@inboxes' AND s.kind='People' AND s.u AND c.last_ms>=?1 AND " +
                               projection::shown("c.a") + " ORDER BY c.last_ms DESC,c.a,c.id",
                           since_ms));
    ORVEL_TRY(gather(overnight, kBriefListed, brief.overnight, &brief.overnight_total));
  }
  ORVEL_TRY_ASSIGN(auto today, keyed("SELECT e.a,e.conversation,min(i.start_ms) FROM invites i JOIN entries e ON "
                                     "(e.a,e.id)=(i.a,i.entry) WHERE i.start_ms>=?1 AND i.start_ms<?2 AND " +
                                         projection::shown("e.a") +
                                         " GROUP BY e.a,e.conversation ORDER BY 3,1,2",
                                     today_ms, tomorrow_ms));
  ORVEL_TRY(gather(today, kBriefFew, brief.today, nullptr));
  ORVEL_TRY_ASSIGN(const SchemaFacts* schema, facts());
  if (schema->snoozes) {
    ORVEL_TRY_ASSIGN(auto back, keyed("SELECT a,conversation,until_ms FROM snoozes WHERE state='away' AND "
                                      "until_ms>=?1 AND until_ms<?2 AND " +
                                          projection::shown("a") + " ORDER BY until_ms,a,conversation",
                                      now_ms, tomorrow_ms));
    ORVEL_TRY(gather(back, kBriefFew, brief.back, nullptr));
  }
  ORVEL_TRY_ASSIGN(auto waits, waiting(true, now_ms));
  ORVEL_TRY(gather(know::before(std::move(waits), since_ms), kBriefListed, brief.waiting, &brief.waiting_total));
  return brief;
}

Result<std::vector<know::Passage>> knowing::Knowledge::ask_passages(std::string_view question, std::int64_t /*now_ms*/,
                                                       std::size_t limit) {
  std::vector<know::Passage> out;
  const auto terms = orvel_core::know_text::content_words(question);
  std::string expr;
  for (const auto& term : terms) {
    const auto piece = know::term_expr(term);
    if (!piece) continue;
    if (!expr.empty()) expr += " OR ";
    expr += *piece;
  }
  if (expr.empty() || limit == 0) return out;
  ORVEL_TRY_ASSIGN(const SchemaFacts* schema, facts());
  if (!schema->mail_fts) return out;
  static const std::string sql =
      "SELECT e.a,e.conversation,e.id,e.endpoint,e.author,coalesce(" + writing::readable("e", 20000) +
      ",e.preview),e.date_ms FROM (SELECT rowid AS r,bm25(mail_fts,40,8,30,1) AS score FROM mail_fts WHERE "
      "mail_fts MATCH ?1 ORDER BY score LIMIT ?2) m CROSS JOIN entries e ON e.row_id=m.r WHERE " +
      projection::shown("e.a") + " AND NOT " + projection::draft("e") + " ORDER BY m.score,e.date_ms DESC";
  ORVEL_TRY_ASSIGN(auto rows, (conn_.query_rows<std::string, std::string, std::string, std::optional<std::string>,
                                                std::string, std::string, std::int64_t>(
                                  sql, expr, static_cast<std::int64_t>(kPassageCandidates))));
  const auto want = orvel_core::know_text::want(question);
  std::vector<std::pair<float, know::Passage>> scored;
  for (auto& [a, conversation, id, address, author, text, date_ms] : rows) {
    auto best = orvel_core::know_text::best_passage(orvel_core::know_text::own_text(text), terms, want,
                                                    kPassageChars);
    if (!best) continue;
    know::Passage p{std::move(a), std::move(conversation), std::move(id), address.value_or(""), std::nullopt,
                    std::move(best->first), date_ms};
    if (!orvel_core::unicode::trim(author).empty()) p.name = std::move(author);
    scored.emplace_back(best->second, std::move(p));
  }
  // Passages holding more of the terms first; the index's rank among equals.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
  for (auto& [score, p] : scored) {
    if (out.size() >= limit) break;
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace orvel_store
