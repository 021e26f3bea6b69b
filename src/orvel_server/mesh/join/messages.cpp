#include "orvel_server/mesh/join/messages.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "orvel_api/mesh_reach.hpp"
#include "orvel_core/base64url.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_server/pairing.hpp"
#include "orvel_text/control.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_server::mesh::join {

namespace json = orvel_core::json;

template <class T>
Reading<T> read_body(std::string_view body) {
  return json::from_bytes<T>(body);
}

template <class T>
void write_body(std::string& out, const T& record) {
  json::append_text(out, record);
}

// The readers and writers are built here once; each record only in the
// directions it travels.
template Reading<PreviewAsked> read_body<PreviewAsked>(std::string_view);
template Reading<PreviewSaid> read_body<PreviewSaid>(std::string_view);
template Reading<JoinAsked> read_body<JoinAsked>(std::string_view);
template Reading<Offered> read_body<Offered>(std::string_view);
template Reading<PairAsked> read_body<PairAsked>(std::string_view);
template Reading<PairSaid> read_body<PairSaid>(std::string_view);
template Reading<PairOpened> read_body<PairOpened>(std::string_view);
template Reading<PairEnd> read_body<PairEnd>(std::string_view);
template Reading<Why> read_body<Why>(std::string_view);
template void write_body<PreviewAsked>(std::string&, const PreviewAsked&);
template void write_body<PreviewSaid>(std::string&, const PreviewSaid&);
template void write_body<JoinAsked>(std::string&, const JoinAsked&);
template void write_body<PairAsked>(std::string&, const PairAsked&);
template void write_body<PairSaid>(std::string&, const PairSaid&);
template void write_body<PairOpened>(std::string&, const PairOpened&);
template void write_body<PairEnd>(std::string&, const PairEnd&);

namespace {

constexpr std::size_t kMostAccounts = 64;
constexpr std::size_t kLongestId = 64;
constexpr std::size_t kLongestKind = 16;
constexpr std::size_t kLongestText = 512;

bool id_ok(std::string_view id) {
  if (id.empty() || id.size() > kLongestId) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == ':' ||
           c == '_';
  });
}

// At most 512 bytes and no control character, C1 controls included.
bool text_ok(std::string_view text) {
  if (text.size() > kLongestText) return false;
  for (std::size_t i = 0; i < text.size();) {
    const auto d = orvel_text::decode(text, i);
    if (orvel_text::is_control(d.c)) return false;
    i += d.len;
  }
  return true;
}

}  // namespace

std::optional<std::vector<Account>> taken_accounts(PreviewSaid said) {
  if (said.accounts.size() > kMostAccounts) return std::nullopt;
  for (Account& a : said.accounts) {
    if (!id_ok(a.id) || a.kind.size() > kLongestKind || !text_ok(a.address) || !text_ok(a.mailbox))
      return std::nullopt;
    if (a.name) a.name = orvel_api::mesh::clean(*a.name);
  }
  return std::move(said.accounts);
}

std::optional<std::array<std::uint8_t, 32>> read_nonce(std::string_view text) {
  if (text.size() != 43) return std::nullopt;
  auto bytes = orvel_core::from_base64url(text, false);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  std::transform(bytes->begin(), bytes->end(), out.begin(), [](std::byte b) { return std::to_integer<std::uint8_t>(b); });
  return out;
}

bool pairing_id_ok(std::string_view text) { return pairing::well_formed(text); }

}  // namespace orvel_server::mesh::join
