#pragma once

// The demonstration mailbox's fixed world: the five accounts of one fictional
// owner, their mailboxes, the cast of people who write to them, and the small
// helpers every producer of demonstration mail shares (thread ids, mailbox
// membership, previews, attachments). Everyone here is made up; every domain
// is a reserved example domain. Pure; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_core/model.hpp"

namespace orvel_core::data::directory {

// ---- Names that recur across the demonstration mail ------------------------
// One name per role, so that a receipt, a conversation and a card agree.

inline constexpr std::string_view OWNER = "Maren Holt";  // on all five accounts
inline constexpr std::string_view OWNER_FIRST = "Maren";
inline constexpr std::string_view OWNER_LAST = "Holt";

// The personal account's mail service (label-style, with an all-mail archive).
inline constexpr std::string_view PERSONAL_PROVIDER = "Lodemail";
inline constexpr std::string_view PERSONAL_DOMAIN = "lodemail.example";
// The family account's cloud mail provider.
inline constexpr std::string_view FAMILY_PROVIDER = "Nimbus Mail";
inline constexpr std::string_view FAMILY_DOMAIN = "nimbusmail.example";
// The owner's employer (the work account).
inline constexpr std::string_view EMPLOYER = "Brightloom";
inline constexpr std::string_view EMPLOYER_DOMAIN = "brightloom.example";
inline constexpr std::string_view EMPLOYER_SLUG = "brightloom";  // its code-host organisation
// The rowing club whose secretary the owner is.
inline constexpr std::string_view CLUB = "Kestrel Rowing Club";
inline constexpr std::string_view CLUB_DOMAIN = "kestrelrowing.example";
// The owner's own design studio, and the service that hosts its mail.
inline constexpr std::string_view STUDIO = "Wrenfield Studio";
inline constexpr std::string_view STUDIO_DOMAIN = "wrenfield.example";
inline constexpr std::string_view STUDIO_PROVIDER = "Lodemail Workspace";
// The work account's client, its project (also a work folder) and its lawyers.
inline constexpr std::string_view CLIENT = "Calder Logistics";
inline constexpr std::string_view CLIENT_DOMAIN = "calderlogistics.example";
inline constexpr std::string_view CLIENT_PROJECT = "Harbor";
inline constexpr std::string_view CLIENT_PROJECT_KEY = "harbor";
inline constexpr std::string_view LAW_FIRM = "Ashby Kerr";
// The studio's clients and suppliers.
inline constexpr std::string_view CAFE = "Copper Kettle";
inline constexpr std::string_view BIKE_SHOP = "Wheelhouse Cycles";
inline constexpr std::string_view ARCHITECTS = "Linden Architects";
inline constexpr std::string_view PRINTER = "Inkwell Print";
inline constexpr std::string_view BAKERY = "Little Loaf";
// Where the climbing friend works.
inline constexpr std::string_view ENERGY_COMPANY = "Greenfield Energy";
inline constexpr std::string_view ENERGY_DOMAIN = "greenfieldenergy.example";
// An old mail provider the older relatives still use.
inline constexpr std::string_view OLD_PROVIDER = "Postwell";
inline constexpr std::string_view OLD_DOMAIN = "postwell.example";
// The domain of addresses made up for keys outside the cast.
inline constexpr std::string_view UNKNOWN_DOMAIN = "unknown.example";

// One person of the cast, known by a short lower-case key (a first name).
struct Person {
  std::string_view key;
  std::string_view name;  // display name
  std::string_view email;
};

// The 34 people, in a fixed order: colleagues, the client's people, friends
// and family, the club, the studio's clients. The key "me" is not among them:
// it names the owner and is resolved by whoever builds a message.
std::span<const Person> cast();

// The five accounts: personal, work, family, club, studio.
std::vector<model::Account> accounts();

// The 27 mailboxes, account by account in account order.
std::vector<model::Mailbox> mailboxes();

// The address of the cast member whose key equals `key` exactly; for any other
// key the name "Unknown" and key@UNKNOWN_DOMAIN.
model::Address person(std::string_view key);

}  // namespace orvel_core::data::directory

namespace orvel_core::data {

// Hands out thread ids "t0001", "t0002", ... in the order threads are built.
// One counter serves every producer of one mailbox.
class ThreadIds {
 public:
  model::ThreadId next();
  uint64_t count() const { return count_; }  // ids handed out so far

 private:
  uint64_t count_ = 0;
};

// "t" and n in decimal, zero-padded to at least four digits.
model::ThreadId thread_id(uint64_t n);

// The mailboxes a thread of `account` lies in. A label-style account lists
// its inbox unless the folder is exactly "archive", then one mailbox per
// label; a folder account lists the folder alone (the inbox when absent).
std::vector<model::MailboxId> mailboxes_for(const model::Account& account,
                                            std::optional<std::string_view> folder,
                                            std::span<const std::string_view> labels);
std::vector<model::MailboxId> mailboxes_for(const model::Account& account,
                                            std::optional<std::string_view> folder,
                                            std::span<const std::string> labels);

// A message's preview: white space collapsed to single spaces, no space at
// either end, at most the first 220 characters; no ellipsis.
std::string preview(std::string_view text);

// The plain text of a body: the text itself, or the text of the markup.
std::string body_text(const model::Body& body);

// Attachment `index` of message `message` of `thread`: id
// "{thread}-m{message}-a{index}", the file name, and kib × 1024 bytes.
model::Attachment file(const model::ThreadId& thread, std::size_t message, std::size_t index,
                       std::string_view name, uint64_t kib);

// One attachment per (name, KiB) entry, in order: any range of pairs or of
// two-member records.
template <class Files>
std::vector<model::Attachment> files(const model::ThreadId& thread, std::size_t message,
                                     const Files& list) {
  std::vector<model::Attachment> out;
  std::size_t index = 0;
  for (const auto& [name, kib] : list) out.push_back(file(thread, message, index++, name, kib));
  return out;
}

// The part of an address after its first "@", or the whole text when it has none.
std::string_view domain_of(std::string_view address);

// hours × 3,600,000 in double precision, truncated toward zero; not-a-number
// gives 0 and values beyond the signed 64-bit range saturate.
int64_t hours_ms(double hours);

}  // namespace orvel_core::data
