#include "source_imap/mime/image.hpp"

#include <gmime/gmime.h>

#include <optional>

#include "orvel_mail/gmime_message.hpp"
#include "orvel_mail/html_body.hpp"
#include "source_imap/mime/parts.hpp"

namespace source_imap::mime {

namespace {

using orvel_source::SourceError;

// The still encoded body of a one-part message, as the parser delimits it.
std::optional<std::string> root_body(const std::string& message) {
  const orvel_mail::gmime::Message parsed = orvel_mail::gmime::read_message(message);
  if (!parsed) return std::nullopt;
  GMimeObject* root = g_mime_message_get_mime_part(parsed.get());
  if (root == nullptr || !GMIME_IS_PART(root)) return std::nullopt;
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(root));
  if (content == nullptr) return std::string();
  GMimeStream* raw = g_mime_data_wrapper_get_stream(content);
  if (raw == nullptr) return std::string();
  GMimeStream* out = g_mime_stream_mem_new();
  g_mime_stream_reset(raw);
  const gint64 written = g_mime_stream_write_to_stream(raw, out);
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
  std::optional<std::string> body;
  if (written >= 0) body.emplace(reinterpret_cast<const char*>(bytes->data), bytes->len);
  g_object_unref(out);
  return body;
}

}  // namespace

Decoded<std::string> decode_image(std::string_view id, std::string_view body) {
  const auto r = split_recipe(id);
  if (!r) return orvel_core::Err(SourceError{SourceError::Protocol{}});
  if (!orvel_mail::html_body::raster(r->type) || !token(r->encoding))
    return orvel_core::Err(SourceError{SourceError::Unsupported{}});
  std::string message = "Content-Type: ";
  message.reserve(message.size() + r->type.size() + r->encoding.size() + body.size() + 36);
  message.append(r->type);
  message += "\r\nContent-Transfer-Encoding: ";
  message.append(r->encoding);
  message += "\r\n\r\n";
  message.append(body);
  const std::optional<std::string> delimited = root_body(message);
  if (!delimited) return orvel_core::Err(SourceError{SourceError::Protocol{}});
  // The whole-body decoder is the strict one: it refuses what is not cleanly
  // encoded and every encoding but the five it knows.
  std::string recipe = "1:application/octet-stream:";
  recipe.append(r->encoding);
  recipe += ":-";
  return decode_transfer(recipe, *delimited);
}

}  // namespace source_imap::mime
