// Boost.Asio is compiled once here (separate compilation), so the many files
// that use it don't each instantiate its implementation.
#include <boost/asio/impl/src.hpp>
