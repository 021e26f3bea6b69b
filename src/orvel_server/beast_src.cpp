// Boost.Beast is compiled once here (separate compilation); the service's
// files that speak HTTP or WebSocket use it without instantiating its
// implementation each.
#include <boost/beast/src.hpp>
