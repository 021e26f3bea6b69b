#include "orvel_core/data/directory.hpp"

#include <array>
#include <cmath>
#include <limits>

#include "orvel_core/html_text.hpp"
#include "orvel_core/unicode.hpp"

namespace orvel_core::data::directory {
namespace {

constexpr std::array<Person, 34> CAST = {{
    // Colleagues at the employer.
    {"priya", "Priya Raman", "priya@brightloom.example"},         // the manager
    {"jonas", "Jonas Weber", "jonas@brightloom.example"},         // engineer
    {"aiko", "Aiko Tanaka", "aiko@brightloom.example"},           // the designer
    {"luis", "Luis Ortega", "luis@brightloom.example"},           // engineer
    {"grace", "Grace Okafor", "grace@brightloom.example"},        // IT support
    {"hannah", "Hannah Lindqvist", "hannah@brightloom.example"},  // the office lead
    {"omar", "Omar Haddad", "omar@brightloom.example"},           // support engineer
    {"wei", "Wei Zhang", "wei@brightloom.example"},               // data engineer
    // The client and its lawyer; a candidate.
    {"daniel", "Daniel Brooks", "daniel.brooks@calderlogistics.example"},
    {"miriam", "Miriam Stone", "miriam@ashbykerr.example"},
    {"felix", "Felix Moreau", "felix@moreau.example"},
    // Friends and family.
    {"sofia", "Sofia Marchetti", "sofia.marchetti@lodemail.example"},  // close friend
    {"ben", "Ben Carter", "benc@greenfieldenergy.example"},            // climbing
    {"nadia", "Nadia Petrova", "nadia.petrova@lodemail.example"},      // book club
    {"tom", "Tom Gallagher", "tom@gallagher.example"},                 // old friend
    {"chloe", "Chloe Dubois", "chloe.dubois@lodemail.example"},
    {"erik", "Erik Holt", "erik.holt@lodemail.example"},           // brother
    {"ingrid", "Ingrid Holt", "ingrid.holt@postwell.example"},     // mother
    {"rachel", "Rachel Dunn", "rachel@keystonelettings.example"},  // letting agent
    {"maya", "Maya Singh", "maya.singh@lodemail.example"},         // travel
    {"rosa", "Elm Street Dental", "frontdesk@elmstreetdental.example"},
    {"theo", "Theo Lambert", "theo@nimbusmail.example"},  // partner
    {"linda", "Hillside Primary School", "office@hillsideprimary.example"},
    {"marcus", "Marcus Bell", "marcus.bell@nimbusmail.example"},  // children's coach
    {"edith", "Edith Holt", "edith.holt@postwell.example"},       // older relative
    // The rowing club.
    {"oliver", "Oliver Grant", "captain@kestrelrowing.example"},
    {"fiona", "Fiona Reid", "treasurer@kestrelrowing.example"},
    {"karl", "Karl Jensen", "coach@kestrelrowing.example"},
    {"leo", "Leo Fischer", "leo.fischer@lodemail.example"},  // new member
    // The studio's clients and suppliers.
    {"nina", "Nina Alvarez", "nina@copperkettle.example"},
    {"raj", "Raj Patel", "raj@wheelhousecycles.example"},
    {"clara", "Clara Vos", "clara@lindenarchitects.example"},
    {"gus", "Gus Mahoney", "gus@inkwellprint.example"},
    {"amelie", "Amelie Roux", "amelie@littleloaf.example"},
}};

struct AccountRow {
  std::string_view id;
  std::string_view name;
  std::string_view address;
  float hue;
  bool labels;
};

constexpr std::array<AccountRow, 5> ACCOUNTS = {{
    {"personal", "Personal", "maren.holt@lodemail.example", 255, true},
    {"work", "Work", "maren@brightloom.example", 160, false},
    {"family", "Family", "mholt@nimbusmail.example", 355, false},
    {"club", "Rowing club", "secretary@kestrelrowing.example", 45, false},
    {"studio", "Studio", "maren@wrenfield.example", 285, true},
}};

struct MailboxRow {
  std::string_view account;
  std::string_view key;
  std::string_view name;
  model::MailboxRole role;
};

using enum model::MailboxRole;
constexpr std::array<MailboxRow, 27> MAILBOXES = {{
    {"personal", "inbox", "Inbox", Inbox},
    {"personal", "archive", "All mail", Archive},
    {"personal", "trash", "Trash", Trash},
    {"personal", "travel", "Travel", Custom},
    {"personal", "home", "Home", Custom},
    {"personal", "family", "Family", Custom},
    {"personal", "money", "Money", Custom},
    {"work", "inbox", "Inbox", Inbox},
    {"work", "archive", "Archive", Archive},
    {"work", "trash", "Deleted items", Trash},
    {"work", "hiring", "Hiring", Custom},
    {"work", CLIENT_PROJECT_KEY, CLIENT_PROJECT, Custom},
    {"work", "builds", "Builds", Custom},
    {"family", "inbox", "Inbox", Inbox},
    {"family", "archive", "Archive", Archive},
    {"family", "trash", "Trash", Trash},
    {"family", "school", "School", Custom},
    {"family", "house", "House", Custom},
    {"club", "inbox", "Inbox", Inbox},
    {"club", "archive", "Archive", Archive},
    {"club", "trash", "Trash", Trash},
    {"club", "committee", "Committee", Custom},
    {"studio", "inbox", "Inbox", Inbox},
    {"studio", "archive", "All mail", Archive},
    {"studio", "trash", "Trash", Trash},
    {"studio", "clients", "Clients", Custom},
    {"studio", "invoices", "Invoices", Custom},
}};

}  // namespace

std::span<const Person> cast() {
  return CAST;
}

std::vector<model::Account> accounts() {
  std::vector<model::Account> out;
  out.reserve(ACCOUNTS.size());
  uint8_t slot = 0;
  for (const auto& row : ACCOUNTS) {
    out.push_back(model::Account{.id = std::string(row.id),
                                 .name = std::string(row.name),
                                 .address = std::string(row.address),
                                 .owner = std::string(OWNER),
                                 .hue = row.hue,
                                 .labels = row.labels,
                                 .slot = slot++});
  }
  return out;
}

std::vector<model::Mailbox> mailboxes() {
  std::vector<model::Mailbox> out;
  out.reserve(MAILBOXES.size());
  for (const auto& row : MAILBOXES) {
    std::string id;
    id.append(row.account).append(":").append(row.key);
    out.push_back(model::Mailbox{.id = model::MailboxId(std::move(id)),
                                 .account = std::string(row.account),
                                 .name = std::string(row.name),
                                 .role = row.role});
  }
  return out;
}

model::Address person(std::string_view key) {
  for (const auto& p : CAST) {
    if (p.key == key) return {std::string(p.name), std::string(p.email)};
  }
  std::string email(key);
  email.append("@").append(UNKNOWN_DOMAIN);
  return {"Unknown", std::move(email)};
}

}  // namespace orvel_core::data::directory

namespace orvel_core::data {
namespace {

model::MailboxId mailbox_id(std::string_view account, std::string_view key) {
  std::string id;
  id.reserve(account.size() + 1 + key.size());
  id.append(account).append(":").append(key);
  return model::MailboxId(std::move(id));
}

template <class Label>
std::vector<model::MailboxId> membership(const model::Account& account,
                                         std::optional<std::string_view> folder,
                                         std::span<const Label> labels) {
  std::vector<model::MailboxId> out;
  if (!account.labels) {
    out.push_back(mailbox_id(account.id, folder.value_or("inbox")));
    return out;
  }
  if (folder != "archive") out.push_back(mailbox_id(account.id, "inbox"));
  for (const auto& label : labels) out.push_back(mailbox_id(account.id, label));
  return out;
}

}  // namespace

model::ThreadId ThreadIds::next() {
  return thread_id(++count_);
}

model::ThreadId thread_id(uint64_t n) {
  std::string digits = std::to_string(n);
  std::string id = "t";
  if (digits.size() < 4) id.append(4 - digits.size(), '0');
  id += digits;
  return model::ThreadId(std::move(id));
}

std::vector<model::MailboxId> mailboxes_for(const model::Account& account,
                                            std::optional<std::string_view> folder,
                                            std::span<const std::string_view> labels) {
  return membership(account, folder, labels);
}

std::vector<model::MailboxId> mailboxes_for(const model::Account& account,
                                            std::optional<std::string_view> folder,
                                            std::span<const std::string> labels) {
  return membership(account, folder, labels);
}

std::string preview(std::string_view text) {
  constexpr std::size_t LIMIT = 220;
  std::string out;
  std::size_t chars = 0;
  bool gap = false;  // white space seen since the last piece
  for (std::size_t i = 0; i < text.size() && chars < LIMIT;) {
    const auto d = unicode::decode(text, i);
    if (unicode::is_white_space(d.c)) {
      gap = true;
    } else {
      if (gap && !out.empty()) {
        out += ' ';
        if (++chars == LIMIT) break;
      }
      gap = false;
      out.append(text.substr(i, d.len));
      ++chars;
    }
    i += d.len;
  }
  return out;
}

std::string body_text(const model::Body& body) {
  if (const auto* html = std::get_if<model::Body::Html>(&body.v)) {
    return html_text::html_to_text(html->value);
  }
  return std::get<model::Body::Text>(body.v).value;
}

model::Attachment file(const model::ThreadId& thread, std::size_t message, std::size_t index,
                       std::string_view name, uint64_t kib) {
  std::string id = thread.value;
  id.append("-m").append(std::to_string(message)).append("-a").append(std::to_string(index));
  return model::Attachment{.id = std::move(id), .name = std::string(name), .size = kib * 1024};
}

std::string_view domain_of(std::string_view address) {
  const auto at = address.find('@');
  return at == std::string_view::npos ? address : address.substr(at + 1);
}

int64_t hours_ms(double hours) {
  const double ms = hours * 3600000.0;
  if (std::isnan(ms)) return 0;
  // ±2^63 exactly; anything at or beyond saturates.
  if (ms >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (ms <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(ms);
}

}  // namespace orvel_core::data
