// Storing a fetched Gmail message in place of the placeholder part its intake
// wrote: its parts and bodies within the body cache budget and, for a
// speculative fetch, the warm row that lets warming evict it again.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel_source/fetched_part.hpp"
#include "orvel_store/intake/body_cache.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_store/markup.hpp"
#include "orvel_store/projection/read_model.hpp"

namespace orvel_store {

namespace google_manifest_detail {

constexpr std::string_view kDeletePlaceholder =
    "DELETE FROM parts WHERE a=?1 AND entry=?2 AND id IN "
    "('gmail-manifest','gmail-root-plain','gmail-root-html','gmail-complex')";

// A stored HTML part without its descriptor row: the older storage form.
constexpr std::string_view kOlderHtml =
    "SELECT EXISTS(SELECT 1 FROM parts p WHERE a=?1 AND entry=?2 AND mime='text/html' AND original "
    "IS NOT NULL AND NOT EXISTS(SELECT 1 FROM mime_descriptor d "
    "WHERE(d.a,d.entry,d.part)=(p.a,p.entry,p.id)))";

// What the message counts against the budgets: raw bytes, decoded bytes and
// readable text of every part, raw bytes counted even where the decoded body
// is what gets stored.
std::uint64_t message_bytes(const std::vector<orvel_source::FetchedPart>& parts) {
  std::uint64_t n = 0;
  for (const auto& f : parts) {
    if (f.bytes) n = saturating_add(n, f.bytes->size());
    if (f.text) n = saturating_add(saturating_add(n, f.text->bytes.size()), f.text->text.size());
  }
  return n;
}

Blob as_blob(const std::vector<std::byte>& bytes) {
  return Blob{std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())};
}

// The stored bytes of a part: the decoded body when there is one, else the raw bytes.
std::optional<Blob> stored_original(const orvel_source::FetchedPart& f) {
  if (f.text) return as_blob(f.text->bytes);
  if (f.bytes) return as_blob(*f.bytes);
  return std::nullopt;
}

Error invalid(std::string_view text) {
  return Error(Error::Invalid{Kept(text)});
}

}  // namespace google_manifest_detail

Result<void> intake::Intake::google_manifest(std::string_view account, std::string_view entry,
                                             std::vector<orvel_source::FetchedPart> parts,
                                             std::optional<WarmNote> warm) {
  namespace d = google_manifest_detail;
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY_ASSIGN(auto placeholders, conn_.execute(d::kDeletePlaceholder, account, entry));
  if (placeholders != 1) {
    ORVEL_TRY_ASSIGN(auto older, conn_.query_one<bool>(d::kOlderHtml, account, entry));
    if (!older) return Err(d::invalid("manifest already resolved or entry gone"));
    ORVEL_TRY(conn_.execute("DELETE FROM parts WHERE a=?1 AND entry=?2", account, entry));
  }

  const std::uint64_t n = d::message_bytes(parts);
  ORVEL_TRY_ASSIGN(auto room, cache_room(conn_, n));
  if (n > static_cast<std::uint64_t>(kMaxMessageBodies) || !room)
    return Err(d::invalid("body cache budget exceeded"));

  if (warm) {
    ORVEL_TRY_ASSIGN(auto warmed,
                     conn_.query_one<std::uint64_t>(
                         "SELECT coalesce(sum(bytes),0) FROM google_warm WHERE a=?1", account));
    if (saturating_add(warmed, n) > warm->cap) return Err(d::invalid("speculative byte cap"));
    ORVEL_TRY(conn_.execute("INSERT INTO google_warm VALUES(?1,?2,?3,?4,?5)", account, entry,
                            warm->thread, warm->hint, n));
  }
  ORVEL_TRY(conn_.execute("DELETE FROM google_warm_skip WHERE a=?1 AND entry=?2", account, entry));

  for (const auto& f : parts) {
    std::optional<std::string_view> readable;
    if (f.text) readable = f.text->text;
    ORVEL_TRY(conn_.execute("INSERT INTO parts VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9)", account, entry,
                            f.part.id, f.part.mime, f.part.filename, f.part.size,
                            f.part.downloadable, d::stored_original(f), readable));
    ORVEL_TRY(body::descriptor(conn_, account, entry, f.part));
  }
  ORVEL_TRY(markup::scan(conn_, account, entry));

  if (store_.projection()) {
    // Pending index rows first, and a new revision even with nothing dirty.
    ORVEL_TRY(store_.read_model().publish_inner({.bump = true, .index = true}));
  }
  return tx.commit();
}

}  // namespace orvel_store
