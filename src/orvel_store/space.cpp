// The schema report, the table catalogue, the account count and the
// disk-space probe.

#include "orvel_store/space.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "orvel_platform/platform.hpp"
#include "orvel_store/store.hpp"

namespace orvel_store {

namespace fs = std::filesystem;

namespace {

using K = TableKind;
constexpr std::pair<std::string_view, TableKind> kCatalogue[] = {
    // Derived
    {"correspondent", K::Derived}, {"correspondent_term", K::Derived},
    {"correspondent_sent", K::Derived}, {"people_version", K::Derived}, {"mail_fts", K::Derived},
    {"search_index", K::Derived}, {"search_dirty", K::Derived}, {"scope_slot", K::Derived},
    {"scope_tally", K::Derived}, {"projection_dirty", K::Derived}, {"projection_rev", K::Derived},
    {"projection_schema", K::Derived}, {"projection_zone", K::Derived},
    {"current_scope", K::Derived}, {"fresh_old", K::Derived}, {"entry_tally", K::Derived},
    {"slot_change", K::Derived}, {"imap_snippet", K::Derived}, {"attachment_cache", K::Derived},
    {"part_size_estimate", K::Derived}, {"part_cut", K::Derived}, {"mime_descriptor", K::Derived},
    {"mail_signals", K::Derived}, {"server_attachment", K::Derived}, {"filing", K::Derived},
    {"google_warm", K::Derived}, {"google_warm_skip", K::Derived}, {"file_facts", K::Derived},
    {"inventory_estimate", K::Derived}, {"entry_problem", K::Derived}, {"arrival", K::Derived},
    {"mail_markup", K::Derived}, {"markup_scan", K::Derived}, {"mail_auth", K::Derived},
    {"repl_mark", K::Derived}, {"body_cache_bytes", K::Derived},
    // Mail
    {"entries", K::Mail}, {"parts", K::Mail}, {"recipients", K::Mail}, {"conversations", K::Mail},
    {"memberships", K::Mail}, {"collections", K::Mail}, {"compose_headers", K::Mail},
    {"thread_alias", K::Mail}, {"invites", K::Mail}, {"label_color", K::Mail},
    // State
    {"imap_location", K::State}, {"checkpoints", K::State}, {"account_check_time", K::State},
    {"account_sync_time", K::State}, {"imap_signin_needed", K::State}, {"send_as", K::State},
    {"send_as_refresh", K::State}, {"send_as_signature", K::State}, {"smtp_size", K::State},
    {"google_budget", K::State}, {"google_cooldown", K::State}, {"google_seen", K::State},
    {"google_replica_migration", K::State}, {"server_scan", K::State},
    {"arrival_base", K::State}, {"profile_repair", K::State}, {"watcher_event", K::State},
    {"identity_seen", K::State}, {"identity_check", K::State}, {"provider_count", K::State},
    {"step_check", K::State}, {"send_blocked", K::State}, {"label_due", K::State},
    {"label_seen", K::State}, {"repl_state", K::State}, {"repl_import", K::State},
    {"peer_catalog", K::State}, {"peer_checkpoint", K::State}, {"peer_label_due", K::State},
    {"peer_label_seen", K::State}, {"peer_entry_order", K::State}, {"mail_verdict", K::State},
    {"request_done", K::State}, {"mail_verdict_held", K::State}, {"morvane", K::State},
    {"quiet_seen", K::State}, {"autopilot_run", K::State}, {"autopilot_firing", K::State},
    {"autopilot_seen", K::State},
    // Precious
    {"accounts", K::Precious}, {"imap_accounts", K::Precious}, {"google_accounts", K::Precious},
    {"smtp_settings", K::Precious}, {"write_policy", K::Precious}, {"write_folder", K::Precious},
    {"modify_grant", K::Precious}, {"send_verified", K::Precious},
    {"send_check_floor", K::Precious}, {"pending_credential", K::Precious},
    {"profile", K::Precious}, {"schema_compat", K::Precious}, {"compose_draft", K::Precious},
    {"discarded_draft", K::Precious}, {"draft_saved", K::Precious},
    {"draft_continues", K::Precious}, {"draft_cleanup", K::Precious},
    {"draft_migration", K::Precious}, {"submission", K::Precious}, {"write_group", K::Precious},
    {"write_job", K::Precious}, {"write_patch", K::Precious}, {"write_bundle", K::Precious},
    {"move_witness", K::Precious}, {"ops", K::Precious}, {"patches", K::Precious},
    {"local_actions", K::Precious}, {"local_fields", K::Precious}, {"image_sender", K::Precious},
    {"label_undo", K::Precious}, {"role_override", K::Precious}, {"demo", K::Precious},
    {"retired_google_label", K::Precious}, {"unsubscribed", K::Precious},
    {"draft_remote", K::Precious}, {"google_clients", K::Precious},
    {"google_adoption", K::Precious}, {"google_revoke_offer", K::Precious},
    {"snoozes", K::Precious}, {"default_from", K::Precious}, {"invite_answer", K::Precious},
    {"ms_registrations", K::Precious}, {"write_origin", K::Precious},
    {"handed_term", K::Precious}, {"mesh_account", K::Precious}, {"relay_origin", K::Precious},
    {"followups", K::Precious}, {"muted_conversation", K::Precious},
    {"blocked_sender", K::Precious}, {"autopilot_rule", K::Precious},
    {"sender_choice", K::Precious}, {"screener", K::Precious}, {"screened", K::Precious},
};
static_assert(std::size(kCatalogue) == 138);

fs::path database_file(const fs::path& profile) {
  return orvel_platform::long_path(profile / "orvel.sqlite");
}

bool is_database_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

std::string_view kind_word(std::optional<TableKind> kind) noexcept {
  if (!kind) return "unknown";
  return orvel_core::json::enum_texts<TableKind>[static_cast<std::size_t>(*kind)];
}

std::span<const std::pair<std::string_view, TableKind>> table_catalogue() noexcept {
  return kCatalogue;
}

std::optional<TableKind> table_kind(std::string_view name) noexcept {
  for (const auto& [known, kind] : kCatalogue) {
    if (known == name) return kind;
  }
  if (name.size() <= 8) return std::nullopt;
  if (name.starts_with("mail_fts_") || name == "entry_fts" || name.starts_with("entry_fts_"))
    return TableKind::Derived;
  return std::nullopt;
}

Result<std::optional<SchemaInfo>> schema_info(const fs::path& profile) {
  const fs::path path = database_file(profile);
  if (!is_database_file(path)) return std::optional<SchemaInfo>{};
  ORVEL_TRY_ASSIGN(auto conn, open_quiet(path));
  ORVEL_TRY_ASSIGN(auto version, conn.user_version());
  ORVEL_TRY_ASSIGN(auto minimum, min_reader(conn));
  return std::optional<SchemaInfo>{SchemaInfo{version, minimum}};
}

Result<std::optional<SchemaReport>> schema_report(const fs::path& profile) {
  ORVEL_TRY_ASSIGN(auto info, schema_info(profile));
  if (!info) return std::optional<SchemaReport>{};
  ORVEL_TRY_ASSIGN(auto conn, open_quiet(database_file(profile)));

  std::vector<std::string> names;
  {
    ORVEL_TRY_ASSIGN(auto st, conn.prepare_once("SELECT name FROM sqlite_master WHERE type='table' "
                                                "AND name NOT LIKE 'sqlite_%' ORDER BY "
                                                "name"));
    for (;;) {
      ORVEL_TRY_ASSIGN(auto has, st.step());
      if (!has) break;
      ORVEL_TRY_ASSIGN(auto name, st.column<std::string>(0));
      names.push_back(std::move(name));
    }
  }

  SchemaReport report{(info)->user_version, (info)->min_reader, {}};
  for (auto& name : names) {
    TableRow row{name, table_kind(name), -1};
    // The contentless full-text table cannot be counted without its module's help.
    if (name != "mail_fts") {
      auto st = conn.prepare_once("SELECT count(*) FROM " + quote_ident(name));
      if (st) {
        auto has = st->step();
        if (has && *has) {
          if (auto n = st->column<std::int64_t>(0)) row.rows = *n;
        }
      }
    }
    report.tables.push_back(std::move(row));
  }
  return std::optional<SchemaReport>{std::move(report)};
}

Result<std::int64_t> account_count(const fs::path& profile) {
  const fs::path path = database_file(profile);
  if (!is_database_file(path)) return std::int64_t{0};
  ORVEL_TRY_ASSIGN(auto conn, open_quiet(path));
  std::int64_t total = 0;
  for (std::string_view table : {"google_accounts", "imap_accounts"}) {
    ORVEL_TRY_ASSIGN(
        auto exists,
        conn.query_one<bool>(
            "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1)", table));
    if (!exists) continue;
    ORVEL_TRY_ASSIGN(auto n,
                     conn.query_one<std::int64_t>("SELECT count(*) FROM " + std::string(table)));
    total += n;
  }
  return total;
}

bool space_probe(const fs::path& profile) {
  const fs::path path = profile / ".space-probe";
  int failure = 0;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    failure = errno;
  } else {
    const std::vector<char> zeros(1 << 20, 0);
    std::size_t done = 0;
    while (done < zeros.size()) {
      const ssize_t n = ::write(fd, zeros.data() + done, zeros.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        failure = errno;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    if (failure == 0 && ::fsync(fd) != 0) failure = errno;
    ::close(fd);
  }
  ::unlink(path.c_str());
  // Only a full disk means no room; any other trouble is not ours to report here.
  return failure != ENOSPC;
}

}  // namespace orvel_store
