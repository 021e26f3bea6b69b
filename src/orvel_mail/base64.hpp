#pragma once

// Standard base64 (RFC 4648 alphabet, no line breaks) as MIME bodies and
// encoded words carry it. Decoding is strict: a byte outside the alphabet or
// non-zero bits after the last whole byte refuse the input. Linear in the
// input; pure, any thread.

#include <string>
#include <string_view>

namespace orvel_mail::base64 {

// Appends the bytes of `text` to `out`. `padded`: the length must be a
// multiple of 4, with "=" only as the last one or two characters of the last
// group. Unpadded: no "=" at all, and a length that is not 1 modulo 4.
// False (with `out` left as it was) when the text is refused.
bool decode(std::string_view text, bool padded, std::string& out);

// `bytes` as padded base64.
std::string encode(std::string_view bytes);

}  // namespace orvel_mail::base64
