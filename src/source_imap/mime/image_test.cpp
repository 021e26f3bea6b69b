#include "source_imap/mime/image.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "orvel_mail/base64.hpp"

namespace source_imap::mime {
namespace {

using orvel_source::SourceError;

// The start of a PNG, with bytes the transfer encodings must carry: NUL, CR,
// LF, "=".
constexpr char kPngRaw[] = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89=\r\nIEND";
const std::string kPng = orvel_mail::base64::encode(std::string_view(kPngRaw, sizeof kPngRaw - 1));

TEST(MimeImage, DecodesByItsRecipe) {
  const std::string png(kPngRaw, sizeof kPngRaw - 1);
  std::string lines;  // in short CR LF lines, as mailers break it
  for (std::size_t i = 0; i < kPng.size(); i += 20) lines += kPng.substr(i, 20) + "\r\n";
  struct Case {
    const char* name;
    std::string id, body;
    std::optional<std::string> bytes;
    std::optional<SourceError> error;
  } cases[] = {
      {"base64 png", "1.2:image/png:base64:unknown", lines, png, {}},
      {"encoding in any case", "2:image/jpeg:BASE64:x", kPng, png, {}},
      {"quoted-printable", "2:image/gif:quoted-printable:x", "GIF89a=00=3D=\r\n!", std::string("GIF89a\0=!", 9), {}},
      {"binary is the delimited body", "3:image/webp:binary:x", std::string("RIFF\0\r\n\r\n=ZZ", 12),
       std::string("RIFF\0\r\n\r\n=ZZ", 12), {}},
      {"7bit", "3:image/bmp:7bit:x", "BM", "BM", {}},
      {"empty body", "3:image/avif:base64:x", "", "", {}},
      {"base64 stray character", "1:image/png:base64:x", "iVBO*Rw0K", {}, SourceError{SourceError::Protocol{}}},
      {"base64 unpadded end", "1:image/png:base64:x", "QUJDRA", {}, SourceError{SourceError::Protocol{}}},
      {"quoted-printable stray equals", "1:image/png:quoted-printable:x", "a=zz", {}, SourceError{SourceError::Protocol{}}},
      {"encoding the parser cannot undo", "1:image/png:x-uuencode:x", "begin", {}, SourceError{SourceError::Protocol{}}},
      {"vector image", "1:image/svg+xml:base64:x", kPng, {}, SourceError{SourceError::Unsupported{}}},
      {"type in upper case", "1:IMAGE/PNG:base64:x", kPng, {}, SourceError{SourceError::Unsupported{}}},
      {"not an image", "1:text/plain:7bit:utf-8", "hi", {}, SourceError{SourceError::Unsupported{}}},
      {"encoding not a token", "1:image/png:base 64:x", kPng, {}, SourceError{SourceError::Unsupported{}}},
      {"two fields", "1:image/png", kPng, {}, SourceError{SourceError::Protocol{}}},
      {"five fields", "1:image/png:base64:x:y", kPng, {}, SourceError{SourceError::Protocol{}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = decode_image(c.id, c.body);
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.error);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_TRUE(*got == *c.bytes);
    }
  }
}

}  // namespace
}  // namespace source_imap::mime
