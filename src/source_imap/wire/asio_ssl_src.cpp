// Asio's TLS layer is compiled once here for the whole program (separate
// compilation): the IMAP and SMTP wires and the engine's own HTTPS calls
// only see its declarations. Nothing else may include this.
#include <boost/asio/ssl/impl/src.hpp>
