// The header readers of a payload node.
#include "source_gmail/parts/headers.hpp"

#include <string_view>

#include "orvel_mail/compose.hpp"
#include "orvel_source/domain.hpp"
#include "orvel_source/headers.hpp"
#include "orvel_text/ascii.hpp"
#include "source_gmail/parts/header_block.hpp"

namespace source_gmail::parts {

namespace header_readers {

using orvel_source::Actor;

// A header value fit for one line of a header block.
std::string one_line(std::string_view value) {
  std::string out(value);
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

std::string first_line(const Node& node, std::string_view name) {
  auto v = node.header(name);
  return v ? one_line(*v) : std::string();
}

Actor actor_of(const header_block::Mailbox& m) {
  Actor a;
  if (m.name)
    a.name = *m.name;
  else if (m.address)
    a.name = *m.address;
  else
    a.name = "Unknown";
  a.address = m.address;
  return a;
}

std::vector<Actor> actors(const std::vector<header_block::Mailbox>& list) {
  std::vector<Actor> out;
  out.reserve(list.size());
  for (const auto& m : list) out.push_back(actor_of(m));
  return out;
}

// The address text of an actor that has an address.
std::string address_text(const Actor& a, bool empty_name_alone) {
  if (a.name == *a.address || (empty_name_alone && a.name.empty())) return *a.address;
  std::string out;
  for (char c : a.name)
    if (c != '"' && c != '<' && c != '>') out += c;
  out += " <";
  out += *a.address;
  out += '>';
  return out;
}

bool header_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Google's receiving servers stamp the topmost Authentication-Results field
// with this service identifier.
bool stamped_by_google_mx(std::string_view authserv_id) { return authserv_id == "mx.google.com"; }

}  // namespace header_readers

using namespace header_readers;

orvel_source::MailHeaders compose_headers(const Node& node) {
  orvel_source::MailHeaders out;
  std::string block = "Reply-To: " + first_line(node, "Reply-To") + "\r\nSubject: " +
                      first_line(node, "Subject") + "\r\n\r\n";
  auto head = header_block::parse(block, kListMailboxes);

  orvel_source::HeaderFields fields;
  for (std::size_t i = 0; i < node.headers.size() && i < kDeliveryHeaders; ++i)
    fields.emplace_back(node.headers[i].name, node.headers[i].value);
  out.delivery = orvel_source::delivery_order(fields);

  if (auto bcc = node.header("Bcc")) {
    if (auto parsed = header_block::parse("To: " + one_line(*bcc) + "\r\n\r\n", kListMailboxes)) {
      for (const auto& a : actors(parsed->to)) {
        if (out.bcc.size() >= kBccTexts) break;
        if (a.address) out.bcc.push_back(address_text(a, false));
      }
    }
  }

  if (auto u = node.header("List-Unsubscribe")) out.unsub = one_line(*u);
  if (auto p = node.header("List-Unsubscribe-Post"))
    out.unsub_post = orvel_text::ascii_lower(*p).find("list-unsubscribe=one-click") != std::string::npos;

  if (auto m = node.header("Message-ID"))
    if (auto bare = orvel_mail::bare_id(*m)) out.mid = std::move(*bare);

  std::string refs = std::string(node.header("References").value_or("")) + " " +
                     std::string(node.header("In-Reply-To").value_or(""));
  std::size_t at = 0;
  while (at < refs.size() && out.refs.size() < kReferenceIds) {
    while (at < refs.size() && header_space(refs[at])) ++at;
    std::size_t end = at;
    while (end < refs.size() && !header_space(refs[end])) ++end;
    if (end > at)
      if (auto bare = orvel_mail::bare_id(std::string_view(refs).substr(at, end - at)))
        out.refs.push_back(std::move(*bare));
    at = end;
  }

  if (head) {
    for (const auto& a : actors(head->reply_to))
      if (a.address) out.reply_to.push_back(address_text(a, true));
    if (head->subject) out.subject = *head->subject;
  }

  orvel_source::HeaderFields all;
  for (const auto& h : node.headers) all.emplace_back(h.name, h.value);
  out.signals = orvel_source::Signals::read(all, std::string_view(node.mime_type));

  std::string from;
  if (auto f = node.header("From")) {
    if (auto parsed = header_block::parse("From: " + one_line(*f) + "\r\n\r\n", kListMailboxes))
      if (!parsed->from.empty() && parsed->from.front().address) from = *parsed->from.front().address;
  }
  std::vector<std::string_view> results;
  for (const auto& h : node.headers)
    if (orvel_text::ascii_iequals(h.name, "Authentication-Results")) results.push_back(h.value);
  orvel_source::domain::Trust trusted = stamped_by_google_mx;
  out.auth = orvel_source::domain::authenticated(results, from, trusted);
  return out;
}

orvel_core::Result<Envelope, orvel_source::SourceError> envelope(const Node& node) {
  std::string block;
  for (std::string_view name : {"Subject", "From", "To", "Cc"}) {
    for (const auto& h : node.headers) {
      if (!orvel_text::ascii_iequals(h.name, name)) continue;
      block += name;
      block += ": ";
      block += one_line(h.value);
      block += "\r\n";
    }
  }
  if (block.size() > kEnvelopeBlock - 2)
    return orvel_core::Err(orvel_source::SourceError(orvel_source::SourceError::Limit{}));
  block += "\r\n";
  auto parsed = header_block::parse(block, kListMailboxes);
  if (!parsed) return orvel_core::Err(orvel_source::SourceError(orvel_source::SourceError::Protocol{}));
  Envelope out;
  out.subject = parsed->subject ? *parsed->subject : std::string("(no subject)");
  if (!parsed->from.empty())
    out.from = actor_of(parsed->from.front());
  else
    out.from = Actor{"Unknown", std::nullopt};
  out.to = actors(parsed->to);
  out.cc = actors(parsed->cc);
  return out;
}

bool encrypted(const Node& node) {
  std::string type = orvel_text::ascii_lower(node.mime_type);
  if (type == "multipart/encrypted") return true;
  if (type != "application/pkcs7-mime" && type != "application/x-pkcs7-mime") return false;
  auto ct = node.header("Content-Type");
  if (!ct) return true;
  return orvel_text::ascii_lower(*ct).find("signed-data") == std::string::npos;
}

}  // namespace source_gmail::parts
