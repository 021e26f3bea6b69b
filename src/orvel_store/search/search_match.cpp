// Searches at the level of messages: which messages of one conversation hold
// every group of a find text, and where in their author names and texts; and
// pages of the messages that match a search, with their people and headers.
// Every value reaches SQL as a bound parameter.

#include "orvel_store/search/search_match.hpp"

#include <algorithm>

#include "orvel_api/list_search.hpp"
#include "orvel_core/json/value.hpp"
#include "orvel_core/unicode.hpp"
#include "orvel_store/projection/projection.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/reading/reader_reads.hpp"
#include "orvel_store/search/searcher.hpp"
#include "orvel_store/store.hpp"

namespace orvel_store {

namespace {

namespace uni = orvel_core::unicode;
using orvel_api::list::MessageMatch;

// A conversation is read up to this many messages, each text cut to this
// many characters.
constexpr int kFindMessages = 20000;

bool has_letter_or_digit(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto d = uni::decode(text, i);
    if (uni::is_alphanumeric(d.c)) return true;
    i += d.len;
  }
  return false;
}

void sort_unique(std::vector<search::Span>& spans) {
  std::sort(spans.begin(), spans.end());
  spans.erase(std::unique(spans.begin(), spans.end()), spans.end());
}

// A hit's columns, as the page reads them.
using HitRow = std::tuple<std::string, std::string, std::string, std::string,
                          std::optional<std::string>, std::int64_t, std::string, std::string, bool>;
constexpr std::string_view kHitColumns =
    "SELECT e.a,e.id,e.conversation,e.author,e.endpoint,e.date_ms,coalesce((SELECT h.subject FROM "
    "compose_headers h WHERE h.a=e.a AND h.entry=e.id),(SELECT c.title FROM conversations c WHERE "
    "c.a=e.a AND c.id=e.conversation),''),e.preview,e.unread FROM hit JOIN entries e ON "
    "e.a=hit.a AND e.id=hit.id";

// One hit with its recipients, snippet and headers.
Result<orvel_api::list::MessageHit> message_hit(Store& store, Connection& conn, bool snippets,
                                                HitRow row) {
  auto& [account, id, conversation, author, address, date, subject, preview, unread] = row;
  orvel_api::list::MessageHit h;
  h.from = orvel_api::mail::Person{std::move(author), std::move(address)};
  h.date_ms = date;
  h.subject = std::move(subject);
  h.unread = unread;
  h.snippet = std::move(preview);
  if (h.snippet.empty() && snippets) {
    ORVEL_TRY_ASSIGN(auto imap, conn.query_optional<std::string>(
                                    "SELECT text FROM imap_snippet WHERE a=?1 AND entry=?2",
                                    account, id));
    if (imap) h.snippet = std::move(*imap);
  }
  // Blind copies are never shown.
  ORVEL_TRY_ASSIGN(auto people, (conn.query_rows<std::string, std::string, std::optional<std::string>>(
                                    "SELECT role,name,endpoint FROM recipients WHERE a=?1 AND "
                                    "entry=?2 AND role IN ('to','cc') ORDER BY ordinal",
                                    account, id)));
  for (auto& [role, name, endpoint] : people) {
    (role == "to" ? h.to : h.cc).push_back({std::move(name), std::move(endpoint)});
  }
  ORVEL_TRY_ASSIGN(h.headers, store.reader_reads().message_headers(account, id));
  h.account = std::move(account);
  h.message_id = std::move(id);
  h.conversation_id = std::move(conversation);
  return h;
}

}  // namespace

std::vector<std::vector<search::FindTerm>> search::find_groups(const Parsed& parsed) {
  std::vector<std::vector<FindTerm>> groups;
  for (const auto& c : parsed.clauses) {
    FindTerm term;
    if (c.kind == ClauseKind::Plain && c.index < parsed.words.size()) {
      term = FindTerm{parsed.words[c.index].text, true};
    } else if (c.kind == ClauseKind::From && c.index < parsed.filters.from.size()) {
      term = FindTerm{parsed.filters.from[c.index], false};
    } else {
      continue;
    }
    if (c.or_ && !groups.empty()) {
      groups.back().push_back(std::move(term));
    } else {
      groups.push_back({std::move(term)});
    }
  }
  std::erase_if(groups, [](const auto& g) {
    return std::none_of(g.begin(), g.end(),
                        [](const FindTerm& t) { return has_letter_or_digit(t.text); });
  });
  return groups;
}

Result<std::vector<MessageMatch>> search::Searcher::conversation_find(std::string_view account,
                                                                      std::string_view conversation,
                                                                      const search::Parsed& parsed) {
  const auto groups = search::find_groups(parsed);
  std::vector<MessageMatch> out;
  if (groups.empty()) return out;
  Connection& conn = conn_;
  // The readable text of the first part that is not an attachment, plain
  // text first; none when that part has no readable text.
  ORVEL_TRY_ASSIGN(
      auto st,
      conn.prepare("SELECT e.id,e.author,coalesce(e.endpoint,''),e.preview,(SELECT "
                   "substr(p.readable,1,65536) FROM parts p WHERE p.a=e.a AND p.entry=e.id AND "
                   "p.filename IS NULL ORDER BY p.mime='text/plain' DESC,p.id COLLATE section LIMIT 1) FROM "
                   "entries e WHERE e.a=?1 AND e.conversation=?2 ORDER BY e.date_ms,e.id LIMIT " +
                   std::to_string(kFindMessages)));
  ORVEL_TRY(st.bind_all(account, conversation));
  for (;;) {
    ORVEL_TRY_ASSIGN(bool more, st.step());
    if (!more) break;
    ORVEL_TRY_ASSIGN(auto row, (st.row<std::string, std::string, std::string, std::string,
                                       std::optional<std::string>>()));
    auto& [id, name, address, preview, text] = row;
    const std::string_view searched = text ? std::string_view(*text) : std::string_view(preview);
    MessageMatch m;
    bool every = true;
    for (const auto& group : groups) {
      bool met = false;
      for (const auto& term : group) {
        auto sender = search::term_ranges(name, term.text);
        // Found only in the address: the whole name stands for it.
        if (sender.empty() && !search::term_ranges(address, term.text).empty()) {
          sender.emplace_back(0, name.size());
        }
        met = met || !sender.empty();
        m.sender.insert(m.sender.end(), sender.begin(), sender.end());
        if (term.in_text) {
          const auto found = search::term_ranges(searched, term.text);
          met = met || !found.empty();
          m.text.insert(m.text.end(), found.begin(), found.end());
        }
      }
      if (!met) {
        every = false;
        break;
      }
    }
    if (!every) continue;
    sort_unique(m.sender);
    m.loaded = text.has_value();
    if (m.loaded) {
      sort_unique(m.text);
    } else {
      m.text.clear();
    }
    m.message = std::move(id);
    out.push_back(std::move(m));
  }
  return out;
}

Result<search::MessagePage> search::Searcher::message_hits(const search::Parsed& parsed,
                                                           const search::MessageQuery& query) {
  Connection& conn = conn_;
  search::MessagePage out;
  out.rejected = parsed.rejected;
  ORVEL_TRY_ASSIGN(auto scope, store_.read_model().list_scope(query.scope, query.now_ms));
  ORVEL_TRY_ASSIGN(auto c, search::message_conditions(store_, query.scope, scope.since,
                                                      parsed.filters, query.now_ms, out.rejected));
  auto param = [&](search::Conditions::Value v) {
    c.args.push_back(std::move(v));
    return "?" + std::to_string(c.args.size());
  };
  std::string hits = "SELECT e.a,e.id,e.conversation,e.date_ms FROM entries e WHERE 1" + c.where;
  // Without the read model there are no scopes: every message is searched.
  ORVEL_TRY_ASSIGN(const SchemaFacts* schema, facts());
  const bool slotted = schema->scope_slot;
  const bool fts = schema->mail_fts;
  const bool snippets = schema->imap_snippet;
  if (slotted) {
    hits += " AND EXISTS(SELECT 1 FROM " + scope.slots("?2", "") +
            " s WHERE s.a=e.a AND s.id=e.conversation)";
  }
  if (const auto expr = search::match_expr(parsed)) {
    if (!fts) return out;
    hits += " AND e.row_id IN (SELECT rowid FROM mail_fts WHERE mail_fts MATCH " + param(*expr) + ")";
  }
  if (query.within) {
    // The conversations travel as one bound JSON array of [account, id] pairs.
    orvel_core::json::Array pairs;
    pairs.reserve(query.within->size());
    for (const auto& k : *query.within)
      pairs.emplace_back(orvel_core::json::Array{orvel_core::json::Value(k.account), orvel_core::json::Value(k.id)});
    hits += " AND (e.a,e.conversation) IN (SELECT j.value->>0,j.value->>1 FROM json_each(" +
            param(orvel_core::json::render(orvel_core::json::Value(pairs))) + ") j)";
  }
  if (query.per_conversation) {
    // The newest matching message of each conversation; the larger id wins a tie.
    hits = "SELECT a,id,conversation,date_ms FROM (SELECT *,row_number() OVER (PARTITION BY "
           "a,conversation ORDER BY date_ms DESC,id DESC) AS n FROM (" + hits + ")) WHERE n=1";
  }
  const std::string with = "WITH hit(a,id,conversation,date_ms) AS (" + hits + ") ";
  auto bound = [&](const std::string& sql) -> Result<Statement> {
    ORVEL_TRY_ASSIGN(auto st, conn.prepare(sql));
    for (std::size_t i = 0; i < c.args.size(); ++i) {
      const int at = static_cast<int>(i + 1);
      ORVEL_TRY(std::visit([&](const auto& v) { return st.bind(at, v); }, c.args[i]));
    }
    return st;
  };
  {
    ORVEL_TRY_ASSIGN(auto st, bound(with + "SELECT count(*) FROM hit"));
    ORVEL_TRY_ASSIGN(auto has, st.step());
    if (has) {
      ORVEL_TRY_ASSIGN(out.total, st.column<std::uint64_t>(0));
    }
  }
  std::string page = with + std::string(kHitColumns);
  if (query.after) {
    const auto d = param(query.after->date_ms);
    const auto a = param(query.after->account);
    const auto m = param(query.after->message);
    page += " WHERE (hit.date_ms,hit.a,hit.id)<(" + d + "," + a + "," + m + ")";
  }
  const auto limit = static_cast<std::int64_t>(std::min<std::uint64_t>(query.limit, INT64_MAX));
  page += " ORDER BY hit.date_ms DESC,hit.a DESC,hit.id DESC LIMIT " + param(limit);
  ORVEL_TRY_ASSIGN(auto st, bound(page));
  ORVEL_TRY_ASSIGN(auto rows, (st.rows<std::string, std::string, std::string, std::string,
                                       std::optional<std::string>, std::int64_t, std::string,
                                       std::string, bool>()));
  for (auto& row : rows) {
    ORVEL_TRY_ASSIGN(auto h, message_hit(store_, conn, snippets, std::move(row)));
    out.hits.push_back(std::move(h));
  }
  return out;
}

}  // namespace orvel_store
