// The write rights of an account, from its kind, its write policy and
// writable folders, its server's capabilities and its collections; for an
// account signed in only on another computer, from that computer's catalog.

#include "orvel_store/writeback/write_rights.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "orvel_core/json/json.hpp"
#include "orvel_core/unicode.hpp"
#include "orvel_store/peer_catalog.hpp"
#include "orvel_store/upkeep/owner_upkeep.hpp"
#include "orvel_text/ascii.hpp"

namespace orvel_store {

using orvel_api::mail::WriteRights;

namespace {
using orvel_source::WritableFolder;

// What the rights need of a peer's catalog: its kind, its server's
// capabilities and its write policy. Every other member is skipped.
struct CatalogFolder {
  std::string id;
  bool flags = false;
  bool star = false;
};
struct CatalogWrite {
  bool enabled = false;
  std::optional<std::string> archive;
  std::optional<std::string> trash;
  std::vector<CatalogFolder> folders;
};
struct CatalogRights {
  std::string kind;
  std::optional<std::string> server_caps;
  CatalogWrite write;
};
ORVEL_RECORD(CatalogFolder, id, flags, star)
ORVEL_RECORD(CatalogWrite, enabled, archive, trash, folders)
ORVEL_RECORD(CatalogRights, kind, server_caps, write)

// The catalog a peer sent for an account that is known here but signed in
// only elsewhere; none on a profile that never held a copy.
Result<std::optional<CatalogRights>> unsigned_catalog(Connection& conn, std::string_view account) {
  ORVEL_TRY_ASSIGN(auto text, repl::unsigned_catalog_text(conn, account));
  if (!text) return std::optional<CatalogRights>{};
  auto read = orvel_core::json::from_text<CatalogRights>(*text);
  if (!read) return Err(Error(Error::Invalid{"page data"}));
  return std::optional<CatalogRights>{std::move(*read)};
}

// The account's one collection with `role`; none when it has none or several.
Result<std::optional<std::string>> role_collection(Connection& conn, std::string_view account,
                                                   std::string_view role) {
  return conn.query_optional<std::string>(
      "SELECT min(id) FROM collections WHERE a=?1 AND role=?2 HAVING count(*)=1", account, role);
}

Result<std::vector<std::string>> texts(Connection& conn, std::string_view sql, std::string_view account) {
  ORVEL_TRY_ASSIGN(auto st, conn.prepare(sql));
  ORVEL_TRY(st.bind_all(account));
  std::vector<std::string> out;
  for (;;) {
    ORVEL_TRY_ASSIGN(auto has, st.step());
    if (!has) break;
    ORVEL_TRY_ASSIGN(auto v, st.column<std::string>(0));
    out.push_back(std::move(v));
  }
  return out;
}

// Whether the Google account holds a grant that is switched on, read on any
// generation of modify_grant. An account without a google_accounts row is
// the no-row error.
Result<bool> google_writes_enabled(Connection& conn, std::string_view account) {
  ORVEL_TRY_ASSIGN(auto columns, conn.query_one<std::int64_t>(
                                     "SELECT count(*) FROM pragma_table_info('modify_grant')"));
  std::string_view expr = "0";
  if (columns == 1)
    expr =
        "EXISTS(SELECT 1 FROM modify_grant g WHERE g.a=google_accounts.a AND (SELECT fixture FROM "
        "profile))";
  else if (columns >= 2)
    expr = "EXISTS(SELECT 1 FROM modify_grant g WHERE g.a=google_accounts.a AND g.enabled)";
  std::string sql = "SELECT ";
  sql += expr;
  sql += " FROM google_accounts WHERE a=?1";
  return conn.query_one<bool>(sql, account);
}

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  for (std::size_t i = 0; i < text.size();) {
    const auto d = orvel_core::unicode::decode(text, i);
    if (orvel_core::unicode::is_white_space(d.c)) {
      if (!word.empty()) out.push_back(std::exchange(word, {}));
    } else {
      word.append(text.substr(i, d.len));
    }
    i += d.len;
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

bool contains(const std::vector<std::string>& list, std::string_view id) {
  return std::ranges::find(list, id) != list.end();
}

std::optional<std::string> kept_if_in(std::optional<std::string> id, const std::vector<std::string>& list) {
  if (id && !contains(list, *id)) return std::nullopt;
  return id;
}

Result<WriteRights> imap_rights(Connection& conn, writeback::WriteBack& wb,
                                std::string_view account,
                                const std::optional<CatalogRights>& catalog) {
  std::optional<std::string> policy_archive;
  std::optional<std::string> policy_trash;
  std::vector<WritableFolder> flagged;
  std::string caps;
  if (!catalog) {
    ORVEL_TRY_ASSIGN(auto st, conn.prepare("SELECT archive,trash FROM write_policy WHERE a=?1"));
    ORVEL_TRY(st.bind_all(account));
    ORVEL_TRY_ASSIGN(auto has, st.step());
    if (!has) return WriteRights{};
    ORVEL_TRY_ASSIGN(auto row, (st.row<std::optional<std::string>, std::optional<std::string>>()));
    policy_archive = std::move(std::get<0>(row));
    policy_trash = std::move(std::get<1>(row));
    ORVEL_TRY_ASSIGN(auto folders, wb.flag_folders(account));
    flagged = std::move(folders);
    ORVEL_TRY_ASSIGN(auto stored, conn.query_optional<std::string>(
                                      "SELECT server_caps FROM imap_accounts WHERE a=?1", account));
    caps = stored.value_or("");
  } else {
    if (!catalog->write.enabled) return WriteRights{};
    policy_archive = catalog->write.archive;
    policy_trash = catalog->write.trash;
    for (const auto& f : catalog->write.folders) flagged.push_back(WritableFolder{f.id, f.flags, f.star});
    caps = catalog->server_caps.value_or("");
  }

  WriteRights rights;
  rights.read = std::ranges::any_of(flagged, &WritableFolder::read);
  rights.star = std::ranges::any_of(flagged, &WritableFolder::star);
  rights.flag_folders = std::move(flagged);

  bool gmail = false;
  bool moves = false;
  for (const auto& w : words(caps)) {
    gmail = gmail || orvel_text::ascii_iequals(w, "X-GM-EXT-1");
    moves = moves || w == "UIDPLUS";
  }
  if (!gmail && !moves) return rights;

  for (const auto& f : rights.flag_folders) rights.folders.push_back(f.id);
  if (!policy_archive) {
    ORVEL_TRY_ASSIGN(auto role, role_collection(conn, account, "archive"));
    policy_archive = std::move(role);
  }
  rights.archive = kept_if_in(std::move(policy_archive), rights.folders);
  if (!policy_trash) {
    ORVEL_TRY_ASSIGN(auto role, role_collection(conn, account, "trash"));
    policy_trash = std::move(role);
  }
  rights.trash = kept_if_in(std::move(policy_trash), rights.folders);

  if (gmail) {
    ORVEL_TRY_ASSIGN(
        auto custom,
        texts(conn, "SELECT id FROM collections WHERE a=?1 AND role='custom' ORDER BY id",
              account));
    for (auto& id : custom)
      if (contains(rights.folders, id)) rights.labels.push_back(std::move(id));
    ORVEL_TRY_ASSIGN(auto inbox, role_collection(conn, account, "inbox"));
    rights.archive_from = kept_if_in(std::move(inbox), rights.folders);
  }
  return rights;
}

Result<WriteRights> google_rights(Connection& conn, std::string_view account,
                                  const std::optional<CatalogRights>& catalog) {
  bool enabled = false;
  if (catalog) {
    enabled = catalog->write.enabled;
  } else {
    ORVEL_TRY_ASSIGN(auto e, google_writes_enabled(conn, account));
    enabled = e;
  }
  WriteRights rights;
  if (!enabled) {
    rights.upgrade = true;
    return rights;
  }
  rights.read = true;
  rights.star = true;
  ORVEL_TRY_ASSIGN(auto inbox, role_collection(conn, account, "inbox"));
  rights.archive = std::move(inbox);
  ORVEL_TRY_ASSIGN(auto trash, role_collection(conn, account, "trash"));
  rights.trash = std::move(trash);
  ORVEL_TRY_ASSIGN(
      auto labels,
      texts(conn,
            "SELECT id FROM collections c WHERE a=?1 AND role='custom' AND NOT EXISTS(SELECT 1 "
            "FROM retired_google_label r WHERE r.a=c.a AND r.id=c.id) ORDER BY id",
            account));
  rights.labels = std::move(labels);
  return rights;
}

}  // namespace

Result<WriteRights> writeback::WriteBack::write_rights(std::string_view account) {
  Connection& conn = conn_;
  // An unknown account is the no-row error.
  ORVEL_TRY_ASSIGN(auto kind,
                   conn.query_one<std::string>("SELECT kind FROM accounts WHERE id=?1", account));
  ORVEL_TRY_ASSIGN(auto catalog, unsigned_catalog(conn, account));
  if (kind == "imap") return imap_rights(conn, *this, account, catalog);
  if (kind == "google") return google_rights(conn, account, catalog);
  return WriteRights{};
}

Result<bool> writeback::WriteBack::policy_enabled(std::string_view account) {
  return conn_.query_one<bool>("SELECT EXISTS(SELECT 1 FROM write_policy WHERE a=?1)", account);
}

}  // namespace orvel_store
