// Table set-up of the local edit journal; run at the engine's start.

#include "orvel_store/schema/schema_steps.hpp"

namespace orvel_store {

Result<void> schema::Steps::init_local_journal() {
  return conn_.batch(R"sql(
CREATE TABLE IF NOT EXISTS local_actions(id INTEGER PRIMARY KEY,undone INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS local_fields(op INTEGER REFERENCES local_actions,a TEXT,entry TEXT,field TEXT,before_value INTEGER NOT NULL,after_value INTEGER NOT NULL,PRIMARY KEY(op,a,entry,field));
CREATE INDEX IF NOT EXISTS local_history ON local_fields(a,entry,field,op);
)sql");
}

}  // namespace orvel_store
