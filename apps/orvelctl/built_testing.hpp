#pragma once

// Where the test build put the program under test and its own folder. They
// come from one file's flags, so that the test files' objects do not depend
// on the checkout they were built in, and the compiler cache serves them to
// every checkout.

#include <string>

namespace orvelctl::built {

// The path of the orvelctl program the tests run.
std::string program();

// The build folder of the program, for the tests' scratch files.
std::string folder();

}  // namespace orvelctl::built
