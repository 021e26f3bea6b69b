#include "orvel_mail/gmime_message.hpp"

#include <gmime/gmime.h>

#include <mutex>

namespace orvel_mail::gmime {

void MessageRelease::operator()(_GMimeMessage* message) const noexcept {
  if (message != nullptr) g_object_unref(message);
}

void ready() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

Message read_message(std::string_view bytes) {
  ready();
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
  g_object_unref(parser);
  g_object_unref(stream);
  return Message(message);
}

}  // namespace orvel_mail::gmime
