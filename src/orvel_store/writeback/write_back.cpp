// The write-back's role over a store.

#include "orvel_store/writeback/write_back.hpp"

namespace orvel_store {

writeback::WriteBack Store::write_back() { return writeback::WriteBack(*this, conn_); }

}  // namespace orvel_store
