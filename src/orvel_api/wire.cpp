#include "orvel_api/wire.hpp"

#include "orvel_api/path.hpp"
#include "orvel_core/json/json.hpp"

namespace orvel_api::wire {

// Described here only, so that no other file writes a frame past the write
// check (see the header).
ORVEL_SUM(Outcome)
ORVEL_RECORD(ServerMessage::Hello, protocol, version, local, account_count, server, mesh_revision)
ORVEL_RECORD(ServerMessage::StartupFailed, fault)
ORVEL_RECORD(ServerMessage::Reply, id, result)
ORVEL_RECORD(ServerMessage::Notice, notice)
ORVEL_RECORD(ServerMessage::RefreshRequired, missed)
ORVEL_RECORD(ServerMessage::Authorization, authorization)
ORVEL_RECORD(ServerMessage::Outgoing, change)
ORVEL_RECORD(ServerMessage::Check, progress)
ORVEL_RECORD(ServerMessage::Transfer, progress)
ORVEL_RECORD(ServerMessage::SignIn, progress)
ORVEL_RECORD(ServerMessage::Draft, change)
ORVEL_RECORD(ServerMessage::Repair, progress)
ORVEL_RECORD(ServerMessage::Mesh, mesh)
ORVEL_SUM(ServerMessage)

namespace cj = orvel_core::json;

Outcome::Outcome(orvel_core::Result<answer::Answer, fault::Fault> r)
    : v(r ? Variant(Ok{std::move(*r)}) : Variant(Err{std::move(r).error()})) {}

ServerMessage::Hello hello(std::optional<std::string_view> version, bool local, uint64_t account_count,
                           std::optional<std::string> server, std::optional<uint64_t> mesh_revision) {
  return {kProtocol, std::string(version.value_or(kDefaultVersion)), local, account_count, std::move(server),
          mesh_revision};
}

orvel_core::Result<std::string, WriteFailure> to_text(const ServerMessage& m) {
  std::string out;
  out.reserve(128);
  path::WriteCheck check;
  cj::TextWriter w(out);
  cj::write(w, m);
  if (check.failed()) return orvel_core::Err(WriteFailure{path::kNotUtf8});
  return out;
}

orvel_core::Result<SharedText, WriteFailure> shared_text(const ServerMessage& m) {
  auto text = to_text(m);
  if (!text) return orvel_core::Err(text.error());
  return SharedText(std::make_shared<const std::string>(std::move(*text)));
}

orvel_core::Result<ClientMessage, cj::Error> client_message(std::string_view text) {
  // The client's text is taken for nothing: strings that are not UTF-8 are refused.
  return cj::from_bytes<ClientMessage>(text);
}

orvel_core::Result<FrameId, cj::Error> frame_id(std::string_view text) { return cj::from_text<FrameId>(text); }

std::string refusal(uint64_t id, const fault::Fault& f) {
  // A fault always writes.
  return std::move(to_text(ServerMessage::Reply{id, Outcome::Err{f}})).value();
}

std::optional<std::string> unreadable_reply(std::string_view text) {
  auto id = frame_id(text);
  if (!id) return std::nullopt;
  return refusal(id->id, fault::Fault::Invalid{});
}

}  // namespace orvel_api::wire
