// The file finder's pages. A file is a stored part with a file name, less the
// parts that are part of the text (small pictures with a content id), message
// signatures and the parts of encrypted messages. Statements walk only keyed
// ranges: the files of each account through the file index, or the messages
// of one conversation; every other condition is a lookup by key. Every value
// reaches SQL as a bound parameter.

#include "orvel_store/search/file_finder.hpp"

#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "orvel_api/files.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_core/json/writer.hpp"
#include "orvel_core/unicode.hpp"
#include "orvel_store/projection/projection.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/safe_name.hpp"
#include "orvel_store/search.hpp"
#include "orvel_store/search/search_match.hpp"
#include "orvel_store/search/searcher.hpp"
#include "orvel_store/store.hpp"

namespace orvel_store {

namespace {

using FinderValue = search::Conditions::Value;

// A statement's conditions and the values they bind, by number.
struct FinderSql {
  std::string where;
  std::vector<FinderValue> args;
  std::string param(FinderValue v) {
    args.push_back(std::move(v));
    return "?" + std::to_string(args.size());
  }
};

Result<void> bind_finder(Statement& st, const std::vector<FinderValue>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const int at = static_cast<int>(i + 1);
    ORVEL_TRY(std::visit([&](const auto& v) { return st.bind(at, v); }, args[i]));
  }
  return {};
}

using FileCursor = std::tuple<std::int64_t, std::string, std::string, std::string>;

Result<FileCursor> read_file_cursor(std::string_view text) {
  auto c = orvel_core::json::from_text<FileCursor>(text);
  if (!c) return Err(Error(Error::Invalid{"filesCursor"}));
  return std::move(*c);
}

// The tables a profile may lack, looked up once per page.
struct FinderTables {
  bool slots = false;
  bool fts = false;
  bool cache = false;
  bool estimate = false;
  bool descriptor = false;
  bool problems = false;
  bool signals = false;
  bool scanned = false;
};

FinderTables finder_tables(const SchemaFacts& facts) {
  FinderTables p;
  p.slots = facts.scope_slot;
  p.fts = facts.mail_fts;
  p.cache = facts.attachment_cache;
  p.estimate = facts.part_size_estimate;
  p.descriptor = facts.mime_descriptor;
  p.problems = facts.entry_problem;
  p.signals = facts.mail_signals;
  p.scanned = facts.server_attachment;
  return p;
}

// What makes a part a file, on the part `p`.
std::string part_conditions(const FinderTables& t) {
  std::string sql =
      " AND p.filename!='' AND lower(p.mime) NOT IN ('application/pkcs7-signature',"
      "'application/x-pkcs7-signature','application/pgp-signature') AND "
      "lower(p.filename)!='smime.p7s'";
  if (t.descriptor) {
    sql += " AND NOT (lower(p.mime) LIKE 'image/%' AND p.size<" +
           std::to_string(files::kInlinePictureBytes) +
           " AND EXISTS(SELECT 1 FROM mime_descriptor d WHERE d.a=p.a AND d.entry=p.entry AND "
           "d.part=p.id AND d.cid IS NOT NULL AND d.cid!=''))";
  }
  return sql;
}

// The hit's columns: 0 account, 1 conversation, 2 message, 3 part, 4 file
// name, 5 type, 6 stored size, 7 date, 8 author, 9 address, 10 title,
// 11 cached, 12 cached bytes, 13 detected type, 14 estimated.
std::string file_columns(const FinderTables& t) {
  std::string sql =
      "SELECT e.a,e.conversation,e.id,p.id,p.filename,p.mime,p.size,e.date_ms,e.author,e.endpoint,"
      "coalesce((SELECT c.title FROM conversations c WHERE c.a=e.a AND c.id=e.conversation),''),";
  if (t.cache) {
    sql += "k.a IS NOT NULL,k.bytes,k.detected,";
  } else {
    sql += "0,NULL,NULL,";
  }
  if (t.estimate) {
    sql += "EXISTS(SELECT 1 FROM part_size_estimate z WHERE z.a=p.a AND z.entry=p.entry AND z.part=p.id)";
  } else {
    sql += "0";
  }
  return sql;
}

using FileRow = std::tuple<std::string, std::string, std::string, std::string, std::string, std::string,
                          std::int64_t, std::int64_t, std::string, std::optional<std::string>, std::string,
                          bool, std::optional<std::int64_t>, std::optional<std::string>, bool>;

orvel_api::files::FileHit file_of_row(FileRow row, const std::set<std::string, std::less<>>& own) {
  auto& [account, conversation, message, part, filename, mime, size, date, author, address, title, cached,
         bytes, detected, estimated] = row;
  orvel_api::files::FileHit h;
  h.name = attach::safe_name(filename, detected ? std::string_view(*detected) : std::string_view(mime), 1);
  if (filename != h.name && !filename.empty() && filename.size() <= files::kOriginalNameMost) {
    h.original_name = std::move(filename);
  }
  const std::int64_t shown = cached && bytes ? *bytes : size;
  h.size = shown < 0 ? 0 : static_cast<std::uint64_t>(shown);
  h.size_estimated = estimated && !cached;
  h.cached = cached;
  h.detected = cached ? std::move(detected) : std::nullopt;
  h.mime = std::move(mime);
  h.date_ms = date;
  h.from = std::move(author);
  h.from_me = address && own.contains(search::lowercase(orvel_core::unicode::trim(*address)));
  h.address = std::move(address);
  h.subject = std::move(title);
  h.key = orvel_api::list::Key(std::move(account), std::move(conversation));
  h.message = std::move(message);
  h.part = std::move(part);
  return h;
}

}  // namespace

namespace files {

std::string cursor(std::int64_t date_ms, std::string_view account, std::string_view message,
                   std::string_view part) {
  std::string out = "[" + std::to_string(date_ms) + ",";
  orvel_core::json::append_quoted(out, account);
  out += ',';
  orvel_core::json::append_quoted(out, message);
  out += ',';
  orvel_core::json::append_quoted(out, part);
  out += ']';
  return out;
}

}  // namespace files

Result<orvel_api::files::FilePage> search::Searcher::files_page(const search::Parsed& parsed,
                                                                const files::FilesQuery& query) {
  Store& store = store_;
  Connection& conn = conn_;
  orvel_api::files::FilePage out;
  std::optional<FileCursor> after;
  if (query.after) {
    ORVEL_TRY_ASSIGN(auto c, read_file_cursor(*query.after));
    after = std::move(c);
  }
  ORVEL_TRY_ASSIGN(const SchemaFacts* schema, facts());
  const FinderTables t = finder_tables(*schema);

  // The conditions on the message `e` every statement shares: the search's
  // filters (?1 the scope, ?2 its window start), its words, the scope, the
  // conversation, the demonstration accounts and encrypted messages.
  ORVEL_TRY_ASSIGN(auto scope, store.read_model().list_scope(query.scope, query.now_ms));
  std::vector<search::Rejected> rejected;
  ORVEL_TRY_ASSIGN(auto c, search::message_conditions(store, query.scope, scope.since, parsed.filters,
                                                      query.now_ms, rejected));
  FinderSql base{std::move(c.where), std::move(c.args)};
  if (const auto expr = search::match_expr(parsed)) {
    // Without the index no message matches words.
    if (!t.fts) return out;
    base.where += " AND e.row_id IN (SELECT rowid FROM mail_fts WHERE mail_fts MATCH " + base.param(*expr) + ")";
  }
  if (!query.scope.empty() && t.slots) {
    base.where += " AND EXISTS(SELECT 1 FROM " + scope.slots("?2", "") + " s WHERE s.a=e.a AND s.id=e.conversation)";
  }
  if (query.conversation) {
    base.where += " AND e.a=" + base.param(query.conversation->account) +
                  " AND e.conversation=" + base.param(query.conversation->id);
  }
  ORVEL_TRY_ASSIGN(auto others, conn.query_one<bool>("SELECT EXISTS(SELECT 1 FROM accounts WHERE kind!='synthetic')"));
  if (others) base.where += " AND e.a NOT IN (SELECT id FROM accounts WHERE kind='synthetic')";
  if (t.problems) {
    base.where +=
        " AND NOT EXISTS(SELECT 1 FROM entry_problem q WHERE q.a=e.a AND q.entry=e.id AND q.reason='encrypted')";
  }

  // One conversation is read through its messages; otherwise each account's
  // files through the file index.
  const std::string cache_join =
      t.cache ? " LEFT JOIN attachment_cache k ON k.a=p.a AND k.entry=p.entry AND k.part=p.id" : "";
  const std::string from =
      query.conversation
          ? " FROM entries e CROSS JOIN parts p ON p.a=e.a AND p.entry=e.id AND p.filename IS NOT NULL"
          : " FROM accounts x CROSS JOIN parts p ON p.a=x.id AND p.filename IS NOT NULL CROSS JOIN entries e "
            "ON e.a=p.a AND e.id=p.entry";
  const std::string files_where = " WHERE 1" + base.where + part_conditions(t);

  ORVEL_TRY_ASSIGN(const auto own, every_own_address());
  {
    FinderSql page = base;
    std::string where = files_where;
    if (after) {
      const auto d = page.param(std::get<0>(*after));
      where += " AND (e.date_ms<" + d + " OR (e.date_ms=" + d + " AND (e.a,e.id,p.id)>(" +
               page.param(std::get<1>(*after)) + "," + page.param(std::get<2>(*after)) + "," +
               page.param(std::get<3>(*after)) + ")))";
    }
    const std::string sql = file_columns(t) + from + cache_join + where +
                            " ORDER BY e.date_ms DESC,e.a,e.id,p.id LIMIT " +
                            page.param(static_cast<std::int64_t>(query.limit) + 1);
    ORVEL_TRY_ASSIGN(auto st, conn.prepare(sql));
    ORVEL_TRY(bind_finder(st, page.args));
    for (;;) {
      ORVEL_TRY_ASSIGN(bool has, st.step());
      if (!has) break;
      if (out.files.size() == query.limit) {
        const auto& last = out.files.back();
        out.next = files::cursor(last.date_ms, last.key.account, last.message, last.part);
        break;
      }
      ORVEL_TRY_ASSIGN(auto row, (st.row<std::string, std::string, std::string, std::string, std::string,
                                         std::string, std::int64_t, std::int64_t, std::string,
                                         std::optional<std::string>, std::string, bool,
                                         std::optional<std::int64_t>, std::optional<std::string>, bool>()));
      out.files.push_back(file_of_row(std::move(row), own));
    }
  }
  if (!query.count) return out;

  {
    FinderSql count = base;
    const std::string sql = "SELECT count(*) FROM (SELECT 1" + from + files_where + " LIMIT " +
                            count.param(static_cast<std::int64_t>(files::kCountMost) + 1) + ")";
    ORVEL_TRY_ASSIGN(auto st, conn.prepare(sql));
    ORVEL_TRY(bind_finder(st, count.args));
    ORVEL_TRY_ASSIGN(bool has, st.step());
    std::uint64_t n = 0;
    if (has) {
      ORVEL_TRY_ASSIGN(n, st.column<std::uint64_t>(0));
    }
    out.capped = n > files::kCountMost;
    out.total = std::min(n, files::kCountMost);
  }

  // Messages said to carry files (a multipart/mixed top level, or the
  // server's scan) of which no file is stored.
  if (!t.signals && !t.scanned) return out;
  FinderSql unlisted = base;
  const std::string bare =
      " AND NOT EXISTS(SELECT 1 FROM parts p WHERE p.a=e.a AND p.entry=e.id AND p.filename IS NOT NULL AND "
      "p.filename!='')";
  std::string sql;
  if (query.conversation) {
    std::vector<std::string> said;
    if (t.signals) said.push_back("EXISTS(SELECT 1 FROM mail_signals g WHERE g.a=e.a AND g.entry=e.id AND g.bits&128)");
    if (t.scanned) said.push_back("EXISTS(SELECT 1 FROM server_attachment v WHERE v.a=e.a AND v.entry=e.id)");
    std::string any = said[0];
    if (said.size() > 1) any = "(" + said[0] + " OR " + said[1] + ")";
    sql = "SELECT e.a,e.conversation,e.id FROM entries e WHERE " + any + base.where + bare +
          " ORDER BY e.date_ms DESC,e.a,e.id";
  } else {
    std::vector<std::string> sources;
    if (t.signals) {
      sources.push_back("SELECT e.a,e.conversation,e.id,e.date_ms FROM accounts x CROSS JOIN mail_signals g ON "
                        "g.a=x.id AND g.bits&128 CROSS JOIN entries e ON e.a=g.a AND e.id=g.entry WHERE 1" +
                        base.where + bare);
    }
    if (t.scanned) {
      sources.push_back("SELECT e.a,e.conversation,e.id,e.date_ms FROM accounts x CROSS JOIN server_attachment v "
                        "ON v.a=x.id CROSS JOIN entries e ON e.a=v.a AND e.id=v.entry WHERE 1" +
                        base.where + bare);
    }
    std::string all = sources[0];
    if (sources.size() > 1) all += " UNION " + sources[1];
    sql = "SELECT a,conversation,id FROM (" + all + ") ORDER BY date_ms DESC,a,id";
  }
  sql += " LIMIT " + unlisted.param(files::kUnlistedMost);
  ORVEL_TRY_ASSIGN(auto st, conn.prepare(sql));
  ORVEL_TRY(bind_finder(st, unlisted.args));
  ORVEL_TRY_ASSIGN(auto rows, (st.rows<std::string, std::string, std::string>()));
  for (auto& [a, conversation, id] : rows) {
    out.unlisted.emplace_back(orvel_api::list::Key(std::move(a), std::move(conversation)), std::move(id));
  }
  return out;
}

}  // namespace orvel_store
