// The intake role over a store.

#include "orvel_store/intake/intake.hpp"

namespace orvel_store {

intake::Intake Store::intake() { return intake::Intake(*this, conn_); }

}  // namespace orvel_store
