// The read model's role over a store, and the schema facts it reads only
// when the schema changed.

#include "orvel_store/projection/read_model.hpp"

namespace orvel_store {

namespace projection {

Result<SchemaFacts> read_schema_facts(Connection& conn) {
  // The cookie first: a change made between the two reads makes the next
  // use read the facts again.
  ORVEL_TRY_ASSIGN(auto cookie, conn.query_one<std::int64_t>("PRAGMA schema_version"));
  ORVEL_TRY_ASSIGN(auto row, (conn.query_rows<bool, bool, bool, bool, bool, bool, bool>(
                                 "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE name='slot_change'),"
                                 "EXISTS(SELECT 1 FROM sqlite_master WHERE name='snoozes'),"
                                 "EXISTS(SELECT 1 FROM sqlite_master WHERE name='label_color'),"
                                 "EXISTS(SELECT 1 FROM sqlite_master WHERE name='entry_problem'),"
                                 "EXISTS(SELECT 1 FROM sqlite_master WHERE name='write_job'),"
                                 "EXISTS(SELECT 1 FROM sqlite_master WHERE name='submission'),"
                                 "EXISTS(SELECT 1 FROM sqlite_master WHERE name='sender_choice')")));
  if (row.empty()) return Err(no_row_error());
  const auto& [slot_change, snoozes, label_color, entry_problem, write_job, submission,
               sender_choice] = row.front();
  return SchemaFacts{.cookie = cookie,
                     .slot_change = slot_change,
                     .snoozes = snoozes,
                     .label_color = label_color,
                     .entry_problem = entry_problem,
                     .write_job = write_job,
                     .submission = submission,
                     .sender_choice = sender_choice};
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

Result<std::uint64_t> Store::revision() { return read_model().version(); }

}  // namespace orvel_store
