#pragma once

// The body of an inline raster image, the kind a message body refers to by
// Content-ID, turned back from its transfer encoding for the reader. Pure;
// any thread.

#include <string>
#include <string_view>

#include "source_imap/mime/decode.hpp"

namespace source_imap::mime {

// The image bytes of `body`, decoded by the recipe in `id`
// ("section:type:encoding:charset"; the charset is not read). Not four
// fields → Protocol; a type other than the six raster types (compared
// exactly) or an encoding that is not a token → Unsupported; a body that is
// not cleanly encoded, or an encoding other than 7bit, 8bit, binary, base64
// and quoted-printable → Protocol.
Decoded<std::string> decode_image(std::string_view id, std::string_view body);

}  // namespace source_imap::mime
