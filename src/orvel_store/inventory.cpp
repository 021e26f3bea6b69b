// The profile inventory: the schema the next start will make, the accounts,
// clients and credential handles a profile refers to, the last-opened note
// and the copy and test-profile questions.

#include "orvel_store/inventory.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <set>

#include "orvel_core/unicode.hpp"
#include "orvel_platform/platform.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_store/store.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_store::plan {

namespace fs = std::filesystem;
namespace uni = orvel_core::unicode;

namespace {

constexpr std::string_view kNote = "last-opened";
constexpr std::size_t kNoteChars = 400;

// The full-text tables of an older index that the next start drops.
constexpr std::string_view kRetired[] = {
    "entry_fts",         "entry_fts_idx",     "entry_fts_data",   "entry_fts_config",
    "entry_fts_content", "entry_fts_docsize", "mail_fts_content",
};

// The tables whose `credential` column names a stored secret.
constexpr std::string_view kCredentialTables[] = {
    "google_accounts", "imap_accounts", "smtp_settings", "google_clients", "google_revoke_offer",
};

fs::path database_file(const fs::path& profile) {
  return orvel_platform::long_path(profile / "orvel.sqlite");
}

// Every byte that begins no valid UTF-8 sequence becomes U+FFFD.
std::string lossy(std::string_view s) {
  std::string out;
  orvel_text::append_lossy_utf8_per_byte(out, s);
  return out;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t hit = text.find(from, at);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(at, hit - at));
    out.append(to);
    at = hit + from.size();
  }
  out.append(text.substr(at));
  return out;
}

// The note as UTF-8 text; none when it is missing, unreadable or not UTF-8.
std::optional<std::string> read_note(const fs::path& profile) {
  std::ifstream in(orvel_platform::long_path(profile / kNote), std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !orvel_text::valid_utf8(text)) return std::nullopt;
  return text;
}

// The first `n` characters of `s`.
std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) i += uni::decode(s, i).len;
  return s.substr(0, i);
}

// The path's components without empty and "." ones, so that a trailing
// separator or a "." makes no difference.
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& part : p) {
    if (part.empty() || part == ".") continue;
    out.push_back(part);
  }
  return out;
}

// Column 0 of every row as text.
Result<std::vector<std::string>> texts(Connection& conn, std::string_view sql) {
  ORVEL_TRY_ASSIGN(auto st, conn.prepare_once(sql));
  std::vector<std::string> out;
  for (;;) {
    ORVEL_TRY_ASSIGN(auto has_row, st.step());
    if (!has_row) return out;
    ORVEL_TRY_ASSIGN(auto v, st.column<std::string>(0));
    out.push_back(std::move(v));
  }
}

// "SELECT fixture FROM profile" is set: any failure or no row reads as not set.
bool fixture_set(Connection& conn) {
  auto v = conn.query_optional<std::int64_t>("SELECT fixture FROM profile");
  return v && *v && **v != 0;
}

using Fresh = std::vector<std::pair<std::string, std::vector<std::string>>>;

// The schema steps the engine's start runs on every profile, after the open.
Result<void> start_schema(Store& store) {
  using Step = Result<void> (schema::Steps::*)();
  for (Step s : {&schema::Steps::init_credentials, &schema::Steps::init_google,
                 &schema::Steps::init_outbox, &schema::Steps::init_submissions,
                 &schema::Steps::init_attachments, &schema::Steps::init_search}) {
    ORVEL_TRY((store.schema_steps().*s)());
  }
  // The start's reads of the account tables; only their success matters here.
  ORVEL_TRY(store.schema_steps().pending_credentials());
  return store.schema_steps().init_local_journal();
}

Result<Fresh> fresh_tables(const fs::path& dir) {
  {
    ORVEL_TRY_ASSIGN(auto store, Store::create(dir, std::nullopt, true));
    ORVEL_TRY(start_schema(store));
  }
  ORVEL_TRY_ASSIGN(auto conn, Connection::open(database_file(dir).native(),
                                               SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX));
  ORVEL_TRY_ASSIGN(auto names, tables(conn));
  Fresh fresh;
  for (auto& name : names) {
    ORVEL_TRY_ASSIGN(auto cols, columns(conn, name));
    fresh.emplace_back(std::move(name), std::move(cols));
  }
  return fresh;
}

// The tables and columns of a freshly built profile, in a throwaway folder
// that is removed again in every case.
Result<Fresh> fresh_schema() {
  std::error_code ec;
  const fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return Err(Error::io(ec.value(), ec.message()));
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
  const fs::path dir =
      tmp / ("orvel-plan-" + std::to_string(::getpid()) + "-" + std::to_string(ns));
  auto fresh = fresh_tables(dir);
  fs::remove_all(dir, ec);
  return fresh;
}

std::int64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since - s);
  return s.count() * 1000 + ns.count() / 1000000;
}

std::error_code last_error() {
  return {errno, std::system_category()};
}

}  // namespace

// ---- table questions on an open connection ----

bool has(Connection& conn, std::string_view table) {
  auto v = conn.query_one<bool>(
      "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1)", table);
  return v && *v;
}

Result<std::vector<std::string>> tables(Connection& conn) {
  return texts(conn,
               "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' "
               "ORDER BY name");
}

Result<std::vector<std::string>> columns(Connection& conn, std::string_view table) {
  ORVEL_TRY_ASSIGN(auto st, conn.prepare("SELECT name FROM pragma_table_info(?1)"));
  ORVEL_TRY(st.bind_all(table));
  std::vector<std::string> out;
  for (;;) {
    ORVEL_TRY_ASSIGN(auto has_row, st.step());
    if (!has_row) return out;
    ORVEL_TRY_ASSIGN(auto v, st.column<std::string>(0));
    out.push_back(std::move(v));
  }
}

bool has_col(Connection& conn, std::string_view table, std::string_view column) {
  auto cols = columns(conn, table);
  if (!cols) return false;
  for (const auto& c : *cols) {
    if (c == column) return true;
  }
  return false;
}

// ---- the inventory ----

Result<Plan> plan(const fs::path& profile) {
  ORVEL_TRY_ASSIGN(auto info, schema_info(profile));

  Plan out;
  if (auto note = read_note(profile)) {
    out.last_opened_by = std::string(first_chars(uni::trim(*note), kNoteChars));
  }
  if (!info) return out;
  out.schema = *info;

  ORVEL_TRY_ASSIGN(auto conn, open_quiet(database_file(profile)));
  ORVEL_TRY_ASSIGN(auto have, tables(conn));
  const std::set<std::string> present(have.begin(), have.end());

  ORVEL_TRY_ASSIGN(auto fresh, fresh_schema());

  // Only what the start makes: a catalogue table that is made at its first
  // use (a bulk action, a role assignment, an estimate) is not the start's.
  std::set<std::string> added;
  for (const auto& [name, cols] : fresh) {
    if (!present.contains(name)) added.insert(name);
  }
  for (const auto& name : added) {
    // The companion tables of the full-text index come with it.
    if (!name.starts_with("mail_fts_")) out.tables_added.push_back(name);
  }

  for (const auto& [name, cols] : fresh) {
    if (!present.contains(name)) continue;
    ORVEL_TRY_ASSIGN(auto own, columns(conn, name));
    const std::set<std::string> own_set(own.begin(), own.end());
    for (const auto& col : cols) {
      if (!own_set.contains(col)) out.columns_added.emplace_back(name, col);
    }
  }

  for (const auto& name : have) {
    for (std::string_view retired : kRetired) {
      if (name == retired) out.tables_dropped.push_back(name);
    }
  }

  out.test_profile = has(conn, "profile") && fixture_set(conn);

  if (has(conn, "google_accounts")) {
    ORVEL_TRY_ASSIGN(
        auto all, conn.prepare_once(
                      "SELECT g.a,a.name,g.config_path,g.credential,g.api_base,g.needs_auth FROM "
                      "google_accounts g JOIN accounts a ON a.id=g.a ORDER BY a.name"));
    ORVEL_TRY_ASSIGN(auto rows, (all.rows<std::string, std::string, std::string, std::string,
                                          std::optional<std::string>, std::int64_t>()));
    for (auto& [account, name, config_path, credential, api_base, needs_auth] : rows) {
      out.google.push_back(PlanGoogle{std::move(account), std::move(name), std::move(config_path),
                                      std::move(credential), std::move(api_base), needs_auth != 0,
                                      std::nullopt});
    }
    if (has(conn, "google_adoption")) {
      for (auto& g : out.google) {
        ORVEL_TRY_ASSIGN(auto st,
                         conn.prepare("SELECT state,reason,tries FROM google_adoption WHERE a=?1"));
        ORVEL_TRY(st.bind_all(g.account));
        ORVEL_TRY_ASSIGN(auto has_row, st.step());
        if (!has_row) continue;
        ORVEL_TRY_ASSIGN(auto row,
                         (st.row<std::string, std::optional<std::string>, std::int64_t>()));
        auto& [state, reason, tries] = row;
        g.adoption = Adoption{std::move(state), std::move(reason), tries};
      }
    }
  }

  if (has(conn, "google_clients")) {
    const std::string sql = std::string("SELECT id,name,project,") +
                            (has_col(conn, "google_clients", "client_id") ? "client_id" : "NULL") +
                            ",credential FROM google_clients ORDER BY name";
    ORVEL_TRY_ASSIGN(auto st, conn.prepare_once(sql));
    ORVEL_TRY_ASSIGN(auto rows, (st.rows<std::string, std::string, std::string,
                                         std::optional<std::string>, std::string>()));
    for (auto& [id, name, project, client_id, credential] : rows) {
      out.clients.push_back(PlanClient{std::move(id), std::move(name), std::move(project),
                                       std::move(client_id), std::move(credential)});
    }
  }

  if (has(conn, "imap_accounts")) {
    ORVEL_TRY_ASSIGN(
        auto st,
        conn.prepare_once(
            "SELECT a.name,i.credential FROM imap_accounts i JOIN accounts a ON a.id=i.a ORDER BY "
            "a.name"));
    ORVEL_TRY_ASSIGN(auto rows, (st.rows<std::string, std::string>()));
    for (auto& [name, credential] : rows) {
      out.imap.emplace_back(std::move(name), std::move(credential));
    }
  }

  if (has(conn, "pending_credential")) {
    ORVEL_TRY_ASSIGN(auto handles,
                     texts(conn, "SELECT handle FROM pending_credential ORDER BY handle"));
    out.unfinished = std::move(handles);
  }
  return out;
}

// ---- the last-opened note ----

orvel_core::Result<void, std::error_code> note_opened(const fs::path& profile,
                                                      std::string_view identification) {
  std::error_code ec;
  fs::path where = fs::canonical(profile, ec);
  if (ec) where = profile;
  const std::string encoded =
      replace_all(replace_all(lossy(where.native()), "%", "%25"), " ", "%20");
  std::string line(identification);
  line += " schema=" + std::to_string(kSchemaVersion);
  line += " at_ms=" + std::to_string(now_ms());
  line += " path=" + encoded;
  line += '\n';

  const fs::path note = orvel_platform::long_path(profile / kNote);
  fs::path tmp = note;
  tmp += ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return orvel_core::Err(last_error());
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const auto failure = last_error();
      ::close(fd);
      return orvel_core::Err(failure);
    }
    done += static_cast<std::size_t>(n);
  }
  // On disk before it replaces the old note, so that a crash leaves one whole note.
  if (::fsync(fd) != 0) {
    const auto failure = last_error();
    ::close(fd);
    return orvel_core::Err(failure);
  }
  if (::close(fd) != 0) return orvel_core::Err(last_error());
  if (::rename(tmp.c_str(), note.c_str()) != 0) return orvel_core::Err(last_error());
  return {};
}

std::optional<fs::path> recorded_path(const fs::path& profile) {
  const auto note = read_note(profile);
  if (!note) return std::nullopt;
  const std::string_view text = *note;
  std::size_t i = 0;
  while (i < text.size()) {
    // One piece: the run of characters up to the next white space.
    std::size_t start = i;
    while (i < text.size()) {
      const auto d = uni::decode(text, i);
      if (uni::is_white_space(d.c)) break;
      i += d.len;
    }
    const std::string_view piece = text.substr(start, i - start);
    if (piece.size() >= 5 && piece.starts_with("path=")) {
      return fs::path(replace_all(replace_all(piece.substr(5), "%20", " "), "%25", "%"));
    }
    while (i < text.size()) {
      const auto d = uni::decode(text, i);
      if (!uni::is_white_space(d.c)) break;
      i += d.len;
    }
  }
  return std::nullopt;
}

std::optional<fs::path> copy_of(const fs::path& profile) {
  std::error_code ec;
  const fs::path here = fs::canonical(profile, ec);
  if (ec) return std::nullopt;
  auto recorded = recorded_path(profile);
  if (!recorded) return std::nullopt;
  if (components(*recorded) == components(here)) return std::nullopt;
  auto conn = open_quiet(database_file(profile));
  if (!conn) return std::nullopt;
  // A test profile is never reported as a copy.
  if (fixture_set(*conn)) return std::nullopt;
  return recorded;
}

Result<bool> is_test_profile(const fs::path& profile) {
  ORVEL_TRY_ASSIGN(auto conn, open_quiet(database_file(profile)));
  return has(conn, "profile") && fixture_set(conn);
}

Result<Handles> credential_handles(const fs::path& profile) {
  ORVEL_TRY_ASSIGN(auto conn, open_quiet(database_file(profile)));
  Handles out;
  for (std::string_view table : kCredentialTables) {
    if (!has(conn, table) || !has_col(conn, table, "credential")) continue;
    ORVEL_TRY_ASSIGN(auto found, texts(conn, "SELECT credential FROM " + std::string(table) +
                                                 " WHERE credential IS NOT NULL"));
    out.referenced.insert(out.referenced.end(), std::make_move_iterator(found.begin()),
                          std::make_move_iterator(found.end()));
  }
  if (has(conn, "pending_credential")) {
    ORVEL_TRY_ASSIGN(auto pending, texts(conn, "SELECT handle FROM pending_credential"));
    out.unfinished = std::move(pending);
  }
  return out;
}

}  // namespace orvel_store::plan
