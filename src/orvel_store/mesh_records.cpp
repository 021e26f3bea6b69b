#include "orvel_store/mesh_records.hpp"

#include "orvel_store/projection/read_model.hpp"

namespace orvel_store {

Result<std::optional<repl::Led>> led(Store& store, std::string_view account) {
  return store.repl().led(account);
}

Result<void> mark_relayed(Store& store, std::int64_t submission, std::string_view lead) {
  if (lead.empty()) return Err(Error(Error::Invalid{"missing sending server"}));
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(store.connection()));
  ORVEL_TRY_ASSIGN(auto changed,
                   store.connection().execute(
                       "UPDATE submission SET state='relayed' WHERE id=?1 AND state IN('held','submitting','relayed')",
                       submission));
  // Dropping the transaction rolls it back.
  if (changed != 1) return Err(Error(Error::Invalid{"send no longer held"}));
  if (store.projection()) ORVEL_TRY(store.read_model().publish_inner({.bump = true, .index = true}));
  return tx.commit();
}

}  // namespace orvel_store
