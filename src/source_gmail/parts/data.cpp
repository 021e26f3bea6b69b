#include "source_gmail/parts/data.hpp"

#include <algorithm>
#include <utility>

#include "orvel_source/reasons.hpp"
#include "orvel_core/base64url.hpp"

namespace source_gmail::parts {

namespace {

using orvel_source::SourceError;

constexpr std::uint64_t kDataMostAnswer = 25165824;

bool address_ok(std::string_view address) {
  if (address.size() < kPartPrefix.size() || address.substr(0, kPartPrefix.size()) != kPartPrefix)
    return false;
  std::string_view rest = address.substr(kPartPrefix.size());
  if (rest.empty() || rest.size() > 128) return false;
  return std::all_of(rest.begin(), rest.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

std::string structure_mask() {
  std::string mask = "partId,body(size,attachmentId)";
  for (unsigned i = 0; i < kStructureLevels; ++i) mask = "partId,body(size,attachmentId),parts(" + mask + ")";
  return "id,threadId,payload(" + mask + ")";
}

}  // namespace

Query full_format(std::string fields) {
  Query q;
  q.emplace_back("format", "full");
  q.emplace_back("fields", std::move(fields));
  return q;
}

Query fields_only(std::string fields) {
  Query q;
  q.emplace_back("fields", std::move(fields));
  return q;
}

SourceError provider_failure(orvel_source::Kept reason) {
  return SourceError::Provider{orvel_source::client_failure(orvel_source::FailureKind::InvalidResponse, reason)};
}

Result<std::string_view> attachment_key(std::string_view id) {
  bool ok = !id.empty() && id.size() <= 4096 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '=' || c == '_';
  });
  if (!ok) return orvel_core::Err(SourceError(SourceError::Protocol{}));
  return id;
}

std::string data_mask(unsigned deepest, const Levels& levels) {
  std::string acc;
  for (unsigned d = deepest + 1; d-- > 0;) {
    std::string piece = levels.count(d) ? "partId,body(data,attachmentId)" : "partId";
    acc = acc.empty() ? std::move(piece) : piece + ",parts(" + acc + ")";
  }
  return "id,threadId,payload(" + acc + ")";
}

std::uint64_t data_limit(std::uint64_t budget) {
  if (budget >= (kDataMostAnswer - 32768) / 2) return kDataMostAnswer;
  return std::min<std::uint64_t>(2 * budget + 32768, kDataMostAnswer);
}

// Both saturate rather than wrap for limits near 2^64.
std::uint64_t encoded_most(std::uint64_t cap) {
  std::uint64_t quads = cap / 3 + (cap % 3 != 0 ? 1 : 0);
  if (quads > UINT64_MAX / 4) return UINT64_MAX;
  return 4 * quads;
}

std::uint64_t attachment_limit(std::uint64_t cap) {
  std::uint64_t n = encoded_most(cap);
  return n > UINT64_MAX - 16384 ? UINT64_MAX : n + 16384;
}

BodyMap bodies(const Node& root) {
  BodyMap out;
  std::vector<const Node*> stack = {&root};
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    if (n->body.data || n->body.attachment_id) out.insert_or_assign(n->part_id, n->body);
    for (const Node& child : n->parts) stack.push_back(&child);
  }
  return out;
}

std::optional<Bytes> base64url(std::string_view unpadded, std::string_view padded) {
  if (auto b = orvel_core::from_base64url(unpadded, false)) return b;
  return orvel_core::from_base64url(padded, true);
}

boost::asio::awaitable<Result<BodyMap>> depth_data(Fetch& fetch, std::string_view path,
                                                   std::string_view id, unsigned deepest,
                                                   std::uint64_t budget, const Levels& levels) {
  auto answer = co_await fetch.message(std::string(path), full_format(data_mask(deepest, levels)),
                                       data_limit(budget), kMessageReadUnits);
  if (!answer) co_return orvel_core::Err(std::move(answer.error()));
  if (answer->id != id) co_return orvel_core::Err(SourceError(SourceError::Protocol{}));
  if (!answer->payload) co_return orvel_core::Err(provider_failure(orvel_source::reasons::kMissingPayload));
  co_return bodies(*answer->payload);
}

boost::asio::awaitable<Result<Bytes>> part_bytes(Fetch& fetch, std::string_view id,
                                                 std::string_view address, std::uint64_t limit) {
  if (!address_ok(address)) co_return orvel_core::Err(SourceError(SourceError::Gone{}));
  if (!valid(id)) co_return orvel_core::Err(SourceError(SourceError::Protocol{}));
  std::string path = "messages/" + std::string(id);
  auto structure = co_await fetch.message(path, full_format(structure_mask()),
                                          kStructureAnswer, kMessageReadUnits);
  if (!structure) co_return orvel_core::Err(std::move(structure.error()));
  if (structure->id != id) co_return orvel_core::Err(SourceError(SourceError::Protocol{}));
  if (!structure->payload) co_return orvel_core::Err(provider_failure(orvel_source::reasons::kMissingPayload));

  std::string_view part_id = address.substr(kPartPrefix.size());
  const Node* found = nullptr;
  unsigned level = 0;
  std::vector<std::pair<const Node*, unsigned>> stack;
  stack.emplace_back(&*structure->payload, 0);
  while (!stack.empty() && found == nullptr) {
    auto [n, depth] = stack.back();
    stack.pop_back();
    if (depth > kMostPartLevel) co_return orvel_core::Err(SourceError(SourceError::Limit{}));
    if (n->part_id == part_id) {
      found = n;
      level = depth;
      break;
    }
    for (const Node& child : n->parts) stack.emplace_back(&child, depth + 1);
  }
  if (found == nullptr) co_return orvel_core::Err(SourceError(SourceError::Gone{}));
  if (found->body.size > limit) co_return orvel_core::Err(SourceError(SourceError::Limit{}));

  std::optional<std::string> attachment = found->body.attachment_id;
  std::string data;
  if (!attachment) {
    Levels only;
    only.insert(level);
    auto map = co_await depth_data(fetch, path, id, level, limit, only);
    if (!map) co_return orvel_core::Err(std::move(map.error()));
    auto it = map->find(part_id);
    if (it != map->end() && it->second.data)
      data = std::move(*it->second.data);
    else if (it != map->end() && it->second.attachment_id)
      attachment = std::move(it->second.attachment_id);
  }
  if (attachment) {
    auto key = attachment_key(*attachment);
    if (!key) co_return orvel_core::Err(std::move(key.error()));
    auto body = co_await fetch.attachment(path + "/attachments/" + std::string(*key), fields_only("data,size"),
                                          attachment_limit(limit), kAttachmentReadUnits);
    if (!body) co_return orvel_core::Err(std::move(body.error()));
    data = body->data.value_or(std::string());
  }
  std::string_view unpadded = data;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.remove_suffix(1);
  auto bytes = base64url(unpadded, data);
  if (!bytes) co_return orvel_core::Err(provider_failure("partData"));
  if (bytes->size() > limit) co_return orvel_core::Err(SourceError(SourceError::Limit{}));
  co_return std::move(*bytes);
}

}  // namespace source_gmail::parts
