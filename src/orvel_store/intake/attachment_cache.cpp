// The attachment cache records: which file of the "attachments" folder holds
// which part, how big it is and what it turned out to be.

#include "orvel_store/intake/attachment_cache.hpp"

#include <cerrno>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "orvel_core/json/json.hpp"
#include "orvel_core/time.hpp"
#include "orvel_text/ascii.hpp"
#include "orvel_store/intake/intake.hpp"

namespace orvel_store {

Result<AttachmentPart> intake::Intake::attachment_part(std::string_view account,
                                                       std::string_view conversation,
                                                       std::string_view entry,
                                                       std::string_view part) {
  ORVEL_TRY_ASSIGN(auto rows, (conn_.query_rows<std::string, std::int64_t, std::optional<std::string>>(
                                  "SELECT p.mime,p.size,p.filename FROM parts p JOIN entries e ON e.a=p.a AND "
                                  "e.id=p.entry WHERE p.a=?1 AND e.conversation=?2 AND p.entry=?3 AND p.id=?4 AND "
                                  "p.filename IS NOT NULL",
                                  account, conversation, entry, part)));
  if (rows.empty()) return Err(Error(Error::Invalid{"not an attachment"}));
  auto& [mime, size, filename] = rows[0];
  return AttachmentPart{std::move(mime), size < 0 ? 0 : static_cast<std::uint64_t>(size), std::move(filename)};
}

Result<std::optional<CachedFile>> intake::Intake::cached_attachment(
    const std::filesystem::path& profile, std::string_view account, std::string_view entry,
    std::string_view part) {
  ORVEL_TRY_ASSIGN(auto rows, (conn_.query_rows<std::string, std::int64_t, std::optional<std::string>>(
                                  "SELECT file,bytes,detected FROM attachment_cache WHERE a=?1 AND entry=?2 AND "
                                  "part=?3",
                                  account, entry, part)));
  if (rows.empty()) return std::optional<CachedFile>();
  auto& [file, bytes, detected] = rows[0];
  const auto path = attachments_folder(profile) / file;
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // A file gone or changed on disk is no copy: the part is fetched again.
  if (ec || bytes < 0 || size != static_cast<std::uint64_t>(bytes)) {
    ORVEL_TRY(conn_.execute("DELETE FROM attachment_cache WHERE a=?1 AND entry=?2 AND part=?3", account, entry,
                            part));
    return std::optional<CachedFile>();
  }
  ORVEL_TRY(conn_.execute("UPDATE attachment_cache SET used_ms=?4 WHERE a=?1 AND entry=?2 AND part=?3", account,
                          entry, part, orvel_core::time::now_ms()));
  return std::optional(CachedFile{path, size, std::move(detected)});
}

Result<void> intake::Intake::remember_attachment(const std::filesystem::path& profile,
                                                 std::string_view account, std::string_view entry,
                                                 std::string_view part, std::string_view file,
                                                 std::uint64_t bytes,
                                                 const std::optional<std::string>& detected) {
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY(conn_.execute("INSERT OR REPLACE INTO attachment_cache(a,entry,part,file,bytes,detected,used_ms) "
                          "VALUES(?1,?2,?3,?4,?5,?6,?7)",
                          account, entry, part, file, bytes, detected, orvel_core::time::now_ms()));
  ORVEL_TRY_ASSIGN(auto rows, (conn_.query_rows<std::string, std::string, std::string, std::string, std::int64_t>(
                                  "SELECT a,entry,part,file,bytes FROM attachment_cache ORDER BY used_ms DESC,file "
                                  "DESC")));
  // The newest records stay while they fit; every older one goes.
  std::uint64_t total = 0;
  std::vector<std::string> gone;
  for (auto& [a, e, p, f, n] : rows) {
    total += n < 0 ? 0 : static_cast<std::uint64_t>(n);
    if (total <= kAttachmentCacheBudget || (a == account && e == entry && p == part)) continue;
    ORVEL_TRY(conn_.execute("DELETE FROM attachment_cache WHERE a=?1 AND entry=?2 AND part=?3", a, e, p));
    gone.push_back(std::move(f));
  }
  ORVEL_TRY(tx.commit());
  for (const auto& f : gone) {
    std::error_code ec;
    std::filesystem::remove(attachments_folder(profile) / f, ec);
  }
  return {};
}

namespace {

enum class FileKind { Other, Message, Calendar };

FileKind file_kind(std::string_view type, const std::optional<std::string>& name) {
  std::string media = orvel_text::ascii_lower(type.substr(0, type.find(';')));
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.pop_back();
  const std::string lower = name ? orvel_text::ascii_lower(*name) : std::string();
  if (media == "message/rfc822" || lower.ends_with(".eml")) return FileKind::Message;
  if (media == "text/calendar" || media == "application/ics" || lower.ends_with(".ics")) return FileKind::Calendar;
  return FileKind::Other;
}

}  // namespace

Result<void> intake::Intake::remember_file_facts(std::string_view account, std::string_view entry,
                                                 std::string_view part, std::string_view type,
                                                 const std::filesystem::path& file) {
  ORVEL_TRY_ASSIGN(auto name, (conn_.query_optional<std::optional<std::string>>(
                                  "SELECT filename FROM parts WHERE a=?1 AND entry=?2 AND id=?3", account, entry, part)));
  const FileKind kind = file_kind(type, name ? *name : std::nullopt);
  if (kind == FileKind::Other) return {};
  std::ifstream in(file, std::ios::binary);
  if (!in) return Err(Error::io(errno, "cannot read the saved file"));
  std::string head(orvel_mail::facts::kFactsWindow, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  if (in.bad()) return Err(Error::io(errno, "cannot read the saved file"));
  head.resize(static_cast<std::size_t>(in.gcount()));
  std::optional<std::string> facts;
  if (kind == FileKind::Message) {
    if (auto m = orvel_mail::facts::message(head)) facts = orvel_core::json::to_text(*m);
  } else if (auto c = orvel_mail::facts::calendar(head)) {
    facts = orvel_core::json::to_text(*c);
  }
  if (!facts) return {};
  const std::string_view named = kind == FileKind::Message ? "message" : "calendar";
  ORVEL_TRY(conn_.execute("INSERT OR REPLACE INTO file_facts(a,entry,part,kind,facts) VALUES(?1,?2,?3,?4,?5)",
                          account, entry, part, named, *facts));
  return {};
}

}  // namespace orvel_store
