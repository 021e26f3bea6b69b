#pragma once

// The character encodings of the web: labels as browsers read them
// ("latin1" is windows-1252, "gb2312" is GBK, "iso-2022-kr" is the
// replacement encoding) and a decoder for each, into UTF-8, that turns
// malformed input into U+FFFD and never fails. No byte-order mark is looked
// at here. Pure; any thread.

#include <optional>
#include <string>
#include <string_view>

namespace orvel_mail::text_encoding {

// The canonical name of the encoding that `label` names ("UTF-8",
// "windows-1251", "Shift_JIS", "replacement", ...): white space around it
// and ASCII case do not matter. None when it names no encoding.
std::optional<std::string_view> for_label(std::string_view label);

// `bytes` decoded by the encoding of canonical name `encoding` (an answer of
// for_label).
std::string decode(std::string_view encoding, std::string_view bytes);

// The character that byte `b` is in windows-1252 (0x81, 0x8D, 0x8F, 0x90 and
// 0x9D stay the C1 controls of their value).
char32_t windows_1252(unsigned char b);

}  // namespace orvel_mail::text_encoding
