#pragma once

// Which servers a test profile may reach. Pure; any thread.

#include <string_view>

namespace orvel_engine::worker {

// Only what this computer itself serves: "localhost", 127.0.0.0/8 and ::1
// (bracketed or not).
bool loopback_host(std::string_view host);

}  // namespace orvel_engine::worker
