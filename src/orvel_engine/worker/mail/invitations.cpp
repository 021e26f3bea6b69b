// The Invitation and RespondInvitation commands: a job reads the raw message
// from the provider and parses its calendar parts; the owner then lists the
// invitations with their kept answers, or answers one with a REPLY mailed to
// the organizer and held like any send.

#include "orvel_engine/worker/mail/invitations.hpp"

#include <algorithm>

#include "orvel_api/fault_client.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/api.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/mail/actions.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_engine/worker/sync/runs.hpp"
#include "orvel_mail/calendar.hpp"
#include "orvel_mail/calendar_parts.hpp"
#include "orvel_mail/compose.hpp"
#include "orvel_store/drafts_blobs.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/facts/invitations.hpp"
#include "orvel_store/facts/mail_facts.hpp"
#include "orvel_store/reading/reader_reads.hpp"
#include "orvel_store/sending/outbox.hpp"
#include "orvel_text/ascii.hpp"
#include "orvel_text/space.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_engine::worker {

namespace asio = boost::asio;
namespace cmd = orvel_api::command;
namespace invite = orvel_mail::invite;
using orvel_api::answer::Answer;
using orvel_core::Err;
using orvel_core::Result;

namespace {

using Armed = Result<std::optional<Answer>, Fault>;

constexpr std::uint64_t kInviteRawLimit = 4'194'304;
constexpr std::size_t kInviteHeadScan = 65'536;
constexpr std::size_t kInviteRefsMost = 32;
constexpr std::size_t kInviteSubjectChars = 900;
constexpr std::string_view kInviteProduct = "-//Veskar//Orvel//EN";

// The reply's digest is made over the whole (small) text at the end.
class InviteDigest : public orvel_store::blobs::Digest {
 public:
  void update(std::span<const std::uint8_t> bytes) override { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }
  std::string hex() override { return api::sha256_hex(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
};

Fault not_invited() { return orvel_api::fault::client_fault(orvel_source::FailureKind::Permission, "notInvited"); }

std::int64_t invite_system_offset(std::int64_t utc_ms) {
  return orvel_core::time::LocalClock::now().offset_ms(utc_ms) / 1000;
}

std::string invite_first_chars(std::string_view s, std::size_t n) {
  std::size_t end = 0;
  for (std::size_t taken = 0; end < s.size() && taken < n; ++taken) end += orvel_text::decode(s, end).len;
  return std::string(s.substr(0, end));
}

std::string invite_trimmed(std::string_view s) { return std::string(orvel_text::trim_white_space(s)); }

// The header value of `name` (ten characters) in the unfolded header block.
std::optional<std::string> invite_header(std::string_view head, std::string_view name) {
  std::string_view rest = head;
  while (!rest.empty()) {
    const auto lf = rest.find('\n');
    const std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (line.size() > name.size() && line[name.size()] == ':' &&
        orvel_text::ascii_iequals(line.substr(0, name.size()), name))
      return invite_trimmed(line.substr(name.size() + 1));
  }
  return std::nullopt;
}

std::vector<std::string> invite_ids(std::string_view value) {
  std::vector<std::string> ids;
  std::size_t at = value.find('<');
  while (at != std::string_view::npos) {
    const auto next = value.find('<', at + 1);
    const std::string_view piece = value.substr(at + 1, next == std::string_view::npos ? std::string_view::npos : next - at - 1);
    const auto close = piece.find('>');
    if (close != std::string_view::npos) {
      std::string id = invite_trimmed(piece.substr(0, close));
      if (id.find('@') != std::string::npos) ids.push_back(std::move(id));
    }
    at = next;
  }
  return ids;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t at = 0;
  while (true) {
    const auto found = s.find(from, at);
    if (found == std::string::npos) break;
    out.append(s, at, found - at);
    out.append(to);
    at = found + from.size();
  }
  out.append(s, at, std::string::npos);
  s = std::move(out);
}

bool invite_same_when(const std::optional<invite::When>& now, const std::optional<std::int64_t>& kept) {
  if (now.has_value() != kept.has_value()) return false;
  return !now || now->utc_ms == *kept;
}

struct InviteWords {
  std::string_view partstat;
  std::string_view subject;
  std::string_view phrase;
};

std::optional<InviteWords> invite_words(const invite::Partstat& answer) {
  if (std::holds_alternative<invite::Partstat::Accepted>(answer.v)) return InviteWords{"ACCEPTED", "Accepted", "has accepted"};
  if (std::holds_alternative<invite::Partstat::Tentative>(answer.v)) return InviteWords{"TENTATIVE", "Maybe", "might attend"};
  if (std::holds_alternative<invite::Partstat::Declined>(answer.v)) return InviteWords{"DECLINED", "Declined", "has declined"};
  return std::nullopt;
}

asio::awaitable<Done> invitation_job(std::shared_ptr<SourceOpener> opener, Remote where, std::filesystem::path profile,
                                     Done::Invitation done) {
  auto read = [&]() -> asio::awaitable<Result<InvitesRead, Fault>> {
    auto opened = co_await opener->source(where, profile);
    if (!opened) co_return Err(std::move(opened).error());
    auto raw = co_await (*opened)->raw_message(done.message, kInviteRawLimit);
    if (!raw) co_return Err(Fault::from(raw.error()));
    InvitesRead found;
    for (const auto& part : orvel_mail::calendar_parts(*raw)) {
      auto parsed = invite::parse(part);
      for (auto& inv : parsed.invitations) found.invitations.push_back(std::move(inv));
    }
    auto [mid, refs] = invites::thread_ids(*raw);
    found.message_id = std::move(mid);
    found.references = std::move(refs);
    co_return found;
  };
  done.outcome = co_await read();
  co_return Done(std::move(done));
}

}  // namespace

namespace invites {

std::pair<std::optional<std::string>, std::vector<std::string>> thread_ids(std::span<const std::byte> raw) {
  const std::string_view bytes(reinterpret_cast<const char*>(raw.data()), raw.size());
  std::size_t end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) end = bytes.find("\n\n");
  if (end == std::string_view::npos) end = std::min(bytes.size(), kInviteHeadScan);
  std::string head;
  orvel_text::append_lossy_utf8(head, bytes.substr(0, end));
  replace_all(head, "\r\n", "\n");
  replace_all(head, "\n ", " ");
  replace_all(head, "\n\t", " ");
  std::optional<std::string> mid;
  if (auto v = invite_header(head, "Message-ID")) {
    auto ids = invite_ids(*v);
    if (!ids.empty()) mid = std::move(ids.front());
  }
  std::vector<std::string> refs;
  if (auto v = invite_header(head, "References")) {
    refs = invite_ids(*v);
    if (refs.size() > kInviteRefsMost) refs.resize(kInviteRefsMost);
  }
  return {std::move(mid), std::move(refs)};
}

std::string instance(const invite::Invitation& invitation) {
  if (!invitation.recurrence_id) return {};
  return std::to_string(invitation.recurrence_id->utc_ms);
}

orvel_api::reader::InvitationFacts facts(const invite::Invitation& invitation,
                                         const std::optional<orvel_store::identity::InviteAnswer>& kept,
                                         std::int64_t (*offset_s)(std::int64_t utc_ms)) {
  orvel_api::reader::InvitationFacts out;
  out.invitation = invitation;
  if (invitation.start) out.local_start = invite::local(*invitation.start, offset_s(invitation.start->utc_ms));
  if (invitation.end) out.local_end = invite::local(*invitation.end, offset_s(invitation.end->utc_ms));
  if (!kept) return out;
  orvel_api::reader::KeptAnswer answer;
  if (kept->answer == "ACCEPTED") {
    answer.answer = invite::Partstat::Accepted{};
  } else if (kept->answer == "TENTATIVE") {
    answer.answer = invite::Partstat::Tentative{};
  } else if (kept->answer == "DECLINED") {
    answer.answer = invite::Partstat::Declined{};
  } else {
    answer.answer = invite::Partstat::Other{kept->answer};
  }
  answer.at_ms = kept->at_ms;
  answer.sequence = kept->sequence;
  answer.held = kept->held;
  if (invitation.sequence > kept->sequence) {
    if (!invite_same_when(invitation.start, kept->start_ms) || !invite_same_when(invitation.end, kept->end_ms))
      answer.changed.push_back(orvel_domain::statics::Kept("time"));
    if (orvel_text::trim_white_space(invitation.location) != orvel_text::trim_white_space(kept->location))
      answer.changed.push_back(orvel_domain::statics::Kept("place"));
  }
  answer.stands = answer.changed.empty();
  out.answer = std::move(answer);
  return out;
}

}  // namespace invites

Result<std::optional<Answer>, Fault> MailActions::invitation_command(std::uint64_t id, cmd::Command& command) {
  if (auto* c = std::get_if<cmd::Invitation>(&command.v)) {
    if (auto r = invitation(id, c->key, c->message, std::nullopt); !r) return Err(std::move(r).error());
    return Armed(std::nullopt);
  }
  if (auto* c = std::get_if<cmd::RespondInvitation>(&command.v)) {
    if (auto r = invitation(id, c->key, c->message, std::make_pair(c->uid, c->answer)); !r)
      return Err(std::move(r).error());
    return Armed(std::nullopt);
  }
  return Err(Fault(Fault::Invalid{}));
}

Result<void, Fault> MailActions::invitation(std::uint64_t request, const orvel_api::list::Key& key,
                                            const std::string& message,
                                            std::optional<std::pair<std::string, invite::Partstat>> respond) {
  auto conversation = owner_.store().reader_reads().entry_conversation(key.account, message);
  if (!conversation) return Err(orvel_store::to_fault(conversation.error()));
  if (!*conversation) return Err(Fault(Fault::Stale{}));
  auto where = needs_.remote(key.account);
  if (!where) return Err(std::move(where).error());
  auto* rt = orvel_core::task::Runtime::current();
  if (!rt) return Err(Fault(Fault::Closed{}));
  Done::Invitation done{request, key, message, std::move(respond), Err(Fault(Fault::Invalid{}))};
  owner_.jobs().spawn(rt->executor(), invitation_job(needs_.sync_runs().opener(), std::move(*where),
                                                     owner_.profile(), std::move(done)));
  return {};
}

namespace {

// The REPLY to one invitation, drafted to the organizer and held for sending.
Result<orvel_api::mail::Outgoing, Fault> invite_respond(Owner& owner, MailActions::Needs& needs,
                                                        const Done::Invitation& done, const InvitesRead& read) {
  const std::string& account = done.key.account;
  const auto& [uid, answer] = *done.respond;
  const auto chosen = std::ranges::find_if(read.invitations, [&](const auto& i) { return i.uid == uid; });
  if (chosen == read.invitations.end()) return Err(Fault(Fault::Stale{}));
  const invite::Invitation& inv = *chosen;
  auto own = owner.store().reader_reads().own_addresses(account);
  if (!own) return Err(orvel_store::to_fault(own.error()));
  const invite::Attendee* who = nullptr;
  std::string own_match;
  for (const auto& a : inv.attendees) {
    const auto mine = std::ranges::find_if(*own, [&](const auto& o) { return orvel_text::ascii_iequals(o, a.address); });
    if (mine != own->end()) {
      who = &a;
      own_match = *mine;
      break;
    }
  }
  if (!who) return Err(not_invited());
  if (!inv.organizer || inv.organizer->address.find('@') == std::string::npos) return Err(Fault(Fault::Invalid{}));
  const auto words = invite_words(answer);
  if (!words) return Err(Fault(Fault::Invalid{}));

  const std::string occurrence = invites::instance(inv);
  auto kept = owner.store().mail_facts().invite_answer(account, uid, occurrence);
  if (!kept) return Err(orvel_store::to_fault(kept.error()));
  if (*kept && (*kept)->held) {
    const std::int64_t earlier = *(*kept)->held;
    auto gone = owner.store().outbox().discard_held_send(earlier);
    if (!gone) return Err(orvel_store::to_fault(gone.error()));
    if (*gone)
      log::note_text("invitation",
                     "an earlier answer still held was replaced (send " + std::to_string(earlier) + ")");
  }
  const std::int64_t now = orvel_core::time::now_ms();
  auto text = invite::reply(inv, who->address, answer, now, kInviteProduct);
  if (!text) return Err(Fault(Fault::Invalid{}));

  auto draft = orvel_mail::make_draft(account, *own, orvel_mail::Mode::New, std::nullopt);
  if (!draft) return Err(Fault(Fault::Invalid{}));
  // The attendee's own identity sends; else the account's first address.
  if (!own_match.empty()) {
    draft->from = own_match;
  } else if (!own->empty()) {
    draft->from = own->front();
  }
  draft->fields.to = {inv.organizer->address};
  draft->fields.subject = invite_first_chars(std::string(words->subject) + ": " + inv.summary, kInviteSubjectChars);
  const std::string name = invite_trimmed(who->name).empty() ? who->address : who->name;
  draft->fields.body = name + " " + std::string(words->phrase) + ".\n";
  draft->thread = done.key.id;
  if (read.message_id) {
    draft->parent_id = read.message_id;
    draft->refs = read.references;
    if (std::ranges::find(draft->refs, *read.message_id) == draft->refs.end()) draft->refs.push_back(*read.message_id);
  }
  if (auto r = owner.store().outbox().save_new_draft(*draft); !r) return Err(orvel_store::to_fault(r.error()));

  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
  auto taken = orvel_store::blobs::take(owner.profile(), bytes, bytes.size(), std::make_unique<InviteDigest>());
  if (!taken) return Err(orvel_store::to_fault(taken.error()));
  orvel_mail::DraftAttachment file;
  file.id = orvel_mail::new_id();
  file.name = "reply.ics";
  file.mime = "text/calendar; method=REPLY; charset=UTF-8";
  file.size = taken->size;
  file.blob = taken->blob;
  file.sha256 = taken->sha256;
  file.taken_ms = now;
  file.state = orvel_mail::AttachState::Ready{};
  auto attached = owner.store().outbox().add_attachment(draft->id, file);
  if (!attached) return Err(orvel_store::to_fault(attached.error()));

  auto held = needs.freeze_submission(std::move(*attached), std::nullopt);
  if (!held) return held;
  orvel_store::identity::InviteAnswer row;
  row.answer = std::string(words->partstat);
  row.at_ms = now;
  row.sequence = inv.sequence;
  if (inv.start) row.start_ms = inv.start->utc_ms;
  if (inv.end) row.end_ms = inv.end->utc_ms;
  row.location = inv.location;
  row.held = held->id;
  if (auto r = owner.store().mail_facts().set_invite_answer(account, uid, occurrence, row); !r)
    return Err(orvel_store::to_fault(r.error()));
  if (auto r = owner.changed({account}, {}, Changed{.directory = true}); !r) return Err(std::move(r).error());
  return needs.explained(std::move(*held));
}

}  // namespace

void MailActions::finish_invitations(Done::Invitation& done) {
  if (!done.outcome) {
    owner_.reply(done.request, Outcome(Err(std::move(done.outcome).error())));
    return;
  }
  const InvitesRead& read = *done.outcome;
  if (done.respond) {
    auto sent = invite_respond(owner_, needs_, done, read);
    if (!sent) {
      owner_.reply(done.request, Outcome(Err(std::move(sent).error())));
      return;
    }
    owner_.reply(done.request, Outcome(Answer(Answer::Submission{std::move(*sent)})));
    return;
  }
  std::vector<orvel_api::reader::InvitationFacts> listed;
  for (const auto& inv : read.invitations) {
    auto kept = owner_.store().mail_facts().invite_answer(done.key.account, inv.uid, invites::instance(inv));
    if (!kept) {
      owner_.reply(done.request, Outcome(Err(orvel_store::to_fault(kept.error()))));
      return;
    }
    listed.push_back(invites::facts(inv, *kept, invite_system_offset));
  }
  owner_.reply(done.request, Outcome(Answer(Answer::Invitations{std::move(listed)})));
}

}  // namespace orvel_engine::worker
