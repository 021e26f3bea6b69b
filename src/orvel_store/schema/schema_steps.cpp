// The schema steps over a store.

#include "orvel_store/schema/schema_steps.hpp"

namespace orvel_store {

schema::Steps Store::schema_steps() { return schema::Steps(*this, conn_); }

}  // namespace orvel_store
