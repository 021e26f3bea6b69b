// The reader's HTML of one message: its stored HTML body part as UTF-8, and
// the stored pictures that the HTML shows by content id.

#include <string>

#include "orvel_api/mail_card.hpp"
#include "orvel_store/reading/reader_reads.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_store {

namespace {
namespace html_bundle_limits {

// A body larger than this, stored or decoded, is not given to the reader.
constexpr std::int64_t kHtmlReaderLimit = 8388608;
constexpr int kInlineImages = 32;

}  // namespace html_bundle_limits
}  // namespace

Result<std::optional<orvel_api::mail::HtmlBody>> reading::ReaderReads::html_bundle(
    std::string_view account, std::string_view conversation, std::string_view entry,
    const HtmlOptions& options) {
  using Out = std::optional<orvel_api::mail::HtmlBody>;
  using namespace html_bundle_limits;
  ORVEL_TRY_ASSIGN(
      auto rows,
      (conn_.query_rows<std::string, std::int64_t, std::optional<std::string>, bool>(
          "SELECT p.id,length(p.original),d.charset,d.part IS NULL FROM parts p JOIN entries e ON "
          "(e.a,e.id)=(p.a,p.entry) LEFT JOIN mime_descriptor d ON "
          "(d.a,d.entry,d.part)=(p.a,p.entry,p.id) WHERE p.a=?1 AND e.conversation=?2 AND "
          "p.entry=?3 AND p.mime='text/html' AND p.filename IS NULL AND p.original IS NOT NULL "
          "ORDER BY p.id LIMIT 1",
          account, conversation, entry)));
  if (rows.empty()) return Out{};
  auto& [part, length, charset, legacy] = rows.front();
  if (length > kHtmlReaderLimit) return Err(Error::Invalid{"HTML exceeds reader limit"});
  ORVEL_TRY_ASSIGN(auto bytes, conn_.query_one<std::vector<std::uint8_t>>(
                                   "SELECT original FROM parts WHERE a=?1 AND entry=?2 AND id=?3",
                                   account, entry, part));
  orvel_api::mail::HtmlBody body;
  const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Latin-1 maps byte for byte; every other declared set is read as UTF-8,
  // with what does not decode replaced.
  if (charset && (*charset == "iso-8859-1" || *charset == "latin1")) {
    for (unsigned char c : raw) orvel_text::append_utf8(body.html, c);
  } else {
    orvel_text::append_lossy_utf8(body.html, raw);
  }
  if (static_cast<std::int64_t>(body.html.size()) > kHtmlReaderLimit)
    return Err(Error::Invalid{"decoded HTML exceeds reader limit"});
  body.legacy_metadata = legacy;
  if (options.inline_images) {
    ORVEL_TRY_ASSIGN(auto images,
                     (conn_.query_rows<std::string, std::string, std::vector<std::uint8_t>>(
                         "SELECT d.cid,p.mime,p.original FROM parts p JOIN mime_descriptor d ON "
                         "(d.a,d.entry,d.part)=(p.a,p.entry,p.id) WHERE p.a=?1 AND p.entry=?2 AND "
                         "d.cid IS NOT NULL AND p.original IS NOT NULL AND p.mime LIKE 'image/%' "
                         "ORDER BY p.id LIMIT ?3",
                         account, entry, kInlineImages)));
    for (auto& [cid, mime, data] : images)
      body.inline_images.push_back(
          {std::move(cid), std::move(mime), orvel_api::bytes::Bytes(std::move(data))});
  }
  return Out(std::move(body));
}

}  // namespace orvel_store
