#include "orvel_mail/calendar_parts.hpp"

#include <gmime/gmime.h>

#include <optional>
#include <string_view>
#include <utility>

#include "orvel_mail/gmime_message.hpp"
#include "orvel_text/ascii.hpp"

namespace orvel_mail {

namespace {

std::string lower(const char* text) { return text == nullptr ? std::string() : orvel_text::ascii_lower(text); }

bool calendar_part(GMimeObject* part) {
  std::string type;
  if (GMimeContentType* ct = g_mime_object_get_content_type(part)) {
    type = lower(g_mime_content_type_get_media_type(ct));
    type += '/';
    type += lower(g_mime_content_type_get_media_subtype(ct));
  }
  if (type == "text/calendar" || type == "application/ics") return true;
  const std::string name = lower(g_mime_part_get_filename(GMIME_PART(part)));
  return name.size() >= 4 && name.ends_with(".ics");
}

// The body with its transfer encoding undone as the parser does it; none
// when it is empty or larger than a calendar may be.
std::optional<std::string> body_of(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (content == nullptr) return std::nullopt;
  GMimeStream* out = g_mime_stream_mem_new();
  const gint64 written = g_mime_data_wrapper_write_to_stream(content, out);
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
  std::optional<std::string> body;
  if (written >= 0 && bytes->len >= 1 && bytes->len <= kCalendarBodyMost)
    body.emplace(reinterpret_cast<const char*>(bytes->data), bytes->len);
  g_object_unref(out);
  return body;
}

struct Walk {
  std::size_t visited = 0;
  std::vector<std::string> bodies;

  bool done() const { return visited >= kCalendarPartsVisited || bodies.size() >= kCalendarBodiesMost; }

  // Depth first in the parser's order, into attached messages too; the
  // parser bounds the nesting.
  void visit(GMimeObject* object) {
    if (object == nullptr || done()) return;
    ++visited;
    if (GMIME_IS_MULTIPART(object)) {
      GMimeMultipart* multipart = GMIME_MULTIPART(object);
      const int n = g_mime_multipart_get_count(multipart);
      for (int i = 0; i < n && !done(); ++i) visit(g_mime_multipart_get_part(multipart, i));
    } else if (GMIME_IS_MESSAGE_PART(object)) {
      GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
      if (inner != nullptr) visit(g_mime_message_get_mime_part(inner));
    } else if (GMIME_IS_PART(object) && calendar_part(object)) {
      if (auto body = body_of(GMIME_PART(object))) bodies.push_back(std::move(*body));
    }
  }
};

}  // namespace

std::vector<std::string> calendar_parts(std::span<const std::byte> raw) {
  const std::string_view bytes(reinterpret_cast<const char*>(raw.data()), raw.size());
  const orvel_mail::gmime::Message message = orvel_mail::gmime::read_message(bytes);
  if (!message) return {};
  Walk walk;
  walk.visit(g_mime_message_get_mime_part(message.get()));
  return std::move(walk.bodies);
}

}  // namespace orvel_mail
