#pragma once

// Test helpers: a canonical dump of generated threads and its FNV-1a digest,
// so that tests can pin generated output byte for byte.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvel_core/model.hpp"

namespace orvel_core::data::testing {

inline void dump_field(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append("=").append(std::to_string(value.size())).append(":");
  out.append(value).append("\n");
}

inline void dump_field(std::string& out, std::string_view name, int64_t value) {
  dump_field(out, name, std::to_string(value));
}

inline void dump_address(std::string& out, std::string_view name, const model::Address& a) {
  dump_field(out, name, a.name + " <" + a.email + ">");
}

inline std::string dump(const model::Thread& t) {
  std::string out;
  dump_field(out, "thread", t.id.value);
  dump_field(out, "account", t.account);
  dump_field(out, "subject", t.subject);
  for (const auto& m : t.mailboxes) dump_field(out, "mailbox", m.value);
  dump_field(out, "date", t.date);
  dump_field(out, "flags",
             std::string{t.team ? 'T' : '-', t.unread ? 'U' : '-', t.starred ? 'S' : '-',
                         t.attachment ? 'A' : '-', t.invite ? 'I' : '-'});
  dump_field(out, "category", model::name(t.category));
  for (const auto& m : *t.messages) {
    dump_field(out, "message", m.id);
    dump_address(out, "from", m.from);
    for (const auto& a : m.to) dump_address(out, "to", a);
    for (const auto& a : m.cc) dump_address(out, "cc", a);
    const bool html = std::holds_alternative<model::Body::Html>(m.body.v);
    dump_field(out, html ? "html" : "body",
               html ? std::get<model::Body::Html>(m.body.v).value
                    : std::get<model::Body::Text>(m.body.v).value);
    dump_field(out, "text", m.text);
    dump_field(out, "preview", m.preview);
    for (const auto& a : m.attachments) {
      dump_field(out, "attachment", a.id + " " + a.name + " " + std::to_string(a.size));
    }
    if (m.quoted) dump_field(out, "quoted", m.quoted->header + "\n" + m.quoted->text);
    if (m.invite) {
      dump_field(out, "invite",
                 m.invite->title + "|" + m.invite->location + "|" +
                     std::to_string(m.invite->start) + "|" + std::to_string(m.invite->end));
    }
    dump_field(out, "date", m.date);
  }
  return out;
}

inline std::string dump(const std::vector<model::Thread>& threads) {
  std::string out;
  for (const auto& t : threads) out += dump(t);
  return out;
}

inline uint64_t fnv1a(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (const char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  return h;
}

}  // namespace orvel_core::data::testing
