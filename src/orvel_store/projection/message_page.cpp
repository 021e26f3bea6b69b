// The reader's pages of a conversation's messages, forwards from a cursor and
// from the tail, each message with its header, people, mailboxes after
// pending changes, files, invitation and body; and the automated-sender test.

#include <string>

#include "orvel_store/facts/mail_facts.hpp"
#include "orvel_store/intake/attachment_cache.hpp"
#include "orvel_store/projection/cards.hpp"
#include "orvel_store/projection/projection.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/reading/reader_reads.hpp"

namespace orvel_store {

namespace projection {

Result<orvel_api::mail::Person> person(const Statement& row) {
  orvel_api::mail::Person p;
  ORVEL_TRY_ASSIGN(p.name, row.column<std::string>(0));
  ORVEL_TRY_ASSIGN(p.address, row.column<std::optional<std::string>>(1));
  return p;
}

bool no_reply(std::string_view address) {
  std::string_view local = address.substr(0, address.find('@'));
  local = local.substr(0, local.find('+'));
  std::string name;
  for (char ch : local) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) name += ch;
  }
  for (std::string_view n : {"bounce", "bounces", "automated", "donotreply", "postmaster",
                             "notification", "mailerdaemon", "notifications"})
    if (name == n) return true;
  return name.size() >= 7 && name.starts_with("noreply");
}

Result<std::optional<orvel_domain::statics::Kept>> automated(
    Store& store, std::string_view account, std::string_view entry,
    const std::optional<std::string>& sender) {
  using Out = std::optional<orvel_domain::statics::Kept>;
  Connection& conn = store.connection();
  ORVEL_TRY_ASSIGN(auto bits, conn.query_optional<std::int64_t>(
                                  "SELECT bits FROM mail_signals WHERE a=?1 AND entry=?2",
                                  account, entry));
  if (bits && (*bits & 1)) {
    if (*bits & 2) return Out(orvel_domain::statics::Kept("list"));
    if (*bits & 16) return Out(orvel_domain::statics::Kept("autoSubmitted"));
    if (*bits & 8) return Out(orvel_domain::statics::Kept("bulk"));
  }
  if (no_reply(sender.value_or(std::string()))) return Out(orvel_domain::statics::Kept("noReply"));
  ORVEL_TRY_ASSIGN(
      auto category,
      conn.query_one<bool>(
          "SELECT EXISTS(SELECT 1 FROM memberships WHERE a=?1 AND entry=?2 AND box IN "
          "(?1||':g:l:CATEGORY_PROMOTIONS',?1||':g:l:CATEGORY_SOCIAL',?1||':g:l:CATEGORY_UPDATES',"
          "?1||':g:l:CATEGORY_FORUMS'))",
          account, entry));
  if (category) return Out(orvel_domain::statics::Kept("category"));
  return Out{};
}

}  // namespace projection

namespace {

std::uint32_t page_limit(std::uint32_t limit) { return limit == 0 ? 1 : std::min(limit, 200u); }

// The message's files as the reader shows them.
Result<std::vector<orvel_api::mail::FileInfo>> message_files(Store& store, std::string_view account,
                                                             std::string_view entry) {
  ORVEL_TRY_ASSIGN(auto facts, store.reader_reads().part_facts(account, entry));
  std::vector<orvel_api::mail::FileInfo> out;
  for (auto& [id, f] : facts) {
    orvel_api::mail::FileInfo file;
    file.id = std::move(id);
    file.name = std::move(f.name);
    file.size = f.size;
    file.downloadable = !f.mime.empty();
    file.mime = std::move(f.mime);
    file.inline_ = f.inline_;
    file.cached = f.cached;
    file.detected = std::move(f.detected);
    file.size_estimated = f.size_estimated;
    file.too_large = orvel_api::mail::file_too_large(f.size, f.size_estimated);
    file.calendar = std::move(f.calendar);
    file.message = std::move(f.message);
    file.original_name = std::move(f.original_name);
    out.push_back(std::move(file));
  }
  return out;
}

}  // namespace

Result<projection::MessagePage> projection::ReadModel::message_page(
    std::string_view account, std::string_view conversation, std::optional<std::string_view> after,
    std::uint32_t limit) {
  projection::MessagePage page;
  ORVEL_TRY_ASSIGN(auto title,
                   conn_.query_optional<std::string>(
                       "SELECT title FROM conversations JOIN accounts ON "
                       "accounts.id=conversations.a WHERE a=?1 AND conversations.id=?2 AND "
                       "(kind!='synthetic' OR NOT EXISTS(SELECT 1 FROM accounts WHERE "
                       "kind!='synthetic'))",
                       account, conversation));
  if (!title) return Err(Error::Invalid{"unknown conversation"});
  page.title = std::move(*title);
  ORVEL_TRY_ASSIGN(page.count,
                   conn_.query_one<std::uint64_t>(
                       "SELECT count(*) FROM entries WHERE a=?1 AND conversation=?2", account,
                       conversation));
  ORVEL_TRY_ASSIGN(auto writes, has_active_writes());
  ORVEL_TRY_ASSIGN(auto queued, has_queued_ops(account));

  std::string unread = "unread";
  std::string starred = "starred";
  if (writes) {
    unread = "coalesce(" +
             projection::write_latest_expr("entries.a", "entries.id", "'unread'") + ",unread)";
    starred = "coalesce(" +
              projection::write_latest_expr("entries.a", "entries.id", "'starred'") + ",starred)";
  }
  {
    ORVEL_TRY_ASSIGN(
        auto st,
        conn_.prepare("SELECT id,date_ms,author,endpoint,coalesce(nullif(preview,''),(SELECT text "
                      "FROM imap_snippet WHERE (a,entry)=(entries.a,entries.id)),''),quote_by,"
                      "substr(quote_text,1,65536),size_estimate," +
                      unread + "," + starred +
                      " FROM entries WHERE a=?1 AND conversation=?2 AND (?3 IS NULL OR "
                      "(date_ms,id)>(SELECT date_ms,id FROM entries WHERE a=?1 AND id=?3 AND "
                      "conversation=?2)) ORDER BY date_ms,id LIMIT ?4"));
    ORVEL_TRY(st.bind_all(account, conversation, after, page_limit(limit)));
    for (;;) {
      ORVEL_TRY_ASSIGN(auto has, st.step());
      if (!has) break;
      orvel_api::mail::Header h;
      ORVEL_TRY_ASSIGN(auto row,
                       (st.row<std::string, std::int64_t, std::string, std::optional<std::string>,
                               std::string, std::optional<std::string>,
                               std::optional<std::string>, std::optional<std::uint32_t>, bool,
                               bool>()));
      auto& [id, date, author, endpoint, preview, quote_by, quote_text, size, u, f] = row;
      h.id = std::move(id);
      h.date = date;
      h.from = {std::move(author), std::move(endpoint)};
      h.preview = std::move(preview);
      if (quote_by && quote_text) h.quoted = std::pair{std::move(*quote_by), std::move(*quote_text)};
      h.size_estimate = size;
      h.unread = u;
      h.starred = f;
      page.headers.push_back(std::move(h));
    }
  }

  ORVEL_TRY_ASSIGN(const SchemaFacts* schema, facts());
  const bool problems = schema->entry_problem;
  std::string boxes = "SELECT box FROM memberships WHERE a=?1 AND entry=?2 ORDER BY box";
  if (writes || queued) {
    std::string edges = projection::edge_tables(queued, writes);
    edges.pop_back();  // the trailing ","
    boxes = "WITH d(a,id) AS MATERIALIZED(VALUES(?1,?2))," + edges +
            " SELECT box FROM edge ORDER BY box";
  }

  // The arrival addresses of the whole page at once; when they cannot be
  // told, the headers go without.
  std::vector<std::optional<std::string>> arrived(page.headers.size());
  {
    std::vector<std::string> entries;
    for (const auto& h : page.headers) entries.push_back(h.id);
    if (auto a = projection::arrivals(store_, account, entries)) arrived = std::move(*a);
  }
  for (std::size_t i = 0; i < page.headers.size(); ++i) {
    auto& h = page.headers[i];
    h.arrived_at = std::move(arrived[i]);
    if (problems) {
      ORVEL_TRY_ASSIGN(h.problem, conn_.query_optional<std::string>(
                                      "SELECT reason FROM entry_problem WHERE a=?1 AND entry=?2",
                                      account, h.id));
    }
    ORVEL_TRY_ASSIGN(h.unsubscribe, store_.mail_facts().unsubscribe(account, h.id));
    ORVEL_TRY_ASSIGN(h.images_allowed, store_.reader_reads().images_allowed(h.from.address));
    ORVEL_TRY_ASSIGN(h.parts, store_.reader_reads().part_metadata(account, h.id));
    ORVEL_TRY_ASSIGN(auto in, (conn_.query_rows<std::string>(boxes, account, h.id)));
    for (auto& [box] : in) h.mailboxes.push_back(std::move(box));
    {
      ORVEL_TRY_ASSIGN(auto st, conn_.prepare("SELECT name,endpoint,role FROM recipients WHERE "
                                              "a=?1 AND entry=?2 ORDER BY role,ordinal LIMIT 512"));
      ORVEL_TRY(st.bind_all(account, h.id));
      for (;;) {
        ORVEL_TRY_ASSIGN(auto has, st.step());
        if (!has) break;
        ORVEL_TRY_ASSIGN(auto p, projection::person(st));
        ORVEL_TRY_ASSIGN(auto role, st.column<std::string>(2));
        (role == "to" ? h.to : h.cc).push_back(std::move(p));
      }
    }
    if (h.problem != "encrypted") {
      ORVEL_TRY_ASSIGN(h.attachments, message_files(store_, account, h.id));
    }
    {
      ORVEL_TRY_ASSIGN(auto rows,
                       (conn_.query_rows<std::string, std::int64_t, std::int64_t, std::string>(
                           "SELECT title,start_ms,end_ms,location FROM invites WHERE a=?1 AND "
                           "entry=?2",
                           account, h.id)));
      if (!rows.empty()) {
        auto& [t, start, end, location] = rows.front();
        h.invite = orvel_api::mail::Invitation{std::move(t), start, end, std::move(location)};
      }
    }
    ORVEL_TRY_ASSIGN(h.automated, projection::automated(store_, account, h.id, h.from.address));
    {
      ORVEL_TRY_ASSIGN(
          auto rows,
          (conn_.query_rows<std::string, std::optional<std::string>, bool, bool>(
              "SELECT mime,substr(readable,1,65536),coalesce(length(readable)>65536,0),"
              "downloadable FROM parts WHERE a=?1 AND entry=?2 AND filename IS NULL ORDER BY "
              "mime='text/plain' DESC,id COLLATE section LIMIT 1",
              account, h.id)));
      if (!rows.empty()) {
        auto& [mime, text, clipped, fetchable] = rows.front();
        h.mime = std::move(mime);
        h.text = std::move(text);
        h.clipped = clipped;
        h.fetchable = fetchable;
      }
    }
  }
  return page;
}

Result<projection::MessagePage> projection::ReadModel::message_page_tail(
    std::string_view account, std::string_view conversation, std::optional<std::string_view> before,
    std::uint32_t limit) {
  const std::uint32_t m = page_limit(limit);
  ORVEL_TRY_ASSIGN(auto boundary,
                   conn_.query_optional<std::string>(
                       "SELECT id FROM entries WHERE a=?1 AND conversation=?2 AND (?3 IS NULL OR "
                       "(date_ms,id)<(SELECT date_ms,id FROM entries WHERE a=?1 AND id=?3 AND "
                       "conversation=?2)) ORDER BY date_ms DESC,id DESC LIMIT 1 OFFSET ?4",
                       account, conversation, before, m));
  ORVEL_TRY_ASSIGN(auto page, message_page(account, conversation,
                                           boundary ? std::optional<std::string_view>(*boundary)
                                                    : std::nullopt,
                                           m));
  if (before) {
    auto& hs = page.headers;
    for (std::size_t i = 0; i < hs.size(); ++i) {
      if (hs[i].id == *before) {
        hs.erase(hs.begin() + static_cast<std::ptrdiff_t>(i), hs.end());
        break;
      }
    }
  }
  page.older = boundary.has_value();
  return page;
}

}  // namespace orvel_store
