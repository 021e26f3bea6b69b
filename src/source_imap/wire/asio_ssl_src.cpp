// Asio's TLS layer is compiled once here for this component (separate
// compilation); the files that use it only see its declarations.
#include <boost/asio/ssl/impl/src.hpp>
