#include "orvel_mail/text_encoding.hpp"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <initializer_list>

#include "orvel_text/ascii.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_mail::text_encoding {
namespace {

// Each encoding with its labels; the canonical name comes first. `iconv`
// names the converter for the encodings that are not decoded here.
struct EncodingLabels {
  std::string_view name;
  std::string_view iconv;
  std::initializer_list<std::string_view> labels;
};

const std::array<EncodingLabels, 40>& encodings() {
  static const std::array<EncodingLabels, 40> kEncodings = {{
      {"UTF-8", "", {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"}},
      {"IBM866", "IBM866", {"866", "cp866", "csibm866", "ibm866"}},
      {"ISO-8859-2", "ISO-8859-2",
       {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2", "iso_8859-2:1987", "l2",
        "latin2"}},
      {"ISO-8859-3", "ISO-8859-3",
       {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3", "iso_8859-3:1988", "l3",
        "latin3"}},
      {"ISO-8859-4", "ISO-8859-4",
       {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4", "iso_8859-4:1988", "l4",
        "latin4"}},
      {"ISO-8859-5", "ISO-8859-5",
       {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595", "iso_8859-5",
        "iso_8859-5:1988"}},
      {"ISO-8859-6", "ISO-8859-6",
       {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114", "iso-8859-6",
        "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596", "iso_8859-6", "iso_8859-6:1987"}},
      {"ISO-8859-7", "ISO-8859-7",
       {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126", "iso8859-7",
        "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"}},
      {"ISO-8859-8", "ISO-8859-8",
       {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138", "iso8859-8",
        "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual"}},
      {"ISO-8859-8-I", "ISO-8859-8", {"csiso88598i", "iso-8859-8-i", "logical"}},
      {"ISO-8859-10", "ISO-8859-10",
       {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"}},
      {"ISO-8859-13", "ISO-8859-13", {"iso-8859-13", "iso8859-13", "iso885913"}},
      {"ISO-8859-14", "ISO-8859-14", {"iso-8859-14", "iso8859-14", "iso885914"}},
      {"ISO-8859-15", "ISO-8859-15", {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"}},
      {"ISO-8859-16", "ISO-8859-16", {"iso-8859-16"}},
      {"KOI8-R", "KOI8-R", {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}},
      {"KOI8-U", "KOI8-RU", {"koi8-ru", "koi8-u"}},
      {"macintosh", "MACINTOSH", {"csmacintosh", "mac", "macintosh", "x-mac-roman"}},
      {"windows-874", "CP874", {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"}},
      {"windows-1250", "CP1250", {"cp1250", "windows-1250", "x-cp1250"}},
      {"windows-1251", "CP1251", {"cp1251", "windows-1251", "x-cp1251"}},
      {"windows-1252", "",
       {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1", "iso-ir-100",
        "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1", "us-ascii", "windows-1252",
        "x-cp1252"}},
      {"windows-1253", "CP1253", {"cp1253", "windows-1253", "x-cp1253"}},
      {"windows-1254", "CP1254",
       {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599", "iso_8859-9",
        "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254"}},
      {"windows-1255", "CP1255", {"cp1255", "windows-1255", "x-cp1255"}},
      {"windows-1256", "CP1256", {"cp1256", "windows-1256", "x-cp1256"}},
      {"windows-1257", "CP1257", {"cp1257", "windows-1257", "x-cp1257"}},
      {"windows-1258", "CP1258", {"cp1258", "windows-1258", "x-cp1258"}},
      {"x-mac-cyrillic", "MAC-CYRILLIC", {"x-mac-cyrillic", "x-mac-ukrainian"}},
      {"GBK", "GB18030",
       {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk", "iso-ir-58", "x-gbk"}},
      {"gb18030", "GB18030", {"gb18030"}},
      {"Big5", "BIG5-HKSCS", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
      {"EUC-JP", "EUC-JP", {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}},
      {"ISO-2022-JP", "ISO-2022-JP", {"csiso2022jp", "iso-2022-jp"}},
      {"Shift_JIS", "CP932",
       {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j", "x-sjis"}},
      {"EUC-KR", "CP949",
       {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987", "ks_c_5601-1989", "ksc5601",
        "ksc_5601", "windows-949"}},
      {"replacement", "",
       {"csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext", "iso-2022-kr", "replacement"}},
      {"UTF-16BE", "", {"unicodefffe", "utf-16be"}},
      {"UTF-16LE", "",
       {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"}},
      {"x-user-defined", "", {"x-user-defined"}},
  }};
  return kEncodings;
}

// The white space that a label may carry around it.
bool label_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

constexpr std::array<char16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// A single-byte encoding that keeps ASCII: each higher byte is what `high`
// maps it to.
template <class High>
std::string decode_single_byte(std::string_view bytes, High high) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x80) out.push_back(c);
    else orvel_text::append_utf8(out, high(b));
  }
  return out;
}

// Bytes read as UTF-8, each ill-formed sequence one U+FFFD.
std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  orvel_text::append_lossy_utf8(out, bytes);
  return out;
}

// UTF-16 code units to UTF-8: an unpaired surrogate or a lone last byte is
// one U+FFFD each.
std::string decode_utf16(std::string_view bytes, bool big_endian) {
  std::string out;
  out.reserve(bytes.size());
  auto unit = [&](std::size_t at) -> char16_t {
    auto a = static_cast<unsigned char>(bytes[at]);
    auto b = static_cast<unsigned char>(bytes[at + 1]);
    return static_cast<char16_t>(big_endian ? (a << 8) | b : (b << 8) | a);
  };
  std::size_t i = 0;
  while (i + 1 < bytes.size()) {
    char16_t u = unit(i);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < bytes.size()) {
        char16_t v = unit(i);
        if (v >= 0xDC00 && v <= 0xDFFF) {
          i += 2;
          orvel_text::append_utf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(v) - 0xDC00));
          continue;
        }
      }
      orvel_text::append_utf8(out, orvel_text::kReplacement);  // the next unit is read again
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      orvel_text::append_utf8(out, orvel_text::kReplacement);
    } else {
      orvel_text::append_utf8(out, u);
    }
  }
  if (i < bytes.size()) orvel_text::append_utf8(out, orvel_text::kReplacement);
  return out;
}

// Decoding through iconv; a byte it cannot take is one U+FFFD and decoding
// goes on after it, and a sequence cut off at the end is one U+FFFD. With
// `c1_controls` (the windows code pages), a byte of 0x80 to 0x9F that the
// code page leaves undefined is the C1 control of its value, as browsers
// read it.
std::string decode_iconv(std::string_view bytes, const char* from, bool c1_controls) {
  iconv_t cd = iconv_open("UTF-8", from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return lossy(bytes);
  std::string out;
  out.reserve(bytes.size());
  std::array<char, 4096> buf{};
  char* in = const_cast<char*>(bytes.data());
  std::size_t left = bytes.size();
  while (left > 0) {
    char* o = buf.data();
    std::size_t room = buf.size();
    std::size_t r = iconv(cd, &in, &left, &o, &room);
    out.append(buf.data(), static_cast<std::size_t>(o - buf.data()));
    int failure = errno;
    if (r != static_cast<std::size_t>(-1) || failure == E2BIG) continue;
    auto b = static_cast<unsigned char>(*in);
    orvel_text::append_utf8(out, c1_controls && failure == EILSEQ && b >= 0x80 && b < 0xA0 ? char32_t(b)
                                                                                          : orvel_text::kReplacement);
    if (failure == EINVAL) break;  // cut off at the end
    ++in;
    --left;
  }
  // Some converters hold a character back in case a combining mark follows
  // (windows-1255, windows-1258): the closing call writes it out.
  char* o = buf.data();
  std::size_t room = buf.size();
  iconv(cd, nullptr, nullptr, &o, &room);
  out.append(buf.data(), static_cast<std::size_t>(o - buf.data()));
  iconv_close(cd);
  return out;
}

}  // namespace

char32_t windows_1252(unsigned char b) { return b >= 0x80 && b < 0xA0 ? kWindows1252High[b - 0x80] : b; }

std::optional<std::string_view> for_label(std::string_view label) {
  while (!label.empty() && label_space(label.front())) label.remove_prefix(1);
  while (!label.empty() && label_space(label.back())) label.remove_suffix(1);
  if (label.empty()) return std::nullopt;
  for (const auto& e : encodings())
    for (std::string_view l : e.labels)
      if (orvel_text::ascii_iequals(l, label)) return e.name;
  return std::nullopt;
}

std::string decode(std::string_view encoding, std::string_view bytes) {
  if (encoding == "UTF-8") return lossy(bytes);
  if (encoding == "windows-1252") return decode_single_byte(bytes, windows_1252);
  if (encoding == "UTF-16LE") return decode_utf16(bytes, false);
  if (encoding == "UTF-16BE") return decode_utf16(bytes, true);
  if (encoding == "x-user-defined")
    return decode_single_byte(bytes, [](unsigned char b) { return char32_t(0xF780 + (b - 0x80)); });
  // The replacement encoding stands for encodings that are unsafe to read:
  // any input at all is one U+FFFD.
  if (encoding == "replacement") return bytes.empty() ? std::string() : std::string("\xEF\xBF\xBD");
  for (const auto& e : encodings())
    if (e.name == encoding && !e.iconv.empty()) return decode_iconv(bytes, std::string(e.iconv).c_str(), e.name.starts_with("windows-"));
  return lossy(bytes);
}

}  // namespace orvel_mail::text_encoding
