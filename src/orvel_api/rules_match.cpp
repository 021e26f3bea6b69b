#include "orvel_api/rules_match.hpp"

#include <algorithm>

#include "orvel_core/time.hpp"
#include "orvel_core/unicode.hpp"
#include "orvel_mail/subject.hpp"
#include "orvel_text/ascii.hpp"

namespace orvel_api::rules {

namespace {

bool blank(std::string_view s) { return orvel_core::unicode::trim(s).empty(); }

// Full lower-casing, with ASCII letters done in place: a run of bytes from
// 0x80 up holds whole UTF-8 sequences (or bytes that begin none), so each
// such run is lowered on its own exactly as inside the whole text.
std::string lowered(std::string_view s) {
  std::string out;
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    out.assign(s);
    orvel_text::ascii_lower_in_place(out);
    return out;
  }
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      out += orvel_text::ascii_lower(c);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x80) ++j;
    out += orvel_mail::lower_full(s.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

MailKind from_bundle(std::string_view bundle) {
  if (bundle == "Receipts") return MailKind::Receipt;
  if (bundle == "Deliveries") return MailKind::Delivery;
  if (bundle == "Newsletters") return MailKind::Newsletter;
  if (bundle == "Notifications") return MailKind::Notification;
  if (bundle == "Promotions") return MailKind::Promotion;
  if (bundle == "Social") return MailKind::Social;
  return MailKind::Person;
}

bool has(std::string_view s, std::string_view value) {
  std::string_view v = orvel_core::unicode::trim(value);
  while (v.starts_with('@')) v.remove_prefix(1);
  if (v.empty()) return false;
  const std::string needle = lowered(v);
  return lowered(s).find(needle) != std::string::npos;
}

bool matches(const std::vector<Condition>& when, const Facts& mail) {
  if (when.empty()) return false;
  for (const auto& c : when) {
    bool holds = false;
    if (auto* f = std::get_if<Condition::From>(&c.v)) {
      holds = has(mail.address, f->value) || has(mail.name, f->value);
    } else if (auto* t = std::get_if<Condition::To>(&c.v)) {
      holds = std::ranges::any_of(mail.recipients, [&](const std::string& r) { return has(r, t->value); });
    } else if (auto* s = std::get_if<Condition::Subject>(&c.v)) {
      holds = has(mail.subject, s->value);
    } else if (auto* w = std::get_if<Condition::Words>(&c.v)) {
      holds = has(mail.subject, w->value) || has(mail.text, w->value);
    } else if (auto* k = std::get_if<Condition::Kind>(&c.v)) {
      holds = mail.kind == k->value;
    } else if (std::holds_alternative<Condition::List>(c.v)) {
      holds = mail.list;
    } else if (std::holds_alternative<Condition::Attachment>(c.v)) {
      holds = mail.attachment;
    }
    if (!holds) return false;
  }
  return true;
}

std::optional<std::uint8_t> problem(const Rule& rule, const orvel_core::time::LocalClock& clock) {
  if (rule.when.empty()) return 0;
  if (rule.then.empty()) return 1;
  for (const auto& c : rule.when) {
    const bool empty = std::visit(
        [](const auto& x) {
          if constexpr (requires { x.value.size(); }) return blank(x.value);
          return false;
        },
        c.v);
    if (empty) return 2;
  }
  bool unreadable_time = false;
  for (const auto& a : rule.then) {
    if (auto* l = std::get_if<Action::Label>(&a.v); l && blank(l->value)) return 2;
    if (auto* r = std::get_if<Action::Remind>(&a.v)) {
      if (blank(r->value)) return 2;
      if (!clock.parse_when(r->value)) unreadable_time = true;
    }
  }
  if (unreadable_time) return 3;
  return std::nullopt;
}

}  // namespace orvel_api::rules
