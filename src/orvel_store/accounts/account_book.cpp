// The accounts' role over a store.

#include "orvel_store/accounts/account_book.hpp"

namespace orvel_store {

accounts::AccountBook Store::account_book() { return accounts::AccountBook(*this, conn_); }

}  // namespace orvel_store
