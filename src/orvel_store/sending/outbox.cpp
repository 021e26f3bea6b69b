// The sending role over a store.

#include "orvel_store/sending/outbox.hpp"

namespace orvel_store {

sending::Outbox Store::outbox() { return sending::Outbox(*this, conn_); }

}  // namespace orvel_store
