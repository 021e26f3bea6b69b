// The triage role over a store.

#include "orvel_store/triage/triage.hpp"

namespace orvel_store {

triage::Triage Store::triage() { return triage::Triage(*this, conn_); }

}  // namespace orvel_store
