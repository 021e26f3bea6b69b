// Whether writes are waiting: queued journal operations and active
// write-back jobs, which the card and page reads lay over the stored state.

#include "orvel_store/projection/read_model.hpp"

namespace orvel_store {

Result<bool> projection::ReadModel::has_queued_ops(std::optional<std::string_view> account) {
  if (account)
    return conn_.query_one<bool>(
        "SELECT EXISTS(SELECT 1 FROM ops WHERE a=?1 AND state='queued')", *account);
  return conn_.query_one<bool>("SELECT EXISTS(SELECT 1 FROM ops WHERE state='queued')");
}

Result<bool> projection::ReadModel::has_active_writes() {
  // Profiles whose write-back tables are not made yet have no jobs.
  ORVEL_TRY_ASSIGN(const SchemaFacts* schema, facts());
  if (!schema->write_job) return false;
  return conn_.query_one<bool>(
      "SELECT EXISTS(SELECT 1 FROM write_job WHERE state IN "
      "('queued','handed','sending','waiting','accepted','uncertain'))");
}

}  // namespace orvel_store
