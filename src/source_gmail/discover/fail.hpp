#pragma once

// Why a discovery lookup or fetch gave nothing. Callers tell an unreachable
// network (Unanswered) from a source that was reached and has nothing
// (Absent).

#include <cstdint>

namespace source_gmail::discover {

enum class Fail : std::uint8_t {
  // No usable answer: no name server listed, every one silent or failing, a
  // foreign or malformed answer, a connection that failed or ran out of time.
  Unanswered,
  // The name cannot be asked, it does not exist, or the server answered
  // without anything usable.
  Absent,
};

}  // namespace source_gmail::discover
