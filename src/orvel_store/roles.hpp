#pragma once

// The person's mailbox role assignments (role_override) and how they are put
// into effect on an account's collections.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel_store/sql.hpp"

namespace orvel_store::roles {

// Makes role_override when missing; a collection holding an assigned role
// without being the assigned one becomes "custom", and each assigned
// collection other than the inbox takes its role.
Result<void> apply(Connection& conn, std::string_view account);

// The account's (role, collection id) assignments; none when the table does
// not exist (it is never made here).
Result<std::vector<std::pair<std::string, std::string>>> assigned(Connection& conn,
                                                                  std::string_view account);

}  // namespace orvel_store::roles
