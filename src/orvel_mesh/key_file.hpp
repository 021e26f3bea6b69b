#pragma once

// The text that keeps a server's mesh key between runs (the profile's
// "mesh-key" file): three lines, each ended by a line feed,
//
//   orvel-key-v1
//   <the PKCS#8 document of the key pair, unpadded URL-safe base64>
//   <64 lower-case hex digits: a check of the machine the text belongs to>
//
// The key is not enciphered; the check only ties the text to one machine,
// by a binding value the caller gives (the machine's id). Reading and
// writing the file are the caller's; these are pure. Any thread.

#include <string_view>

#include "orvel_core/result.hpp"
#include "orvel_core/secret.hpp"
#include "orvel_mesh/identity.hpp"
#include "orvel_mesh/mesh.hpp"

namespace orvel_mesh {

// The key file text of a PKCS#8 document for the machine of `binding`, in a
// value wiped when it ends. `Invalid` when the document is not a key
// `Identity::from_pkcs8` takes.
orvel_core::Result<orvel_core::SecretText, Error> seal_key(std::string_view pkcs8, std::string_view binding);

// The identity a key file text holds. `Invalid` for a malformed text or a
// refused key; `OtherMachine` for a well-formed text made for another
// binding, whatever its key line holds. Lines may end in CR LF, and the last
// line feed may be missing.
orvel_core::Result<identity::Identity, Error> open_key(std::string_view text, std::string_view binding);

}  // namespace orvel_mesh
