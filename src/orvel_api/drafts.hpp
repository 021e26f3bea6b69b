#pragma once

// The draft envelope: how a draft travels to and from clients. One object: the
// draft's server state and other version first, then the draft's own stored
// members at the same level.

#include <optional>
#include <string>
#include <utility>

#include "orvel_api/flatten.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_mail/draft.hpp"

namespace orvel_api::drafts {

// The envelope as written: refers to the draft, owns nothing.
struct Sent {
  const orvel_mail::DraftServer& server;
  const std::optional<std::string>& other_version;
  const orvel_mail::Draft& draft;

  explicit Sent(const orvel_mail::Draft& d) : server(d.server), other_version(d.other_version), draft(d) {}
};

template <class W>
void json_write(W& w, const Sent& e) {
  w.begin_object();
  w.key("server");
  orvel_core::json::write(w, e.server);
  w.key("other_version");
  orvel_core::json::write(w, e.other_version);
  orvel_core::json::detail::write_members(w, e.draft);
  w.end_object();
}

// The envelope as read: its own two members; every other member goes to the
// draft's reader. Object form only.
struct Read {
  orvel_mail::DraftServer server;  // Local when absent
  std::optional<std::string> other_version;
  orvel_mail::Draft draft;  // not described: read from the remaining members
  static constexpr orvel_core::json::FieldOpts json_fields[] = {
      {"server", {}, orvel_core::json::Presence::Defaulted}};
};
ORVEL_RECORD_UNCHECKED(Read, server, other_version)

template <class Src>
bool json_read(Src& s, Read& out) {
  return flat::read(s, out, out.draft, "Read", "Draft");
}

template <class W>
void serialize(W& w, const orvel_mail::Draft& d) {
  json_write(w, Sent(d));
}

// The draft with the envelope's server state and other version in place.
template <class Src>
bool deserialize(Src& s, orvel_mail::Draft& out) {
  Read r;
  if (!json_read(s, r)) return false;
  out = std::move(r.draft);
  out.server = std::move(r.server);
  out.other_version = std::move(r.other_version);
  return true;
}

// A draft as answers carry it: in the envelope form in JSON, as the draft
// itself in debug text.
struct Enveloped {
  orvel_mail::Draft draft;
  bool operator==(const Enveloped&) const = default;
};

template <class Src>
bool json_read(Src& s, Enveloped& e) {
  return deserialize(s, e.draft);
}
template <class W>
void json_write(W& w, const Enveloped& e) {
  serialize(w, e.draft);
}
inline void json_debug(std::string& out, const Enveloped& e) { orvel_core::json::debug(out, e.draft); }

}  // namespace orvel_api::drafts
