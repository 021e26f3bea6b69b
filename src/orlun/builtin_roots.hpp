#pragma once

// The public roots compiled into the tunnel client, for a computer without a
// usable bundle of its own: the Mozilla root programme's certificates for
// TLS server authentication, as the build machine's ca-certificates package
// ships them. The table is written at build time (cmake/builtin_roots.cmake),
// one row per certificate file, in file-name order.

#include <span>
#include <string_view>

namespace orlun::tls {

struct BuiltinRoot {
  std::string_view file;  // the file's name, such as "ISRG_Root_X1.crt"
  std::string_view pem;   // its text: one PEM certificate
};

std::span<const BuiltinRoot> builtin_roots();

}  // namespace orlun::tls
