// Asio's TLS layer compiled for the tunnel client (separate compilation):
// this library links no component that already holds it. Its HTTP client
// and the bridge only see the declarations.
#include <boost/asio/ssl/impl/src.hpp>
