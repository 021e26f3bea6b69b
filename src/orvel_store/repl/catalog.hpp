#pragma once

// The replicated form of an account apart from its mail: the account's own
// columns, its collections, retired labels and label colours, send-as
// identities, write policy, the provider's counts and the lead's sync
// checkpoints. Writing is deterministic (fixed key order, lists as given, one
// form per number): a follower compares the text it stored with the text of a
// received catalog to skip one that has not changed.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvel_core/json/record.hpp"

namespace orvel_store::repl {

// The SHA-256 digest that names an IMAP mailbox (host, port and user), as a
// JSON array of 32 numbers from 0 to 255.
struct MailboxDigest {
  std::array<uint8_t, 32> bytes{};
  bool operator==(const MailboxDigest&) const = default;
};

template <class Src>
bool json_read(Src& s, MailboxDigest& out) {
  using orvel_core::json::Peek;
  constexpr std::string_view expected = "an array of length 32";
  const Peek pk = s.peek();
  if (pk != Peek::Array) {
    if (pk == Peek::Eof) return s.eof_value();
    return s.invalid_type(expected);
  }
  if (!s.begin_array()) return false;
  bool first = true;
  for (std::size_t i = 0; i < out.bytes.size(); ++i) {
    const int r = s.next_element(first);
    if (r < 0) return false;
    if (r == 0) return s.end_fixed_array() && s.invalid_length(i, expected);
    if (!orvel_core::json::read(s, out.bytes[i])) return false;
  }
  return s.end_fixed_array();
}
template <class W>
void json_write(W& w, const MailboxDigest& d) {
  w.begin_array();
  for (const uint8_t b : d.bytes) w.u64(b);
  w.end_array();
}
inline void json_debug(std::string& out, const MailboxDigest& d) {
  out += '[';
  for (std::size_t i = 0; i < d.bytes.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(d.bytes[i]);
  }
  out += ']';
}

// One `collections` row: a mailbox or label of the account.
struct Collection {
  std::string id;
  std::string name;
  std::string role;  // any word is taken
  bool operator==(const Collection&) const = default;
};
ORVEL_RECORD(Collection, id, name, role)

// One `label_color` row.
struct LabelColor {
  std::string id;
  std::string bg;
  std::string fg;
  bool operator==(const LabelColor&) const = default;
};
ORVEL_RECORD(LabelColor, id, bg, fg)

// One `send_as` row with its signature. An empty signature is not none.
struct SendAs {
  std::string address;
  std::string name;
  bool preferred = false;
  bool verified = false;
  std::optional<std::string> signature_html;
  bool operator==(const SendAs&) const = default;
};
ORVEL_RECORD(SendAs, address, name, preferred, verified, signature_html)

// One `write_folder` row: a folder that takes writes.
struct WriteFolder {
  std::string id;
  bool flags = false;  // read and unread can be set there
  bool star = false;
  bool operator==(const WriteFolder&) const = default;
};
ORVEL_RECORD(WriteFolder, id, flags, star)

// Whether and where the account's mail may be changed at its provider.
struct WritePolicy {
  bool enabled = false;  // an enabled write grant or a stored policy
  std::optional<std::string> archive;
  std::optional<std::string> trash;
  std::vector<WriteFolder> folders;  // by folder id
  bool operator==(const WritePolicy&) const = default;
};
ORVEL_RECORD(WritePolicy, enabled, archive, trash, folders)

// One `provider_count` row: what the provider reports for one mailbox.
struct ProviderCount {
  std::string collection;
  uint64_t total = 0;
  uint64_t unread = 0;
  bool conversations = false;  // the counts are of conversations, not messages
  int64_t at_ms = 0;
  bool operator==(const ProviderCount&) const = default;
};
ORVEL_RECORD(ProviderCount, collection, total, unread, conversations, at_ms)

// One `checkpoints` row: the sync position of one stream at the provider.
struct Checkpoint {
  std::string stream;
  std::optional<std::string> checkpoint;
  std::optional<std::string> continuation;
  bool operator==(const Checkpoint&) const = default;
};
ORVEL_RECORD(Checkpoint, stream, checkpoint, continuation)

struct Catalog {
  std::string kind;  // "google", "imap" or "synthetic"
  std::string name;
  std::string identity_name;
  std::optional<std::string> endpoint;
  double hue = 0;
  std::string filing;  // "labels" or "folders"
  bool archivable = false;
  std::optional<std::string> server_caps;     // IMAP accounts only
  std::optional<MailboxDigest> imap_mailbox;  // IMAP accounts only; the key is left out without it
  std::vector<Collection> collections;        // by id
  std::vector<std::string> retired;           // ascending
  std::vector<LabelColor> label_colors;       // by id
  std::vector<SendAs> send_as;                // by address
  WritePolicy write;
  std::optional<uint64_t> estimate;  // the estimated number of messages
  std::vector<ProviderCount> counts;       // by mailbox
  std::vector<Checkpoint> checkpoints;     // by stream

  static constexpr orvel_core::json::FieldOpts json_fields[] = {
      {"imap_mailbox", {}, orvel_core::json::Presence::Auto, orvel_core::json::Omit::WhenNone},
  };
  bool operator==(const Catalog&) const = default;
};
ORVEL_RECORD(Catalog, kind, name, identity_name, endpoint, hue, filing, archivable, server_caps, imap_mailbox,
             collections, retired, label_colors, send_as, write, estimate, counts, checkpoints)

}  // namespace orvel_store::repl
