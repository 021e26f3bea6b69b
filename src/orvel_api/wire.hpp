#pragma once

// The WebSocket frames between clients and the service. The service writes
// server frames: the greeting, the engine's state, the reply to each request
// and broadcasts of changes and progress, each as one compact JSON text with
// `type` first. A broadcast is written once and its text shared, read-only, by
// every client that receives it.
//
// A reply may carry an answer, and an answer's write can fail (a path that is
// not UTF-8), so frames have no generic JSON hooks: they are written only by
// the functions below, which hold the write check and refuse a failed write.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "orvel_api/accounts_signin.hpp"
#include "orvel_api/answer/answer.hpp"
#include "orvel_api/answer/notice.hpp"
#include "orvel_api/command/command.hpp"
#include "orvel_api/fault.hpp"
#include "orvel_api/mail_change.hpp"
#include "orvel_api/mesh.hpp"
#include "orvel_api/profile.hpp"
#include "orvel_api/reader_progress.hpp"
#include "orvel_core/json/describe.hpp"
#include "orvel_core/json/error.hpp"
#include "orvel_core/result.hpp"

namespace orvel_api::wire {

inline constexpr uint32_t kProtocol = 1;
// The version a greeting names when the service gave none.
inline constexpr std::string_view kDefaultVersion = "0.1.0";

// The outcome of one request in a reply: {"ok": answer} or {"err": fault}.
struct Outcome {
  struct Ok {
    static constexpr std::string_view tag = "ok";
    answer::Answer value;
    bool operator==(const Ok&) const = default;
  };
  struct Err {
    static constexpr std::string_view tag = "err";
    fault::Fault value;
    bool operator==(const Err&) const = default;
  };
  using Variant = std::variant<Ok, Err>;
  Variant v;

  Outcome() = default;
  template <class A>
  requires std::is_constructible_v<Variant, A&&> Outcome(A&& a) : v(std::forward<A>(a)) {}
  // The engine's result of a request.
  Outcome(orvel_core::Result<answer::Answer, fault::Fault> r);
  bool operator==(const Outcome&) const = default;
};

// A frame from the service to a client, tagged by `type`.
struct ServerMessage {
  // First of all, to each new client.
  struct Hello {
    static constexpr std::string_view tag = "hello";
    uint32_t protocol;
    std::string version;
    bool local;  // the client was taken for the local host
    uint64_t account_count;
    std::optional<std::string> server;  // this computer's id in the mesh, once it has started
    std::optional<uint64_t> mesh_revision;  // of the last mesh view published
    bool operator==(const Hello&) const = default;
  };
  struct Ready {
    static constexpr std::string_view tag = "ready";
    bool operator==(const Ready&) const = default;
  };
  struct StartupFailed {
    static constexpr std::string_view tag = "startup_failed";
    fault::Fault fault;
    bool operator==(const StartupFailed&) const = default;
  };
  struct Reply {
    static constexpr std::string_view tag = "reply";
    uint64_t id;  // the client's number for the request
    Outcome result;
    bool operator==(const Reply&) const = default;
  };
  struct Notice {
    static constexpr std::string_view tag = "notice";
    answer::Notice notice;
    bool operator==(const Notice&) const = default;
  };
  // Frames or notices were lost before they could be sent; the client must
  // read its views again.
  struct RefreshRequired {
    static constexpr std::string_view tag = "refresh_required";
    uint64_t missed;
    bool operator==(const RefreshRequired&) const = default;
  };
  struct Authorization {
    static constexpr std::string_view tag = "authorization";
    accounts::Authorization authorization;
    bool operator==(const Authorization&) const = default;
  };
  struct Outgoing {
    static constexpr std::string_view tag = "outgoing";
    mail::OutgoingChange change;
    bool operator==(const Outgoing&) const = default;
  };
  struct Check {
    static constexpr std::string_view tag = "check";
    reader::CheckProgress progress;
    bool operator==(const Check&) const = default;
  };
  struct Transfer {
    static constexpr std::string_view tag = "transfer";
    reader::TransferProgress progress;
    bool operator==(const Transfer&) const = default;
  };
  struct SignIn {
    static constexpr std::string_view tag = "sign_in";
    accounts::SignInProgress progress;
    bool operator==(const SignIn&) const = default;
  };
  struct Draft {
    static constexpr std::string_view tag = "draft";
    reader::DraftChange change;
    bool operator==(const Draft&) const = default;
  };
  struct Repair {
    static constexpr std::string_view tag = "repair";
    profile::RepairProgress progress;
    bool operator==(const Repair&) const = default;
  };
  struct Mesh {
    static constexpr std::string_view tag = "mesh";
    ::orvel_api::mesh::MeshView mesh;
    bool operator==(const Mesh&) const = default;
  };
  // The last frame about the engine.
  struct Stopped {
    static constexpr std::string_view tag = "stopped";
    bool operator==(const Stopped&) const = default;
  };

  using Variant = std::variant<Hello, Ready, StartupFailed, Reply, Notice, RefreshRequired, Authorization,
                               Outgoing, Check, Transfer, SignIn, Draft, Repair, Mesh, Stopped>;
  Variant v;
  static constexpr orvel_core::json::SumOpts json_sum{orvel_core::json::Tagging::Internal};

  ServerMessage() = default;
  template <class A>
  requires std::is_constructible_v<Variant, A&&> ServerMessage(A&& a) : v(std::forward<A>(a)) {}
  bool operator==(const ServerMessage&) const = default;
};

// The greeting as the hub fills it: protocol 1, and "0.1.0" when the service
// gave no version.
ServerMessage::Hello hello(std::optional<std::string_view> version, bool local, uint64_t account_count,
                           std::optional<std::string> server, std::optional<uint64_t> mesh_revision);

using answer::WriteFailure;

// The frame as one compact JSON text. Fails only when a record it carries
// cannot be written; the frame is then not sent.
orvel_core::Result<std::string, WriteFailure> to_text(const ServerMessage& m);

// A frame text written once and handed to every receiving client.
using SharedText = std::shared_ptr<const std::string>;
orvel_core::Result<SharedText, WriteFailure> shared_text(const ServerMessage& m);

// One request from a client: run `command` and answer under `id`. `at` names
// the server the client meant and `key` is the request key; both are checked
// by the hub (misaddressed) before the command runs. Only ever read.
struct ClientMessage {
  uint64_t id = 0;
  std::optional<std::string> at;
  std::optional<std::string> key;
  command::Command command;
  bool operator==(const ClientMessage&) const = default;
};
ORVEL_RECORD(ClientMessage, id, at, key, command)

// One WebSocket text message holding a client frame, white space around it
// allowed; the frame's object members, or its four values as an array. A
// string or key that is not UTF-8 is refused like any other unreadable frame.
orvel_core::Result<ClientMessage, orvel_core::json::Error> client_message(std::string_view text);

// The id of a text message that is no valid client frame, so that it can be
// answered anyway: an object with the member `id` (its other members are
// skipped, whatever they hold, bytes that are not UTF-8 included), or an array
// with the id as its one element.
struct FrameId {
  uint64_t id = 0;
  bool operator==(const FrameId&) const = default;
};
ORVEL_RECORD(FrameId, id)

// One document holding a FrameId, white space around it allowed.
orvel_core::Result<FrameId, orvel_core::json::Error> frame_id(std::string_view text);

// The reply frame the socket handler writes itself, outside the hub: for the
// request `id`, the result {"err": fault} (Full or Invalid).
std::string refusal(uint64_t id, const fault::Fault& f);

// The answer to a text message that did not read as a client frame: a reply
// with Invalid for the id it carries, or none when not even its id reads (the
// connection then ends).
std::optional<std::string> unreadable_reply(std::string_view text);

}  // namespace orvel_api::wire
