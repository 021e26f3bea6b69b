#pragma once

// The draft record: a message being written, with its recipients, subject,
// body, quote and attachments, and where its copy on the mail server stands.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/describe.hpp>

#include "orvel_core/json/describe.hpp"
#include "orvel_core/json/source.hpp"

namespace orvel_mail {

// Where a draft's copy on the mail server stands.
struct DraftServer {
#define ORVEL_DRAFT_UNIT(Name)                     \
  struct Name {                                    \
    static constexpr std::string_view tag = #Name; \
    bool operator==(const Name&) const = default;  \
  };
  ORVEL_DRAFT_UNIT(Local)    // no server copy is in hand
  ORVEL_DRAFT_UNIT(Pending)  // a save is due but not started
  ORVEL_DRAFT_UNIT(Saving)
  struct Saved {
    static constexpr std::string_view tag = "Saved";
    int64_t revision;
    int64_t at_ms;  // 0 when not recorded
    bool operator==(const Saved&) const = default;
  };
  // The last save failed for a passing reason and is retried.
  struct Waiting {
    static constexpr std::string_view tag = "Waiting";
    std::string reason;  // "offline", "signIn", "rateLimited", "unavailable"
    std::optional<int64_t> next_try_ms;
    bool operator==(const Waiting&) const = default;
  };
  struct Off {
    static constexpr std::string_view tag = "Off";
    std::string why;  // "readOnly", "tooLarge", "server"
    bool operator==(const Off&) const = default;
  };
  // Changed on the server after the last save.
  struct Conflict {
    static constexpr std::string_view tag = "Conflict";
    int64_t remote_at_ms;
    bool operator==(const Conflict&) const = default;
  };
  ORVEL_DRAFT_UNIT(DeletedElsewhere)
  ORVEL_DRAFT_UNIT(SentElsewhere)

  using Variant = std::variant<Local, Pending, Saving, Saved, Waiting, Off, Conflict,
                               DeletedElsewhere, SentElsewhere>;
  Variant v;

  DraftServer() = default;
  template <class A>
  requires std::is_constructible_v<Variant, A&&> DraftServer(A&& a) : v(std::forward<A>(a)) {}
  bool operator==(const DraftServer&) const = default;
};
ORVEL_RECORD(DraftServer::Saved, revision, at_ms)
ORVEL_RECORD(DraftServer::Waiting, reason, next_try_ms)
ORVEL_RECORD(DraftServer::Off, why)
ORVEL_RECORD(DraftServer::Conflict, remote_at_ms)
ORVEL_SUM(DraftServer)

// The special purpose of a draft.
struct DraftAction {
  ORVEL_DRAFT_UNIT(DeliveryDiagnostic)
  using Variant = std::variant<DeliveryDiagnostic>;
  Variant v;

  DraftAction() = default;
  template <class A>
  requires std::is_constructible_v<Variant, A&&> DraftAction(A&& a) : v(std::forward<A>(a)) {}
  bool operator==(const DraftAction&) const = default;
};
ORVEL_SUM(DraftAction)

// Where the bytes of an attachment stand.
struct AttachState {
  ORVEL_DRAFT_UNIT(Ready)  // in the outgoing blob folder
#undef ORVEL_DRAFT_UNIT
  // Being copied from the stored message part named by the attachment's source.
  struct Fetching {
    static constexpr std::string_view tag = "Fetching";
    uint64_t received;
    std::optional<uint64_t> total;
    bool operator==(const Fetching&) const = default;
  };
  struct Failed {
    static constexpr std::string_view tag = "Failed";
    std::string reason;  // for people
    bool operator==(const Failed&) const = default;
  };
  using Variant = std::variant<Ready, Fetching, Failed>;
  Variant v;

  AttachState() = default;
  template <class A>
  requires std::is_constructible_v<Variant, A&&> AttachState(A&& a) : v(std::forward<A>(a)) {}
  bool operator==(const AttachState&) const = default;
};
ORVEL_RECORD(AttachState::Fetching, received, total)
ORVEL_RECORD(AttachState::Failed, reason)
ORVEL_SUM(AttachState)

// From buffered or parsed content "Ready" also takes an empty object.
template <class Src>
bool json_read(Src& s, AttachState& out);

struct DraftAttachment {
  std::string id;    // a UUID, unique within the draft
  std::string name;  // safe as a file name
  std::string mime;
  uint64_t size = 0;
  std::string blob;    // file in the outgoing blob folder; empty unless stored
  std::string sha256;  // lower-case hex; empty unless stored
  int64_t taken_ms = 0;
  AttachState state;
  std::optional<std::pair<std::string, std::string>> source;  // (entry, part) copied from
  static constexpr orvel_core::json::FieldOpts json_fields[] = {
      {"sha256", {}, orvel_core::json::Presence::Defaulted},
      {"source", {}, orvel_core::json::Presence::Defaulted}};
  bool operator==(const DraftAttachment&) const = default;
};
ORVEL_RECORD(DraftAttachment, id, name, mime, size, blob, sha256, taken_ms, state, source)

enum class Mode : uint8_t { New, Reply, ReplyAll, Forward };
BOOST_DESCRIBE_ENUM(Mode, New, Reply, ReplyAll, Forward)

// The recipient lists, the subject and the body.
struct Fields {
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::vector<std::string> bcc;
  std::string subject;
  std::string body;
  bool operator==(const Fields&) const = default;
};
ORVEL_RECORD(Fields, to, cc, bcc, subject, body)

// A draft. `server` and `other_version` are never stored: the stored form has
// the other twelve members, and a draft read from it is `Local` without an
// other version.
struct Draft {
  std::optional<DraftAction> action;
  DraftServer server;
  std::optional<std::string> other_version;  // the server's version while in conflict
  std::string quote;  // the quoted part at the end of the body; empty when none
  std::optional<std::string> from;
  std::string id;  // a version 4 UUID
  std::string account;
  int64_t revision = 0;
  Mode mode = Mode::New;
  Fields fields;
  std::optional<std::string> thread;
  std::optional<std::string> parent_id;  // Message-ID answered or forwarded
  std::vector<std::string> refs;
  std::vector<DraftAttachment> attachments;

  // Takes the quote of an older draft that kept it only at the end of its
  // body: an attribution line ending in " wrote:" after the last blank line,
  // then quoted lines. Clears the quote when the body ends otherwise; the
  // body itself is never changed.
  void import_legacy_quote();

  static constexpr orvel_core::json::FieldOpts json_fields[] = {
      {"action", {}, orvel_core::json::Presence::Auto, orvel_core::json::Omit::WhenNone},
      {"quote", {}, orvel_core::json::Presence::Defaulted},
      {"attachments", {}, orvel_core::json::Presence::Defaulted}};
  bool operator==(const Draft&) const = default;
};
// The stored form only.
ORVEL_RECORD_UNCHECKED(Draft, action, quote, from, id, account, revision, mode, fields, thread, parent_id, refs,
             attachments)

// Every read leaves `server` Local and `other_version` none.
template <class Src>
bool json_read(Src& s, Draft& out);
// All fourteen fields.
void json_debug(std::string& out, const Draft& d);

}  // namespace orvel_mail

#include "orvel_core/json/json.hpp"

namespace orvel_mail {

template <class Src>
bool json_read(Src& s, AttachState& out) {
  if constexpr (!Src::is_text) {
    const orvel_core::json::Value& v = s.current();
    if (v.is_object() && v.as_object().size() == 1 && v.as_object()[0].key == AttachState::Ready::tag) {
      const auto& inner = v.as_object()[0].value;
      if (inner.is_object() && inner.as_object().empty()) {
        out = AttachState::Ready{};
        return true;
      }
    }
  }
  return orvel_core::json::detail::read_external(s, out);
}

template <class Src>
bool json_read(Src& s, Draft& out) {
  out.server = DraftServer{};
  out.other_version.reset();
  return orvel_core::json::detail::read_record(s, out, "struct", "Draft", true);
}

}  // namespace orvel_mail
