// GMime (with GLib and GObject) loaded on the first MIME read rather than at
// program start: a command that reads no raw message does not pay for it.
// The functions the program calls are defined here with GMime's own
// declarations and forward to the library's; the headers' type-check macros
// call GLib functions, which are covered the same way. A library that cannot
// be loaded stops the program, as a missing linked library would have, but
// only when MIME is first read.

#include <dlfcn.h>
#include <gmime/gmime.h>

#include <cstdio>
#include <cstdlib>

// Every function of GMime and GLib the program calls: result, name, parameters, arguments.
#define ORVEL_GMIME_FUNCTIONS(X)                                                                         \
  X(void, g_mime_init, (void), ())                                                                       \
  X(void, g_object_unref, (gpointer object), (object))                                                   \
  X(GTypeInstance*, g_type_check_instance_cast, (GTypeInstance * instance, GType type), (instance, type)) \
  X(gboolean, g_type_check_instance_is_a, (GTypeInstance * instance, GType type), (instance, type))       \
  X(gint64, g_date_time_to_unix, (GDateTime * datetime), (datetime))                                     \
  X(GType, g_mime_object_get_type, (void), ())                                                           \
  X(GType, g_mime_part_get_type, (void), ())                                                             \
  X(GType, g_mime_multipart_get_type, (void), ())                                                        \
  X(GType, g_mime_message_part_get_type, (void), ())                                                     \
  X(GType, g_mime_stream_mem_get_type, (void), ())                                                       \
  X(GType, internet_address_group_get_type, (void), ())                                                  \
  X(GType, internet_address_mailbox_get_type, (void), ())                                                \
  X(GMimeStream*, g_mime_stream_mem_new, (void), ())                                                     \
  X(GMimeStream*, g_mime_stream_mem_new_with_buffer, (const char* buffer, size_t len), (buffer, len))    \
  X(GByteArray*, g_mime_stream_mem_get_byte_array, (GMimeStreamMem * mem), (mem))                        \
  X(int, g_mime_stream_reset, (GMimeStream * stream), (stream))                                          \
  X(gint64, g_mime_stream_write_to_stream, (GMimeStream * src, GMimeStream * dest), (src, dest))         \
  X(GMimeParser*, g_mime_parser_new_with_stream, (GMimeStream * stream), (stream))                       \
  X(GMimeMessage*, g_mime_parser_construct_message, (GMimeParser * parser, GMimeParserOptions * options), \
    (parser, options))                                                                                   \
  X(const char*, g_mime_message_get_subject, (GMimeMessage * message), (message))                        \
  X(const char*, g_mime_message_get_message_id, (GMimeMessage * message), (message))                     \
  X(GDateTime*, g_mime_message_get_date, (GMimeMessage * message), (message))                            \
  X(InternetAddressList*, g_mime_message_get_from, (GMimeMessage * message), (message))                  \
  X(InternetAddressList*, g_mime_message_get_to, (GMimeMessage * message), (message))                    \
  X(InternetAddressList*, g_mime_message_get_cc, (GMimeMessage * message), (message))                    \
  X(InternetAddressList*, g_mime_message_get_bcc, (GMimeMessage * message), (message))                   \
  X(InternetAddressList*, g_mime_message_get_reply_to, (GMimeMessage * message), (message))              \
  X(GMimeObject*, g_mime_message_get_mime_part, (GMimeMessage * message), (message))                     \
  X(GMimeMessage*, g_mime_message_part_get_message, (GMimeMessagePart * part), (part))                   \
  X(int, g_mime_multipart_get_count, (GMimeMultipart * multipart), (multipart))                          \
  X(GMimeObject*, g_mime_multipart_get_part, (GMimeMultipart * multipart, int index), (multipart, index)) \
  X(GMimeContentType*, g_mime_object_get_content_type, (GMimeObject * object), (object))                 \
  X(GMimeHeaderList*, g_mime_object_get_header_list, (GMimeObject * object), (object))                   \
  X(const char*, g_mime_content_type_get_media_type, (GMimeContentType * content_type), (content_type))   \
  X(const char*, g_mime_content_type_get_media_subtype, (GMimeContentType * content_type), (content_type)) \
  X(GMimeHeader*, g_mime_header_list_get_header, (GMimeHeaderList * headers, const char* name),          \
    (headers, name))                                                                                     \
  X(const char*, g_mime_header_get_raw_value, (GMimeHeader * header), (header))                          \
  X(GMimeDataWrapper*, g_mime_part_get_content, (GMimePart * part), (part))                              \
  X(const char*, g_mime_part_get_filename, (GMimePart * part), (part))                                   \
  X(GMimeStream*, g_mime_data_wrapper_get_stream, (GMimeDataWrapper * wrapper), (wrapper))               \
  X(ssize_t, g_mime_data_wrapper_write_to_stream, (GMimeDataWrapper * wrapper, GMimeStream * stream),    \
    (wrapper, stream))                                                                                   \
  X(GMimeReferences*, g_mime_references_parse, (GMimeParserOptions * options, const char* text),         \
    (options, text))                                                                                     \
  X(int, g_mime_references_length, (GMimeReferences * refs), (refs))                                     \
  X(const char*, g_mime_references_get_message_id, (GMimeReferences * refs, int index), (refs, index))   \
  X(void, g_mime_references_free, (GMimeReferences * refs), (refs))                                      \
  X(const char*, internet_address_get_name, (InternetAddress * address), (address))                     \
  X(const char*, internet_address_mailbox_get_addr, (InternetAddressMailbox * mailbox), (mailbox))       \
  X(InternetAddressList*, internet_address_group_get_members, (InternetAddressGroup * group), (group))   \
  X(int, internet_address_list_length, (InternetAddressList * list), (list))                            \
  X(InternetAddress*, internet_address_list_get_address, (InternetAddressList * list, int index), (list, index))

namespace orvel_mail::gmime {
namespace {

// The soname loaded: the ABI the headers describe. GLib and GObject come
// with it as its own dependencies.
constexpr const char* kSoname = "libgmime-3.0.so.0";

struct Functions {
#define ORVEL_GMIME_SLOT(result, name, params, args) result(*name) params = nullptr;
  ORVEL_GMIME_FUNCTIONS(ORVEL_GMIME_SLOT)
#undef ORVEL_GMIME_SLOT
};

[[noreturn]] void unusable(const char* what) {
  std::fprintf(stderr, "orvelctl: cannot load %s: %s\n", kSoname, what);
  std::abort();
}

Functions load() {
  // Never closed: kept to the end of the process, as a linked one would be.
  void* handle = dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) unusable(dlerror());
  Functions f;
  // Looked up in the library and its dependencies, never in this program.
#define ORVEL_GMIME_BIND(result, name, params, args)             \
  if (void* p = dlsym(handle, #name))                            \
    f.name = reinterpret_cast<result(*) params>(p);              \
  else                                                           \
    unusable("no " #name);
  ORVEL_GMIME_FUNCTIONS(ORVEL_GMIME_BIND)
#undef ORVEL_GMIME_BIND
  return f;
}

const Functions& functions() {
  static const Functions loaded = load();
  return loaded;
}

}  // namespace
}  // namespace orvel_mail::gmime

extern "C" {
#define ORVEL_GMIME_FORWARD(result, name, params, args) \
  result name params { return orvel_mail::gmime::functions().name args; }
ORVEL_GMIME_FUNCTIONS(ORVEL_GMIME_FORWARD)
#undef ORVEL_GMIME_FORWARD
}
