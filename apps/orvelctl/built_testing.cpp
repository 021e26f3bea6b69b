#include "orvelctl/built_testing.hpp"

namespace orvelctl::built {

std::string program() { return ORVELCTL_PROGRAM; }

std::string folder() { return ORVELCTL_SCRATCH; }

}  // namespace orvelctl::built
