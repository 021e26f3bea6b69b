// The reader's reads of a message's parts: their metadata, the facts of its
// files as the reader shows them, and whether its remote images show.

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "orvel_api/mail_card.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_core/unicode.hpp"
#include "orvel_store/intake/attachment_cache.hpp"
#include "orvel_store/reading/reader_reads.hpp"
#include "orvel_store/safe_name.hpp"
#include "orvel_store/search/file_finder.hpp"
#include "orvel_text/ascii.hpp"

namespace orvel_store {

namespace {
namespace part_names {

// A message's files read at most.
constexpr std::size_t kMostFiles = 512;
// A message names its files as it likes; saved side by side they need
// names that differ whatever a file system makes of letter case, within the
// length common file systems take.
constexpr std::size_t kNameBytes = 255;
constexpr std::size_t kExtensionBytes = 16;

std::string folded(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    const auto d = orvel_core::unicode::decode(name, i);
    orvel_core::unicode::append_utf8(out, orvel_core::unicode::to_lower(d.c));
    i += d.len;
  }
  return out;
}

// `name` itself when no earlier file took it, else the first free
// "stem-2.ext", "stem-3.ext" ... cut so that the number is kept.
std::string unique(std::string name, std::set<std::string, std::less<>>& taken) {
  if (taken.insert(folded(name)).second) return name;
  const auto dot = name.rfind('.');
  const bool has_extension = dot != std::string::npos && dot > 0 && name.size() - dot <= kExtensionBytes;
  const std::string extension = has_extension ? name.substr(dot) : std::string();
  const std::string stem = name.substr(0, name.size() - extension.size());
  for (std::size_t n = 2;; ++n) {
    const std::string suffix = "-" + std::to_string(n);
    std::size_t keep = std::min(stem.size(), kNameBytes - suffix.size() - extension.size());
    while (keep > 0 && !orvel_core::unicode::is_boundary(stem, keep)) --keep;
    std::string candidate = stem.substr(0, keep) + suffix + extension;
    if (taken.insert(folded(candidate)).second) return candidate;
  }
}

}  // namespace part_names
}  // namespace

Result<std::vector<orvel_api::mail::PartMeta>> reading::ReaderReads::part_metadata(
    std::string_view account, std::string_view entry) {
  ORVEL_TRY_ASSIGN(auto rows,
                   (conn_.query_rows<std::string, std::string, std::int64_t, bool, bool>(
                       "SELECT id,mime,size,filename IS NOT NULL,original IS NOT NULL FROM parts "
                       "WHERE a=?1 AND entry=?2 ORDER BY id",
                       account, entry)));
  std::vector<orvel_api::mail::PartMeta> out;
  // A negative recorded size reads as 0, as the message's files show it,
  // rather than failing the whole page.
  for (auto& [id, mime, size, attachment, cached] : rows)
    out.push_back({std::move(id), std::move(mime), size < 0 ? 0 : static_cast<std::uint64_t>(size),
                   attachment, cached});
  return out;
}

Result<bool> reading::ReaderReads::images_allowed(const std::optional<std::string>& sender) {
  if (!sender) return false;
  std::string address;
  for (char ch : *sender)
    address += ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
  const auto first = address.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return false;
  address = address.substr(first, address.find_last_not_of(" \t\r\n") - first + 1);
  const auto at = address.rfind('@');
  if (at == std::string::npos || at == 0 || at + 1 == address.size()) return false;
  return conn_.query_one<bool>("SELECT EXISTS(SELECT 1 FROM image_sender WHERE sender IN (?1,?2))",
                               address, address.substr(at));
}

Result<std::vector<std::pair<std::string, attach::PartFacts>>> reading::ReaderReads::part_facts(
    std::string_view account, std::string_view entry) {
  using namespace part_names;
  // Older profiles may lack the tables of the cache, the estimates and the
  // content ids; a part then has none of these.
  ORVEL_TRY_ASSIGN(const SchemaFacts* schema, store_.schema_facts());
  const bool cache = schema->attachment_cache;
  const bool estimate = schema->part_size_estimate;
  const bool descriptor = schema->mime_descriptor;
  std::string sql = "SELECT p.id,p.filename,p.size,p.mime,";
  sql += descriptor ? "d.cid," : "NULL,";
  sql += cache ? "k.a IS NOT NULL,k.bytes,k.detected," : "0,NULL,NULL,";
  sql += estimate ? "EXISTS(SELECT 1 FROM part_size_estimate z WHERE (z.a,z.entry,z.part)=(p.a,p.entry,p.id))"
                  : "0";
  sql += schema->file_facts
             ? ",(SELECT facts FROM file_facts f WHERE (f.a,f.entry,f.part,f.kind)=(p.a,p.entry,p.id,'calendar')),"
               "(SELECT facts FROM file_facts f WHERE (f.a,f.entry,f.part,f.kind)=(p.a,p.entry,p.id,'message'))"
             : ",NULL,NULL";
  sql += " FROM parts p";
  if (descriptor) sql += " LEFT JOIN mime_descriptor d ON (d.a,d.entry,d.part)=(p.a,p.entry,p.id)";
  if (cache) sql += " LEFT JOIN attachment_cache k ON (k.a,k.entry,k.part)=(p.a,p.entry,p.id)";
  sql += " WHERE p.a=?1 AND p.entry=?2 AND (p.filename IS NOT NULL";
  if (descriptor) sql += " OR (d.cid IS NOT NULL AND d.cid!='')";
  sql += ") ORDER BY p.id LIMIT ?3";
  ORVEL_TRY_ASSIGN(auto rows,
                   (conn_.query_rows<std::string, std::optional<std::string>, std::int64_t, std::string,
                                     std::optional<std::string>, bool, std::optional<std::int64_t>,
                                     std::optional<std::string>, bool, std::optional<std::string>,
                                     std::optional<std::string>>(sql, account, entry,
                                                                       static_cast<std::int64_t>(kMostFiles))));

  // The stored HTML, in lower case, only when a part has a content id to
  // look for in it.
  std::vector<std::string> html;
  bool has_html = false;
  const bool any_cid = std::any_of(rows.begin(), rows.end(), [](const auto& r) {
    const auto& cid = std::get<4>(r);
    return cid && !cid->empty();
  });
  if (any_cid) {
    ORVEL_TRY_ASSIGN(auto bodies, (conn_.query_rows<std::vector<std::uint8_t>>(
                                      "SELECT CAST(original AS BLOB) FROM parts WHERE a=?1 AND entry=?2 AND "
                                      "mime='text/html' AND filename IS NULL AND original IS NOT NULL ORDER BY id",
                                      account, entry)));
    has_html = !bodies.empty();
    for (auto& [bytes] : bodies)
      html.push_back(
          orvel_text::ascii_lower(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  }

  std::vector<std::pair<std::string, attach::PartFacts>> out;
  std::set<std::string, std::less<>> taken;
  for (auto& [id, filename, size, mime, cid, cached, bytes, detected, estimated, calendar, message] : rows) {
    attach::PartFacts f;
    const std::string_view type = cached && detected ? std::string_view(*detected) : std::string_view(mime);
    f.name = unique(attach::safe_name(filename, type, static_cast<std::uint32_t>(out.size() + 1)), taken);
    if (filename && *filename != f.name && !filename->empty() && filename->size() <= files::kOriginalNameMost)
      f.original_name = std::move(filename);
    const std::int64_t shown = cached && bytes ? *bytes : size;
    f.size = shown < 0 ? 0 : static_cast<std::uint64_t>(shown);
    f.cached = cached;
    f.detected = cached ? std::move(detected) : std::nullopt;
    f.size_estimated = estimated && !cached;
    if (cid && !cid->empty()) {
      if (has_html) {
        const std::string needle = "cid:" + orvel_text::ascii_lower(*cid);
        f.inline_ = std::any_of(html.begin(), html.end(),
                                [&](const std::string& h) { return h.find(needle) != std::string::npos; });
      } else {
        f.inline_ = orvel_text::ascii_lower(mime).starts_with("image/");
      }
    }
    f.mime = std::move(mime);
    // Facts that no longer read as their record are no facts.
    if (calendar) {
      if (auto c = orvel_core::json::from_text<orvel_mail::facts::CalendarFacts>(*calendar)) f.calendar = std::move(*c);
    }
    if (message) {
      if (auto m = orvel_core::json::from_text<orvel_mail::facts::MessageFacts>(*message)) f.message = std::move(*m);
    }
    out.emplace_back(std::move(id), std::move(f));
  }
  return out;
}

}  // namespace orvel_store
