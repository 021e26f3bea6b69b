// The triage role over a store.

#include "orvel_store/triage/triage.hpp"

#include "orvel_store/projection/read_model.hpp"

namespace orvel_store {

triage::Triage Store::triage() { return triage::Triage(*this, conn_, facts_); }

Result<const SchemaFacts*> triage::Triage::facts() { return projection::current_facts(conn_, facts_); }

}  // namespace orvel_store
