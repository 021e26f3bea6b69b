#include "orvel_mesh/invite.hpp"

#include <algorithm>
#include <span>

#include "orvel_core/json/json.hpp"
#include "orvel_mesh/identity.hpp"
#include "orvel_mesh/mesh.hpp"
#include "orvel_text/space.hpp"

namespace orvel_mesh::invite {

namespace {

constexpr std::string_view kPrefix = "orvel://join/";
constexpr std::size_t kMaxLink = 16384;

bool code_char_ok(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

bool invitation_ok(const Invite& invite) {
  const std::string_view mesh = invite.mesh;
  if (!mesh.starts_with("m_") || !is_hex16(mesh.substr(2))) return false;
  if (!list::server_ok(invite.server)) return false;
  if (invite.addresses.size() > 16 ||
      !std::all_of(invite.addresses.begin(), invite.addresses.end(),
                   [](const std::string& a) { return list::address_ok(a); }))
    return false;
  if (invite.code.empty() || invite.code.size() > 64 ||
      !std::all_of(invite.code.begin(), invite.code.end(), code_char_ok))
    return false;
  if (invite.expires_s == 0) return false;
  const list::Server& server = invite.server;
  // The founder vouched for itself: only the mesh that carries its id is
  // its own.
  if (server.added_by == server.id && mesh.substr(2) != std::string_view(server.id).substr(2)) return false;
  return true;
}

std::string Invite::encode(const Invite& invite) {
  if (!invitation_ok(invite)) return {};
  const Wire wire{.v = 1,
                  .mesh = invite.mesh,
                  .server = invite.server,
                  .addresses = invite.addresses,
                  .code = invite.code,
                  .expires_s = invite.expires_s};
  std::string link(kPrefix);
  link += identity::base64url(orvel_core::json::to_text(wire));
  if (link.size() > kMaxLink) return {};
  return link;
}

std::optional<Invite> Invite::decode(std::string_view text) {
  if (text.size() > kMaxLink) return std::nullopt;
  text = orvel_text::trim_white_space(text);
  if (!text.starts_with(kPrefix)) return std::nullopt;
  const auto bytes = identity::from_base64url(text.substr(kPrefix.size()));
  if (!bytes) return std::nullopt;
  auto wire = orvel_core::json::from_bytes<Wire>(std::as_bytes(std::span(*bytes)));
  if (!wire || wire->v != 1) return std::nullopt;
  Invite invite{.mesh = std::move(wire->mesh),
                .server = std::move(wire->server),
                .addresses = std::move(wire->addresses),
                .code = std::move(wire->code),
                .expires_s = wire->expires_s};
  if (!invitation_ok(invite)) return std::nullopt;
  return invite;
}

}  // namespace orvel_mesh::invite
