// Asio's TLS layer, compiled once for every component that speaks TLS over
// Asio (separate compilation): the IMAP source, the tunnel client and the
// service see only the declarations.
#include <boost/asio/ssl/impl/src.hpp>
