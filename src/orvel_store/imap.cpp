#include "orvel_store/imap.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <tuple>

#include "orvel_core/unicode.hpp"
#include "orvel_mail/subject.hpp"
#include "orvel_store/outbox.hpp"
#include "orvel_store/people.hpp"
#include "orvel_store/table_exists.hpp"

namespace orvel_store::imap {

namespace {

constexpr std::int64_t kLinkDayMs = 86400000;
constexpr std::int64_t kLinkThirtyDaysMs = 2592000000;
constexpr int kSubjectMisses = 20;

std::string threading_address(std::string_view raw) {
  return people::lower(orvel_core::unicode::trim(raw));
}

bool share_one(const std::set<std::string>& x, const std::set<std::string>& y) {
  auto i = x.begin();
  auto j = y.begin();
  while (i != x.end() && j != y.end()) {
    if (*i == *j) return true;
    if (*i < *j) {
      ++i;
    } else {
      ++j;
    }
  }
  return false;
}

struct SubjectAlias {
  bool reply = false;  // "r": the subject had a reply prefix
  std::string subject;
};

// The subject aliases of `aliases` (those beginning with `prefix`) that split
// into a kind and a subject; others of that form are ignored.
std::vector<SubjectAlias> subject_aliases(const std::vector<std::string>& aliases,
                                          std::string_view prefix) {
  std::vector<SubjectAlias> out;
  for (const auto& alias : aliases) {
    if (!std::string_view(alias).starts_with(prefix)) continue;
    const std::string_view rest = std::string_view(alias).substr(prefix.size());
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view kind = rest.substr(0, colon);
    if (kind != "o" && kind != "r") continue;
    out.push_back({kind == "r", std::string(rest.substr(colon + 1))});
  }
  return out;
}

// Step 3 of linking: conversations of the same subject that share people with
// the message's own.
Result<void> match_subjects(Connection& conn, std::string_view account,
                            std::string_view conversation, std::int64_t t,
                            const std::vector<SubjectAlias>& subjects,
                            std::set<std::string>& candidates) {
  // The account's own addresses and the message's people are read when a
  // conversation of the same subject is found, which most messages never
  // meet.
  std::optional<std::vector<std::string>> own;
  std::optional<std::set<std::string>> mine;
  auto shares_people = [&](const std::string& id) -> Result<bool> {
    if (!own) {
      ORVEL_TRY_ASSIGN(auto addresses, own_addresses(conn, account));
      own = std::move(addresses);
      ORVEL_TRY_ASSIGN(auto people, participants(conn, account, conversation, *own));
      mine = std::move(people);
    }
    ORVEL_TRY_ASSIGN(auto theirs, participants(conn, account, id, *own));
    return share_one(*mine, theirs);
  };
  for (const auto& s : subjects) {
    if (s.subject.empty()) continue;
    if (s.reply) {
      ORVEL_TRY_ASSIGN(auto rows,
                       (conn.query_rows<std::string, std::string>(
                           "SELECT id,title FROM conversations INDEXED BY by_date WHERE a=?1 AND "
                           "last_ms BETWEEN ?2 AND ?3 ORDER BY last_ms DESC",
                           account, t - kLinkThirtyDaysMs, t + kLinkDayMs)));
      int misses = 0;
      for (const auto& [id, title] : rows) {
        if (candidates.contains(id)) continue;
        if (orvel_mail::thread_subject(title) != s.subject) continue;
        ORVEL_TRY_ASSIGN(auto shared, shares_people(id));
        if (shared) {
          candidates.insert(id);
          break;
        }
        if (++misses == kSubjectMisses) break;
      }
      continue;
    }
    const std::string alias = std::string(account) + ":subject:r:" + s.subject;
    ORVEL_TRY_ASSIGN(auto rows, (conn.query_rows<std::string, std::int64_t>(
                                    "SELECT c.id,c.last_ms FROM thread_alias t JOIN conversations "
                                    "c ON (c.a,c.id)=(t.a,t.cid) WHERE t.a=?1 AND t.alias=?2",
                                    account, alias)));
    if (rows.empty()) continue;
    const auto& [id, last_ms] = rows.front();
    if (candidates.contains(id)) continue;
    if (last_ms < t - kLinkDayMs || last_ms > t + kLinkThirtyDaysMs) continue;
    ORVEL_TRY_ASSIGN(auto shared, shares_people(id));
    if (shared) candidates.insert(id);
  }
  return {};
}

constexpr std::string_view kHasMail =
    "SELECT EXISTS(SELECT 1 FROM entries e WHERE a=?1 AND conversation=?2 AND NOT EXISTS(SELECT 1 "
    "FROM memberships dm CROSS JOIN collections db ON (db.a,db.id)=(dm.a,dm.box) WHERE "
    "(dm.a,dm.entry)=(e.a,e.id) AND db.role='drafts'))";

constexpr std::string_view kRecordAlias =
    "INSERT INTO thread_alias VALUES(?1,?2,?3) ON CONFLICT(a,alias) DO UPDATE SET cid=excluded.cid";

// An alias found missing can meet a stored row only when it is named twice
// in one link, and then the row already holds the same survivor. An upsert
// that may update a row with foreign keys has SQLite keep an undo copy of
// every page the statement touches.
constexpr std::string_view kAddAlias =
    "INSERT INTO thread_alias VALUES(?1,?2,?3) ON CONFLICT(a,alias) DO NOTHING";

}  // namespace

Result<std::vector<std::string>> own_addresses(Connection& conn, std::string_view account) {
  std::vector<std::string> out;
  ORVEL_TRY_ASSIGN(auto endpoint, conn.query_optional<std::optional<std::string>>(
                                      "SELECT endpoint FROM accounts WHERE id=?1", account));
  if (endpoint && *endpoint) out.push_back(threading_address(**endpoint));
  ORVEL_TRY_ASSIGN(auto user, conn.query_optional<std::optional<std::string>>(
                                  "SELECT username FROM imap_accounts WHERE a=?1", account));
  if (user && *user && (*user)->find('@') != std::string::npos) {
    out.push_back(threading_address(**user));
  }
  std::erase(out, std::string());
  return out;
}

Result<std::set<std::string>> participants(Connection& conn, std::string_view account,
                                           std::string_view conversation,
                                           const std::vector<std::string>& own) {
  // The recipients are reached from the conversation's entries (CROSS JOIN
  // keeps that order): the other way round walks every recipient of the
  // account for each message taken in.
  ORVEL_TRY_ASSIGN(auto rows,
                   conn.query_rows<std::string>(
                       "SELECT endpoint FROM entries WHERE a=?1 AND conversation=?2 AND endpoint "
                       "IS NOT NULL UNION SELECT r.endpoint FROM entries e CROSS JOIN recipients r ON "
                       "(r.a,r.entry)=(e.a,e.id) WHERE e.a=?1 AND e.conversation=?2 AND "
                       "r.endpoint IS NOT NULL",
                       account, conversation));
  std::set<std::string> out;
  for (auto& [raw] : rows) {
    std::string address = threading_address(raw);
    if (address.empty() || std::find(own.begin(), own.end(), address) != own.end()) continue;
    out.insert(std::move(address));
  }
  return out;
}

Result<void> link(Connection& conn, std::string_view account, std::string_view conversation,
                  const std::vector<std::string>& aliases) {
  const std::string prefix = std::string(account) + ":subject:";
  std::set<std::string> candidates{std::string(conversation)};  // byte order
  // The aliases already stored: each names a candidate, so the merge below
  // points it at the survivor, and recording it again would write the same
  // row once more.
  std::vector<bool> stored(aliases.size(), false);
  for (std::size_t i = 0; i < aliases.size(); ++i) {
    const auto& alias = aliases[i];
    if (std::string_view(alias).starts_with(prefix)) continue;
    ORVEL_TRY_ASSIGN(auto cid,
                     conn.query_optional<std::string>(
                         "SELECT cid FROM thread_alias WHERE a=?1 AND alias=?2", account, alias));
    if (!cid) continue;
    stored[i] = true;
    candidates.insert(std::move(*cid));
  }
  const auto subjects = subject_aliases(aliases, prefix);
  bool subjects_matched = false;
  if (!subjects.empty()) {
    ORVEL_TRY_ASSIGN(auto newest, conn.query_one<std::optional<std::int64_t>>(
                                      "SELECT max(date_ms) FROM entries WHERE a=?1 AND "
                                      "conversation=?2",
                                      account, conversation));
    if (newest) {
      ORVEL_TRY(match_subjects(conn, account, conversation, *newest, subjects, candidates));
      subjects_matched = true;
    }
  }
  if (candidates.empty()) return Err(Error(Error::Invalid{"empty reply graph"}));
  // The smallest conversation holding mail outside drafts survives, so the
  // outcome does not depend on the order messages arrive in; a single
  // candidate survives whether it holds mail or not.
  std::optional<std::string> survivor;
  for (const auto& id : candidates) {
    if (candidates.size() == 1) break;
    ORVEL_TRY_ASSIGN(auto mail, conn.query_one<bool>(kHasMail, account, id));
    if (mail) {
      survivor = id;
      break;
    }
  }
  if (!survivor) survivor = *candidates.begin();
  for (const auto& id : candidates) {
    if (id == *survivor) continue;
    ORVEL_TRY(conn.execute("UPDATE entries SET conversation=?3 WHERE a=?1 AND conversation=?2",
                           account, id, *survivor));
    // Aliases move before the row goes, so its cascade takes none of them.
    ORVEL_TRY(conn.execute("UPDATE thread_alias SET cid=?3 WHERE a=?1 AND cid=?2", account, id,
                           *survivor));
    ORVEL_TRY(conn.execute("DELETE FROM conversations WHERE a=?1 AND id=?2", account, id));
  }
  for (std::size_t i = 0; i < aliases.size(); ++i) {
    if (stored[i] || std::string_view(aliases[i]).starts_with(prefix)) continue;
    ORVEL_TRY(conn.execute(kAddAlias, account, aliases[i], *survivor));
  }
  if (subjects_matched) {
    for (const auto& s : subjects) {
      if (!s.reply) continue;
      ORVEL_TRY(conn.execute(kRecordAlias, account, prefix + "r:" + s.subject, *survivor));
    }
  }
  return refresh_group(conn, account, *survivor);
}

Result<void> fold_legacy_location(Connection& conn, std::string_view account,
                                  std::string_view location, std::string_view entry) {
  // An entry whose id is its location has nothing to fold into; deleting it
  // here would lose the message.
  if (location == entry) return {};
  constexpr std::string_view kConversationOf =
      "SELECT conversation FROM entries WHERE a=?1 AND id=?2";
  ORVEL_TRY_ASSIGN(auto old_conversation, conn.query_optional<std::string>(kConversationOf,
                                                                           account, location));
  if (!old_conversation) return {};  // nothing stored under the older id
  ORVEL_TRY_ASSIGN(auto new_conversation, conn.query_one<std::string>(kConversationOf, account,
                                                                      entry));
  ORVEL_TRY(conn.execute(
      "UPDATE parts AS p SET (original,readable)=(SELECT original,readable FROM parts o WHERE "
      "(o.a,o.entry,o.id)=(p.a,?2,p.id))\n"
      "        WHERE a=?1 AND entry=?3 AND original IS NULL AND EXISTS(SELECT 1 FROM parts o WHERE "
      "(o.a,o.entry,o.id)=(p.a,?2,p.id) AND o.original IS NOT NULL)",
      account, location, entry));
  for (std::string_view table : {"attachment_cache", "file_facts", "imap_snippet", "part_cut", "draft_cleanup",
                                 "local_fields", "patches", "server_attachment"}) {
    // A row the current entry already has keeps its place.
    ORVEL_TRY(conn.execute("UPDATE OR IGNORE " + std::string(table) +
                               " SET entry=?3 WHERE a=?1 AND entry=?2",
                           account, location, entry));
  }
  ORVEL_TRY(outbox::move_draft_links(conn, account, location, entry));
  ORVEL_TRY(conn.execute(
      "UPDATE submission SET remote_entry=?3,thread=?4 WHERE a=?1 AND remote_entry=?2", account,
      location, entry, new_conversation));
  // A queued move of the old entry becomes a label change of the new one.
  ORVEL_TRY(conn.execute(
      "UPDATE write_job SET entry=?3,thread=?4,verb=CASE WHEN verb='move' THEN 'labels' ELSE verb "
      "END\n"
      "        WHERE entry=?2 AND op IN (SELECT id FROM write_group WHERE a=?1)",
      account, location, entry, new_conversation));
  for (std::string_view table : {"snoozes", "followups", "muted_conversation"}) {
    ORVEL_TRY(conn.execute("UPDATE OR IGNORE " + std::string(table) +
                               " SET conversation=?3 WHERE a=?1 AND conversation=?2",
                           account, *old_conversation, new_conversation));
  }
  ORVEL_TRY(conn.execute(
      "INSERT OR IGNORE INTO filing SELECT a,?3,bundle,basis FROM filing WHERE a=?1 AND id=?2",
      account, *old_conversation, new_conversation));
  ORVEL_TRY(conn.execute("UPDATE ops SET conversation=?3 WHERE a=?1 AND conversation=?2", account,
                         *old_conversation, new_conversation));
  ORVEL_TRY(conn.execute("DELETE FROM entries WHERE a=?1 AND id=?2", account, location));
  return refresh_group(conn, account, *old_conversation);
}

Result<void> refresh_group(Connection& conn, std::string_view account,
                           std::string_view conversation) {
  ORVEL_TRY_ASSIGN(
      auto newest,
      conn.query_one<std::optional<std::int64_t>>(
          "SELECT coalesce((SELECT max(date_ms) FROM entries e WHERE a=?1 AND conversation=?2 AND "
          "NOT EXISTS(SELECT 1 FROM memberships dm CROSS JOIN collections db ON "
          "(db.a,db.id)=(dm.a,dm.box) WHERE (dm.a,dm.entry)=(e.a,e.id) AND db.role='drafts')),"
          "(SELECT max(date_ms) FROM entries WHERE a=?1 AND conversation=?2))",
          account, conversation));
  if (!newest) {
    ORVEL_TRY(
        conn.execute("DELETE FROM conversations WHERE a=?1 AND id=?2", account, conversation));
    return {};
  }
  // Mostly the date stands as it was. Writing it again would rewrite the row
  // and its by_date entry for nothing; the one thing the write could still
  // do is mark the conversation for the read model, which the second form
  // leaves to the rows that are not marked yet.
  ORVEL_TRY_ASSIGN(auto read_model, table_exists(conn, "projection_dirty"));
  ORVEL_TRY(conn.execute(read_model ? "UPDATE conversations SET last_ms=?3 WHERE a=?1 AND id=?2 AND (last_ms IS NOT ?3 "
                                      "OR NOT EXISTS(SELECT 1 FROM projection_dirty k WHERE (k.a,k.id)=(?1,?2)))"
                                    : "UPDATE conversations SET last_ms=?3 WHERE a=?1 AND id=?2 AND last_ms IS NOT ?3",
                         account, conversation, *newest));
  return {};
}

}  // namespace orvel_store::imap
