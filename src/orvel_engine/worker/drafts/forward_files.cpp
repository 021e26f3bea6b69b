// Carrying a stored message's files over to a draft.

#include "orvel_engine/worker/drafts/forward_files.hpp"

#include "orvel_engine/worker/drafts/drafts.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/reading/reader_reads.hpp"
#include "orvel_text/ascii.hpp"

namespace orvel_engine::worker {

using orvel_core::Err;
using orvel_core::Result;

namespace {

constexpr std::size_t kMostAttachments = 100;

bool image(std::string_view mime) {
  constexpr std::string_view kImage = "image/";
  return mime.size() >= kImage.size() && orvel_text::ascii_iequals(mime.substr(0, kImage.size()), kImage);
}

}  // namespace

std::vector<std::string> carried_parts(
    const std::vector<std::pair<std::string, orvel_store::attach::PartFacts>>& facts) {
  std::vector<std::string> out;
  for (const auto& [id, f] : facts)
    if (!f.inline_) out.push_back(id);
  for (const auto& [id, f] : facts)
    if (f.inline_ && image(f.mime) && f.size >= kSmallestInlineImage) out.push_back(id);
  return out;
}

Result<orvel_mail::Draft, Fault> Drafts::forward_files(orvel_mail::Draft draft, const std::string& account,
                                                       const std::string& message) {
  auto conversation = owner_.store().reader_reads().entry_conversation(account, message);
  if (!conversation) return Err(orvel_store::to_fault(conversation.error()));
  if (!*conversation) return draft;
  auto facts = owner_.store().reader_reads().part_facts(account, message);
  if (!facts) return Err(orvel_store::to_fault(facts.error()));
  const orvel_api::list::Key key(account, **conversation);
  for (const auto& part : carried_parts(*facts)) {
    if (draft.attachments.size() >= kMostAttachments) break;
    // A part that cannot be attached is left behind; the others still come.
    auto added = attach_part(draft.id, key, message, part);
    if (added) draft = std::move(added->second);
  }
  return draft;
}

}  // namespace orvel_engine::worker
