// The read model's role over a store, and the schema facts it reads only
// when the schema changed.

#include "orvel_store/projection/read_model.hpp"

#include <string_view>
#include <utility>

#include "orvel_store/table_exists.hpp"

namespace orvel_store {

namespace projection {

Result<SchemaFacts> read_schema_facts(Connection& conn) {
  // Each fact, by the name of its table.
  static constexpr std::pair<std::string_view, bool SchemaFacts::*> kNamed[] = {
      {"slot_change", &SchemaFacts::slot_change},
      {"snoozes", &SchemaFacts::snoozes},
      {"label_color", &SchemaFacts::label_color},
      {"entry_problem", &SchemaFacts::entry_problem},
      {"write_job", &SchemaFacts::write_job},
      {"submission", &SchemaFacts::submission},
      {"sender_choice", &SchemaFacts::sender_choice},
      {"scope_slot", &SchemaFacts::scope_slot},
      {"mail_fts", &SchemaFacts::mail_fts},
      {"send_as", &SchemaFacts::send_as},
      {"compose_draft", &SchemaFacts::compose_draft},
      {"draft_saved", &SchemaFacts::draft_saved},
      {"draft_continues", &SchemaFacts::draft_continues},
      {"attachment_cache", &SchemaFacts::attachment_cache},
      {"file_facts", &SchemaFacts::file_facts},
      {"part_size_estimate", &SchemaFacts::part_size_estimate},
      {"mime_descriptor", &SchemaFacts::mime_descriptor},
      {"unsubscribed", &SchemaFacts::unsubscribed},
      {"provider_count", &SchemaFacts::provider_count},
      {"mail_signals", &SchemaFacts::mail_signals},
      {"markup_scan", &SchemaFacts::markup_scan},
      {"mail_markup", &SchemaFacts::mail_markup},
      {"mail_auth", &SchemaFacts::mail_auth},
      {"server_attachment", &SchemaFacts::server_attachment},
      {"imap_snippet", &SchemaFacts::imap_snippet},
      {"slot_thread", &SchemaFacts::slot_thread},
  };
  // The cookie first: a change made between the two reads makes the next
  // use read the facts again. The statement after it has SQLite check its
  // copy of the schema against the file, so that a change another
  // connection made is seen; the names are then looked up in that copy
  // instead of reading sqlite_master's rows.
  ORVEL_TRY_ASSIGN(auto cookie, conn.query_one<std::int64_t>("PRAGMA schema_version"));
  ORVEL_TRY(done(conn.query_optional<std::int64_t>("SELECT 1 FROM sqlite_master WHERE 0")));
  SchemaFacts out{.cookie = cookie};
  for (const auto& [name, fact] : kNamed) {
    ORVEL_TRY_ASSIGN(out.*fact, table_exists(conn, name));
  }
  return out;
}

SchemaFacts facts_at_open(Connection& conn) {
  auto facts = read_schema_facts(conn);
  return facts ? *facts : SchemaFacts{};
}

Result<const SchemaFacts*> current_facts(Connection& conn, SchemaFacts& facts) {
  ORVEL_TRY_ASSIGN(auto cookie, conn.query_one<std::int64_t>("PRAGMA schema_version"));
  if (cookie != facts.cookie) {
    ORVEL_TRY_ASSIGN(facts, read_schema_facts(conn));
  }
  return &facts;
}

Result<const SchemaFacts*> ReadModel::facts() { return current_facts(conn_, facts_); }

}  // namespace projection

projection::ReadModel Store::read_model() { return projection::ReadModel(*this, conn_, facts_); }

Result<const SchemaFacts*> Store::schema_facts() { return projection::current_facts(conn_, facts_); }

Result<std::uint64_t> Store::revision() { return read_model().version(); }

}  // namespace orvel_store
