// Preview texts of many messages: messages of one folder asking for the
// same section share one partial fetch, the rest are read one by one, and
// once the connection is found lost nothing more is asked of the server.

#include <map>
#include <tuple>

#include "source_imap/common.hpp"
#include "source_imap/entry_id.hpp"
#include "source_imap/imap.hpp"
#include "source_imap/mime/decode.hpp"
#include "source_imap/sections.hpp"

namespace source_imap {

namespace os = orvel_source;
using orvel_core::Err;

namespace {

constexpr std::size_t kPreviewGroupMinimum = 2;

using GroupKey = std::tuple<std::string, uint32_t, std::string>;  // mailbox, UIDVALIDITY, section text
struct PreviewMember {
  std::size_t position;
  uint32_t uid;
};

// The kind every later message gets once this failure shows the connection lost.
std::optional<SourceError> connection_lost(const SourceError& error) {
  if (std::holds_alternative<SourceError::Tls>(error.v)) return SourceError(SourceError::Tls{});
  if (std::holds_alternative<SourceError::Offline>(error.v)) return SourceError(SourceError::Offline{});
  if (const auto* p = std::get_if<SourceError::Provider>(&error.v);
      p != nullptr && p->value.kind == os::FailureKind::Unavailable)
    return SourceError(SourceError::Offline{});
  return std::nullopt;
}

}  // namespace

boost::asio::awaitable<std::vector<SourceResult<std::string>>> Imap::snippets(
    std::span<const std::pair<std::string, std::string>> wanted) {
  std::vector<std::optional<SourceResult<std::string>>> slots(wanted.size());
  std::map<GroupKey, std::vector<PreviewMember>> groups;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    const auto located = locate(wanted[i].first);
    if (!located) continue;
    const auto [folder, uidvalidity, uid] = *located;
    groups[GroupKey(folder->name, uidvalidity, std::string(section_text(wanted[i].second)))].push_back(
        PreviewMember{i, uid});
  }

  std::optional<SourceError> lost;
  for (const auto& [key, members] : groups) {
    const auto& [mailbox, uidvalidity, section] = key;
    const auto path = section_path(section);
    if (!path || members.size() < kPreviewGroupMinimum) continue;

    std::map<uint32_t, std::string> bodies;
    std::optional<SourceError> failed;
    {
      auto state = co_await lock_state();
      auto examined = co_await state->wire.examine(mailbox);
      if (!examined) {
        failed = std::move(examined).error();
      } else if (examined->first != uidvalidity) {
        failed = SourceError(SourceError::InvalidCheckpoint{});
      } else {
        std::vector<uint32_t> uids;
        for (const PreviewMember& m : members) uids.push_back(m.uid);
        const std::string command = "UID FETCH " + uid_set(uids) + " (UID BODY.PEEK[" + section + "]<0." +
                                    std::to_string(mime::kPreviewBytes) + ">)";
        auto reply = co_await state->wire.query(command);
        if (!reply) {
          failed = std::move(reply).error();
        } else {
          for (const wire::Data& data : reply->data) {
            if (data.kind != wire::Data::Kind::Fetch) continue;
            std::optional<uint32_t> uid;
            for (const wire::FetchItem& item : data.items) {
              if (item.name == "UID") uid = decimal_u32(item.value.text);
            }
            if (!uid) continue;
            for (const wire::FetchItem& item : data.items) {
              const auto found = body_section(item);
              if (!found || !found->specifier.empty() || found->path != *path) continue;
              if (item.origin != 0u || item_nil(item) || item_bytes(item).size() > mime::kPreviewBytes) continue;
              bodies[*uid] = std::string(item_bytes(item));
            }
          }
        }
      }
    }

    if (failed) {
      lost = connection_lost(*failed);
      if (!lost) continue;
      std::vector<SourceResult<std::string>> out;
      out.reserve(slots.size());
      for (auto& slot : slots) out.push_back(slot ? std::move(*slot) : SourceResult<std::string>(Err(*lost)));
      co_return out;
    }
    for (const PreviewMember& m : members) {
      const auto body = bodies.find(m.uid);
      if (body == bodies.end()) continue;
      slots[m.position] = mime::prefix(wanted[m.position].second, body->second);
    }
  }

  std::vector<SourceResult<std::string>> out;
  out.reserve(slots.size());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (slots[i]) {
      out.push_back(std::move(*slots[i]));
      continue;
    }
    if (lost) {
      out.push_back(Err(*lost));
      continue;
    }
    auto bytes = co_await section_prefix(wanted[i].first, wanted[i].second, mime::kPreviewBytes, true,
                                         mime::kPreviewBytes);
    SourceResult<std::string> result = bytes ? mime::prefix(wanted[i].second, *bytes)
                                             : SourceResult<std::string>(Err(std::move(bytes).error()));
    if (!result) lost = connection_lost(result.error());
    out.push_back(std::move(result));
  }
  co_return out;
}

}  // namespace source_imap
