#include "orvelctl/mail/delivery_check.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <ostream>
#include <set>
#include <system_error>
#include <tuple>

#include "orvel_api/command/command.hpp"
#include "orvel_api/command/compose.hpp"
#include "orvel_api/command/mail_actions.hpp"
#include "orvel_api/command/reading.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_engine/api.hpp"
#include "orvel_store/reading/reader_reads.hpp"
#include "orvel_store/sending/outbox.hpp"
#include "orvel_store/sending/submissions.hpp"
#include "orvel_store/store.hpp"
#include "orvel_store/submission.hpp"
#include "orvelctl/engine_client.hpp"

namespace orvelctl::engine::delivery {

namespace cmd = orvel_api::command;
namespace json = orvel_core::json;
using orvel_api::answer::Answer;
using orvel_core::Err;
using orvel_store::identity::StoredByMid;
template <class T>
using Res = orvel_core::Result<T, std::string>;

namespace {

bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Trimmed, then every leading "<" and trailing ">" removed; case kept.
std::string unbracketed(std::string_view s) {
  s = trimmed(s);
  while (!s.empty() && s.front() == '<') s.remove_prefix(1);
  while (!s.empty() && s.back() == '>') s.remove_suffix(1);
  return std::string(s);
}

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool same_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && lower(std::string(a)) == lower(std::string(b));
}

bool has_role(const std::vector<std::string>& roles, std::string_view role) {
  return std::find(roles.begin(), roles.end(), role) != roles.end();
}

Res<orvel_store::Store> open_store(const std::filesystem::path& profile) {
  auto store = orvel_store::Store::open(profile, false);
  if (!store) return Err(store.error().message());
  return std::move(*store);
}

template <class T>
Res<T> stored(orvel_store::Result<T> r) {
  if (!r) return Err(r.error().message());
  return std::move(*r);
}

// Asks and drops the answer and any failure: a nudge to the engine.
void nudge(Reach& r, cmd::Command command) {
  (void)r.link.ask_id(std::move(command));
}

// The copies the profile holds of `mid` in `account`, with `extra` entries
// added when stored and not among them.
Res<std::vector<StoredByMid>> copies(const std::filesystem::path& profile, const std::string& account,
                                     const std::string& mid, const std::vector<std::string>& extra) {
  ORVEL_TRY_ASSIGN(auto store, open_store(profile));
  ORVEL_TRY_ASSIGN(auto found, stored(store.reader_reads().by_mid(account, mid)));
  for (const auto& e : extra) {
    if (std::any_of(found.begin(), found.end(), [&](const StoredByMid& c) { return c.id == e; })) continue;
    ORVEL_TRY_ASSIGN(auto one, stored(store.reader_reads().by_entry(account, e)));
    if (one) found.push_back(std::move(one->first));
  }
  return found;
}

}  // namespace

// ---- sending one test message ----

std::string first_line(std::string_view body) {
  const auto end = body.find('\n');
  if (end == std::string_view::npos) return std::string(body);
  auto line = body.substr(0, end);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

Res<orvel_mail::Draft> draft(Answer answer) {
  if (auto* d = std::get_if<Answer::Draft>(&answer.v)) return std::move(d->value.draft);
  if (auto* a = std::get_if<Answer::Attached>(&answer.v)) return std::move(a->draft.draft);
  return Err(std::string("invalid draft reply"));
}

Res<bool> gmail(const std::filesystem::path& profile, std::string_view account) {
  ORVEL_TRY_ASSIGN(auto store, open_store(profile));
  ORVEL_TRY_ASSIGN(auto catalog, stored(store.reader_reads().shown_accounts()));
  for (const auto& a : catalog)
    if (a.id == account) return a.kind == "google";
  return false;
}

Res<orvel_api::mail::Outgoing> accepted(Reach& r, orvel_api::mail::Outgoing message) {
  const Instant deadline = later(r.clock.now(), std::chrono::seconds(180));
  for (;;) {
    if (message.state == "accepted") return message;
    const bool refused = message.state == "rejected" || message.state == "canceled" || message.state == "unconfirmed";
    if (refused || r.clock.now() >= deadline)
      return Err("not sent (state " + message.state + ", " + json::debug_text(message.failure) + ")");
    if (message.state == "held") {
      const std::int64_t left = std::clamp<std::int64_t>(message.due_ms - r.clock.wall_ms(), 0, 11'000);
      r.clock.sleep_for(std::chrono::milliseconds(left + 1));
    }
    ORVEL_TRY_ASSIGN(auto driven, r.link.ask_id(cmd::DriveOutgoing{message.id}));
    auto* next = std::get_if<Answer::Submission>(&driven.second.v);
    if (next == nullptr) return Err(std::string("invalid submission reply"));
    message = std::move(next->value);
  }
}

Res<Sent> send(Reach& r, std::string_view kind, const std::string& account, const std::string& address,
               const std::optional<std::string>& name, const std::string& subject, const std::string& body,
               const std::optional<std::pair<std::string, std::string>>& file,
               const std::optional<std::pair<std::string, std::string>>& parent,
               const std::filesystem::path& folder) {
  if (parent) {
    ORVEL_TRY(r.link.ask_id(cmd::Hydrate{orvel_api::list::Key(account, parent->first), parent->second}));
  }
  cmd::BeginDraft begin;
  begin.account = account;
  begin.mode = parent ? orvel_mail::Mode::Reply : orvel_mail::Mode::New;
  if (parent) begin.parent = parent->second;
  ORVEL_TRY_ASSIGN(auto begun, r.link.ask_id(std::move(begin)));
  ORVEL_TRY_ASSIGN(auto current, draft(std::move(begun.second)));

  auto fields = current.fields;
  if (!parent) {
    fields.to = {name ? "\"" + *name + "\" <" + address + ">" : address};
    fields.subject = subject;
  }
  fields.body = body;
  ORVEL_TRY_ASSIGN(auto saved,
                   r.link.ask_id(cmd::SaveDraftParts{current.id, current.revision, fields, current.quote, {}}));
  ORVEL_TRY_ASSIGN(current, draft(std::move(saved.second)));

  std::optional<std::pair<std::string, std::string>> attached;
  if (file) {
    const auto path = folder / file->first;
    {
      std::ofstream f(path, std::ios::binary | std::ios::trunc);
      f.write(file->second.data(), static_cast<std::streamsize>(file->second.size()));
      f.close();
      if (!f) return Err(std::error_code(errno ? errno : EIO, std::generic_category()).message());
    }
    ORVEL_TRY_ASSIGN(auto added, r.link.ask_id(cmd::AttachFile{current.id, path.string(), file->first, {}}));
    ORVEL_TRY_ASSIGN(current, draft(std::move(added.second)));
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(file->second.data());
    attached = std::pair(file->first, orvel_engine::api::sha256_hex({bytes, file->second.size()}));
  }

  ORVEL_TRY_ASSIGN(auto submitted, r.link.ask_id(cmd::SendDraft{current.id, current.revision}));
  auto* first = std::get_if<Answer::Submission>(&submitted.second.v);
  if (first == nullptr) return Err(std::string("invalid submission reply"));
  auto followed = accepted(r, std::move(first->value));
  if (!followed) {
    if (followed.error().starts_with("not sent")) return Err(std::string(kind) + ": " + followed.error());
    return Err(std::move(followed).error());
  }
  auto message = std::move(*followed);
  r.link.out() << "sent " << kind << ": account=" << account
               << " gmail_id=" << message.remote_entry.value_or("-")
               << " (a test message; delivery-check --cleanup removes it)\n";
  ORVEL_TRY_ASSIGN(auto mid, stored_mid(r, account, message));
  Sent s;
  s.kind = std::string(kind);
  s.account = account;
  s.subject = current.fields.subject;
  s.first_line = first_line(body);
  s.mid = std::move(mid);
  s.from = current.from.value_or("");
  s.to_name = name;
  s.file = std::move(attached);
  s.remote_entry = message.remote_entry;
  return s;
}

// ---- steps shared by the checks ----

std::vector<std::string> accounts_named(std::span<const std::string> a) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() < 2 || a[i].compare(0, 2, "--") != 0) {
      out.push_back(a[i]);
      continue;
    }
    if (a[i] == "--to" || a[i] == "--from") ++i;
  }
  return out;
}

Res<std::string> stored_mid(Reach& r, const std::string& account, const orvel_api::mail::Outgoing& message) {
  const std::string sent = lower(unbracketed(message.mid));
  if (!message.remote_entry) return sent;
  auto google = gmail(r.profile, account);
  if (!google || !*google) return sent;
  const auto& entry = *message.remote_entry;
  auto looked = r.link.ask_id(cmd::LookUpMessages{account, std::nullopt, {entry}});
  if (!looked) return Err("couldn't read back the test message " + entry + " (" + looked.error() + ")");
  ORVEL_TRY_ASSIGN(auto store, open_store(r.profile));
  ORVEL_TRY_ASSIGN(auto one, stored(store.reader_reads().by_entry(account, entry)));
  const std::string kept = one ? unbracketed(one->second) : std::string();
  if (kept.empty()) {
    r.link.out() << "  note: the test message " << entry
                 << " is stored without a Message-ID (read back: it couldn't be read); following the one it "
                    "was sent with\n";
    return sent;
  }
  if (same_ascii(kept, sent)) return kept;
  r.link.out() << "  note: Gmail gave the test message " << entry << " a Message-ID of its own (sent with <" << sent
               << ">, stored with <" << kept << ">); following Gmail's\n";
  return kept;
}

Res<std::vector<StoredByMid>> arrive(Reach& r, const std::string& account, const std::string& mid,
                                     const std::vector<std::string>& extra, bool inbox, std::string_view label,
                                     std::int64_t seconds) {
  ORVEL_TRY_ASSIGN(const bool google, gmail(r.profile, account));
  const Instant start = r.clock.now();
  Instant due = later(start, std::chrono::seconds(5));
  for (;;) {
    if (google) nudge(r, cmd::LookUpMessages{account, mid, extra});
    else nudge(r, cmd::Sync{account});
    ORVEL_TRY_ASSIGN(auto found, copies(r.profile, account, mid, extra));
    const bool in_inbox =
        std::any_of(found.begin(), found.end(), [](const StoredByMid& c) { return has_role(c.roles, "inbox"); });
    if (in_inbox || (!found.empty() && !inbox)) return found;
    const Instant now = r.clock.now();
    if (now - start > std::chrono::seconds(seconds)) return found;
    if (now >= due) {
      due = later(due, std::chrono::seconds(5));
      r.link.out() << "  t=" << std::chrono::duration_cast<std::chrono::seconds>(now - start).count()
                   << "s waiting for " << label << " in " << account << ": "
                   << (found.empty() ? "not there yet" : "there, not in Inbox yet") << '\n';
    }
    r.clock.sleep_for(std::chrono::seconds(2));
  }
}

std::vector<Arrival> from_sender(const std::vector<StoredByMid>& copies, std::string_view sender,
                                 const std::string& mid) {
  std::vector<Arrival> out;
  for (const auto& c : copies) {
    if (!c.endpoint || !same_ascii(*c.endpoint, sender)) continue;
    out.push_back({c.id, c.conversation, *c.endpoint, mid, c.refs, c.subject});
  }
  return out;
}

Res<std::vector<Arrival>> arrived(Reach& r, const std::string& account, const std::string& sender,
                                  const std::string& mid, const std::vector<std::string>& extra,
                                  std::string_view label) {
  ORVEL_TRY_ASSIGN(auto found, arrive(r, account, mid, extra, true, label, 180));
  return from_sender(found, sender, mid);
}

std::vector<TestMessage> earlier_test_messages(const std::vector<orvel_store::submissions::CheckSent>& rows) {
  std::vector<TestMessage> out;
  for (const auto& c : rows) {
    const auto tag = orvel_store::submission::check_token(c.subject);
    if (!tag) continue;
    out.push_back({c.account, c.mid, c.remote_entry, std::string(*tag)});
  }
  return out;
}

std::vector<TestMessage> sent_test_messages(const std::vector<Sent>& sent, const std::string& tag) {
  std::vector<TestMessage> out;
  for (const auto& s : sent) out.push_back({s.account, s.mid, s.remote_entry, tag});
  return out;
}

std::pair<std::size_t, std::size_t> copy_roles(const std::vector<std::string>& roles) {
  return {static_cast<std::size_t>(std::count(roles.begin(), roles.end(), "inbox")),
          static_cast<std::size_t>(std::count(roles.begin(), roles.end(), "sent"))};
}

std::size_t sent_copies_from(const std::vector<StoredByMid>& copies, std::string_view address) {
  return static_cast<std::size_t>(std::count_if(copies.begin(), copies.end(), [&](const StoredByMid& m) {
    return m.endpoint && same_ascii(*m.endpoint, address) && has_role(m.roles, "sent");
  }));
}

Res<Trashed> trash_check_messages(Reach& r, const std::vector<std::string>& accounts,
                                  std::vector<TestMessage> messages) {
  Trashed t;
  auto& out = r.link.out();
  // Gmail may store a test message under a Message-ID of its own.
  const std::size_t given = messages.size();
  for (std::size_t i = 0; i < given; ++i) {
    const auto m = messages[i];
    if (!m.entry || std::find(accounts.begin(), accounts.end(), m.account) == accounts.end()) continue;
    auto google = gmail(r.profile, m.account);
    if (!google || !*google) continue;
    if (!r.link.ask_id(cmd::LookUpMessages{m.account, std::nullopt, {*m.entry}})) continue;
    ORVEL_TRY_ASSIGN(auto store, open_store(r.profile));
    ORVEL_TRY_ASSIGN(auto one, stored(store.reader_reads().by_entry(m.account, *m.entry)));
    if (!one) continue;
    const std::string kept = unbracketed(one->second);
    if (kept.empty() || same_ascii(kept, unbracketed(m.mid))) continue;
    out << "  note: Gmail stored the test message " << *m.entry
        << " with a Message-ID of its own; its copies are looked for by both\n";
    messages.push_back({m.account, kept, std::nullopt, m.marker});
  }
  for (const auto& account : accounts) {
    ORVEL_TRY_ASSIGN(const bool google, gmail(r.profile, account));
    if (!google) nudge(r, cmd::Sync{account});
    std::set<std::string> seen;
    std::vector<std::string> trash;
    for (const auto& m : messages) {
      const bool own = m.account == account && m.entry.has_value();
      if (google) {
        std::vector<std::string> entries;
        if (own) entries.push_back(*m.entry);
        auto looked = r.link.ask_id(cmd::LookUpMessages{account, m.mid, entries});
        if (!looked) {
          t.left.push_back(account + ": couldn't read back a test message (" + looked.error() + ")");
          continue;
        }
      }
      ORVEL_TRY_ASSIGN(auto found, copies(r.profile, account, m.mid,
                                          own ? std::vector<std::string>{*m.entry} : std::vector<std::string>{}));
      for (const auto& c : found) {
        const bool test = c.subject.find(m.marker) != std::string::npos || (own && c.id == *m.entry);
        if (!test || c.id.find(":out:") != std::string::npos || !seen.insert(c.id).second) continue;
        if (has_role(c.roles, "trash")) ++t.already;
        else trash.push_back(c.id);
      }
    }
    if (trash.empty()) continue;
    const std::size_t n = trash.size();
    auto moved = r.link.ask_id(cmd::TrashMessages{account, trash});
    if (!moved) {
      t.left.push_back(account + ": " + std::to_string(n) + " test messages not trashed (" + moved.error() + ")");
    } else if (auto* count = std::get_if<Answer::Count>(&moved->second.v)) {
      t.trashed += count->value;
      if (count->value < n)
        t.left.push_back(account + ": " + std::to_string(n - count->value) + " test messages not found here");
    }
    // The trash reaches the provider before the check ends, or is said to wait.
    const Instant deadline = later(r.clock.now(), std::chrono::seconds(60));
    for (;;) {
      ORVEL_TRY_ASSIGN(auto asked, r.link.ask_id(cmd::Directory{}));
      auto* page = std::get_if<Answer::Directory>(&asked.second.v);
      if (page == nullptr) return Err(std::string("invalid directory reply"));
      std::uint64_t pending = 0;
      for (const auto& a : page->value.accounts)
        if (a.info.id == account) pending = a.pending_changes;
      if (pending == 0) break;
      if (r.clock.now() >= deadline) {
        t.left.push_back(account + ": " + std::to_string(pending) +
                         " changes not yet at Gmail (they go at the app's next start)");
        break;
      }
      nudge(r, cmd::SyncPages{account, 1});
      (void)r.link.next(later(r.clock.now(), std::chrono::milliseconds(500)));
    }
  }
  return t;
}

Res<std::pair<std::uint64_t, std::uint64_t>> cleanup(Reach& r, const std::vector<std::string>& accounts, bool quiet) {
  std::vector<orvel_store::submissions::CheckSent> earlier;
  {
    ORVEL_TRY_ASSIGN(auto store, open_store(r.profile));
    ORVEL_TRY_ASSIGN(earlier, stored(store.outbox().check_sent(accounts)));
  }
  auto messages = earlier_test_messages(earlier);
  auto& out = r.link.out();
  if (messages.empty()) {
    if (!quiet) out << "cleanup: no test messages from earlier checks\n";
    return std::pair<std::uint64_t, std::uint64_t>(0, 0);
  }
  const std::size_t n = messages.size();
  // Without named accounts the test messages are looked for in every account
  // that sent one.
  std::vector<std::string> in = accounts;
  if (in.empty())
    for (const auto& m : messages)
      if (std::find(in.begin(), in.end(), m.account) == in.end()) in.push_back(m.account);
  ORVEL_TRY_ASSIGN(auto t, trash_check_messages(r, in, std::move(messages)));
  if (quiet && t.trashed == 0 && t.left.empty()) return std::pair<std::uint64_t, std::uint64_t>(0, 0);
  out << "cleanup: " << n << " test messages sent by earlier checks; trashed=" << t.trashed
      << " already_in_trash=" << t.already << " (nothing else touched)\n";
  for (const auto& l : t.left) out << "cleanup left " << l << '\n';
  return std::pair<std::uint64_t, std::uint64_t>(t.trashed, t.left.size());
}

// ---- the delivery check ----

std::string bare(std::string_view mid) {
  return lower(unbracketed(mid));
}

std::string file_bytes(std::size_t index) {
  static constexpr std::uint64_t kSeeds[] = {0x9E3779B97F4A7C15ull, 0xD1B54A32D192ED03ull};
  std::uint64_t x = kSeeds[index % 2];
  std::string out(200'000, '\0');
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<char>((x >> 24) & 0xff);
  }
  return out;
}

std::string token(std::int64_t wall_ms) {
  const auto low = static_cast<std::uint32_t>(static_cast<std::uint64_t>(wall_ms));
  char text[9];
  std::snprintf(text, sizeof text, "%08x", low);
  return text;
}

namespace {

struct Direction {
  std::string label;
  std::string sender, sender_address;
  std::string receiver, receiver_address;
  std::size_t index;
};

struct Verdict {
  std::string label;
  std::vector<std::string> problems;
};

struct Arrived {
  std::size_t sent;  // position in the Sent list
  std::string entry;
  std::string conversation;
};

struct Reply {
  std::string account;
  std::string mid;
  std::optional<std::string> remote_entry;
};

std::string people_debug(const std::vector<orvel_api::mail::Person>& to) {
  std::string out = "[";
  for (std::size_t i = 0; i < to.size(); ++i) {
    if (i > 0) out += ", ";
    out += "(" + json::debug_text(to[i].name) + ", " + json::debug_text(to[i].address) + ")";
  }
  return out + "]";
}

const orvel_api::mail::FileInfo* find_file(const orvel_api::mail::Header& h, const std::string& name) {
  for (const auto& f : h.attachments)
    if (f.name == name || f.original_name == name) return &f;
  return nullptr;
}

Res<std::string> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Err(std::error_code(errno ? errno : ENOENT, std::generic_category()).message());
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad()) return Err(std::error_code(EIO, std::generic_category()).message());
  return bytes;
}

}  // namespace

Outcome run(Reach& r, const std::string& from, const std::string& to, bool allow_send) {
  if (!allow_send)
    return Err(std::string(
        "delivery-check sends real mail between two of your accounts: add --allow-send (sending is allowed for "
        "this run only)"));
  std::vector<orvel_api::mail::AccountInfo> catalog;
  {
    ORVEL_TRY_ASSIGN(auto store, open_store(r.profile));
    ORVEL_TRY_ASSIGN(catalog, stored(store.reader_reads().shown_accounts()));
  }
  auto find = [&](const std::string& word) -> const orvel_api::mail::AccountInfo* {
    for (const auto& a : catalog)
      if (a.name == word || a.id == word) return &a;
    return nullptr;
  };
  const auto* a = find(from);
  const auto* b = find(to);
  if (a == nullptr || b == nullptr) return Err(std::string("both accounts must be in this profile"));
  for (const auto* x : {a, b})
    if (x->kind != "imap" && x->kind != "google") return Err(std::string("mail accounts (Gmail or IMAP) of this profile"));
  for (const auto* x : {a, b})
    if (!x->address || x->address->empty()) return Err(std::string("an account's own address isn't known yet: sync it first"));
  const bool same = a->id == b->id;
  const std::string tok = token(r.clock.wall_ms());
  const std::string marker = "[delivery check " + tok + "]";
  const auto folder = std::filesystem::temp_directory_path() / ("orvel-delivery-" + tok);
  {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return Err(ec.message());
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
    if (ec) return Err(ec.message());
  }
  auto& out = r.link.out();
  out << "delivery-check token=" << tok << " from=" << a->id << " to=" << b->id << '\n';
  std::vector<std::string> accounts = {a->id};
  if (!same) accounts.push_back(b->id);
  ORVEL_TRY(cleanup(r, accounts, true));

  std::vector<Direction> directions;
  if (same) {
    directions.push_back({"self", a->id, *a->address, a->id, *a->address, 0});
  } else {
    directions.push_back({"a-b", a->id, *a->address, b->id, *b->address, 0});
    directions.push_back({"b-a", b->id, *b->address, a->id, *a->address, 1});
  }
  auto own_address = [&](const std::string& id) { return id == a->id ? *a->address : *b->address; };
  auto label_of = [&](const std::string& account) {
    return same ? std::string("self") : account == a->id ? std::string("a-b") : std::string("b-a");
  };

  std::vector<Verdict> verdicts;
  std::vector<Sent> sent;
  for (const auto& d : directions) {
    struct Message {
      std::string kind, subject, body;
      std::optional<std::string> name;
      std::optional<std::pair<std::string, std::string>> file;
    };
    const std::vector<Message> messages = {
        {"plain", marker + " plain " + d.label, "Plain text from " + d.sender_address + ".\nSecond line.\n", {}, {}},
        {"file", marker + " file " + d.label, "A file is attached.\n", {},
         std::pair("delivery-check-" + tok + "-" + d.label + ".bin", file_bytes(d.index))},
        {"non-ASCII", marker + " Prüfung – 検査 ✓ " + d.label, "Grüße aus Zürich, 東京から。\n",
         std::string("Zoë Ñúñez-Łódź"),
         std::pair("Résumé – 東京 " + d.label + ".txt", std::string("Zoë’s naïve café — 東京\n"))},
    };
    for (const auto& m : messages) {
      auto s = send(r, m.kind, d.sender, d.receiver_address, m.name, m.subject, m.body, m.file, std::nullopt, folder);
      if (!s) {
        verdicts.push_back({d.label + " " + m.kind, {s.error()}});
        continue;
      }
      s->to_account = d.receiver;
      sent.push_back(std::move(*s));
    }
  }

  std::vector<Arrived> arrivals;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const auto& s = sent[i];
    const std::string sender = s.from.empty() ? own_address(s.account) : s.from;
    const std::string rcpt = own_address(s.to_account);
    std::vector<std::string> problems;
    std::vector<std::string> extra;
    if (same && s.remote_entry) extra.push_back(*s.remote_entry);
    ORVEL_TRY_ASSIGN(auto found, arrived(r, s.to_account, sender, s.mid, extra, s.kind));
    const std::string label = label_of(s.account) + " " + s.kind;
    if (found.empty()) {
      verdicts.push_back({label, {"did not arrive in 3 minutes"}});
      continue;
    }
    const std::size_t n = found.size();
    std::size_t pick = 0;
    if (same) {
      ORVEL_TRY_ASSIGN(const bool google, gmail(r.profile, s.to_account));
      if (google && n != 1)
        problems.push_back(std::to_string(n) + " messages (Gmail keeps one, in Sent and in Inbox)");
      std::size_t in = 0, out_sent = 0;
      std::optional<std::size_t> first_inbox;
      ORVEL_TRY_ASSIGN(auto store, open_store(r.profile));
      std::vector<std::string> all_roles;
      for (std::size_t k = 0; k < n; ++k) {
        ORVEL_TRY_ASSIGN(auto roles, stored(store.reader_reads().entry_roles(s.to_account, found[k].entry)));
        if (!first_inbox && has_role(roles, "inbox")) first_inbox = k;
        all_roles.insert(all_roles.end(), roles.begin(), roles.end());
      }
      std::tie(in, out_sent) = copy_roles(all_roles);
      if (!(in == 1 && out_sent == 1 && n <= 2))
        problems.push_back(std::to_string(n) + " copies: " + std::to_string(in) + " in Inbox, " +
                           std::to_string(out_sent) + " in Sent");
      pick = first_inbox.value_or(0);
    } else if (n > 1) {
      problems.push_back("arrived " + std::to_string(n) + " times");
    }
    const auto& copy = found[pick];
    if (copy.subject != s.subject)
      problems.push_back("subject " + json::debug_text(copy.subject) + " is not " + json::debug_text(s.subject));

    const orvel_api::list::Key key(s.to_account, copy.conversation);
    std::optional<Answer> last;
    const Instant reading = r.clock.now();
    for (;;) {
      nudge(r, cmd::Hydrate{key, copy.entry});
      ORVEL_TRY_ASSIGN(auto page, r.link.ask_id(cmd::Reader{key, std::nullopt}));
      last = std::move(page.second);
      auto* p = std::get_if<Answer::Reader>(&last->v);
      bool done = !s.file || p == nullptr;
      if (!done)
        for (const auto& m : p->value.messages)
          if (m.header.id == copy.entry && find_file(m.header, s.file->first) != nullptr) done = true;
      if (done || r.clock.now() - reading >= std::chrono::seconds(30)) break;
      r.clock.sleep_for(std::chrono::seconds(1));
    }
    if (auto* p = std::get_if<Answer::Reader>(&last->v)) {
      const orvel_api::reader::ReaderMessage* message = nullptr;
      for (const auto& m : p->value.messages)
        if (m.header.id == copy.entry) message = &m;
      if (message == nullptr) {
        problems.push_back("not in its conversation");
      } else {
        const auto& h = message->header;
        if (h.text.value_or("").find(s.first_line) == std::string::npos) problems.push_back("body differs");
        const bool to_ok = std::any_of(h.to.begin(), h.to.end(), [&](const orvel_api::mail::Person& p) {
          return p.address && same_ascii(*p.address, rcpt) && (!s.to_name || p.name == *s.to_name);
        });
        if (!to_ok) problems.push_back("To differs: " + people_debug(h.to));
        if (s.file) {
          const auto* f = find_file(h, s.file->first);
          if (f == nullptr) {
            std::vector<std::string> names;
            for (const auto& x : h.attachments) names.push_back(x.name);
            problems.push_back("file " + json::debug_text(s.file->first) + " missing: " + json::debug_text(names));
          } else {
            ORVEL_TRY_ASSIGN(auto fetched, r.link.ask_id(cmd::Attachment{key, copy.entry, f->id}));
            if (auto* saved = std::get_if<Answer::Attachment>(&fetched.second.v)) {
              ORVEL_TRY_ASSIGN(auto bytes, read_file(saved->value.path.native()));
              const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
              if (orvel_engine::api::sha256_hex({data, bytes.size()}) != s.file->second)
                problems.push_back("file " + json::debug_text(s.file->first) + " bytes differ");
            } else {
              problems.push_back("file not fetched");
            }
          }
        }
      }
    }
    if (!same) {
      std::vector<std::string> own;
      if (s.remote_entry) own.push_back(*s.remote_entry);
      ORVEL_TRY(arrive(r, s.account, s.mid, own, false, "its Sent copy", 180));
    }
    {
      ORVEL_TRY_ASSIGN(auto store, open_store(r.profile));
      ORVEL_TRY_ASSIGN(auto mine, stored(store.reader_reads().by_mid(s.account, s.mid)));
      const auto c = sent_copies_from(mine, sender);
      if (c != 1 && !same) problems.push_back(std::to_string(c) + " copies in the sender's mail");
    }
    arrivals.push_back({i, copy.entry, copy.conversation});
    verdicts.push_back({label, std::move(problems)});
  }

  std::vector<Reply> replies;
  for (const auto& arrival : arrivals) {
    const auto& s = sent[arrival.sent];
    if (s.kind != "plain") continue;
    const std::string& replier = s.to_account;
    const std::string& addressee = s.account;
    const std::string label = label_of(replier) + " reply";
    const std::string replier_address = own_address(replier);
    std::vector<std::string> problems;
    auto answer = send(r, "reply", replier, own_address(addressee), std::nullopt, "", "Reply from " + replier_address + ".\n",
                       std::nullopt, std::pair(arrival.conversation, arrival.entry), folder);
    if (!answer) {
      verdicts.push_back({label, {answer.error()}});
      continue;
    }
    replies.push_back({replier, answer->mid, answer->remote_entry});
    std::vector<std::string> extra;
    if (same && answer->remote_entry) extra.push_back(*answer->remote_entry);
    ORVEL_TRY_ASSIGN(auto found, arrived(r, addressee, answer->from.empty() ? replier_address : answer->from,
                                         answer->mid, extra, "the reply"));
    const std::size_t allowance = same ? 2 : 1;
    if (found.empty() || found.size() > allowance) {
      problems.push_back("arrived " + std::to_string(found.size()) + " times");
    } else {
      if (lower(found[0].refs).find(lower(s.mid)) == std::string::npos)
        problems.push_back("References don't name the message it answers");
      std::string subject;
      for (const auto& x : sent)
        if (x.mid == s.mid) {
          subject = x.subject;
          break;
        }
      ORVEL_TRY_ASSIGN(auto store, open_store(r.profile));
      ORVEL_TRY_ASSIGN(auto like, stored(store.reader_reads().find_by_subject(addressee, subject)));
      if (std::none_of(like.begin(), like.end(),
                       [&](const orvel_store::identity::SubjectRow& m) { return std::get<1>(m) == found[0].conversation; }))
        problems.push_back("not in the conversation it answers");
    }
    verdicts.push_back({label, std::move(problems)});
  }

  std::vector<TestMessage> all = sent_test_messages(sent, marker);
  for (const auto& x : replies) all.push_back({x.account, x.mid, x.remote_entry, marker});
  ORVEL_TRY_ASSIGN(auto t, trash_check_messages(r, accounts, std::move(all)));
  {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
  std::size_t failed = 0;
  for (const auto& v : verdicts) {
    if (v.problems.empty()) {
      out << "pass " << v.label << '\n';
      continue;
    }
    ++failed;
    out << "fail " << v.label << ": ";
    for (std::size_t k = 0; k < v.problems.size(); ++k) out << (k ? "; " : "") << v.problems[k];
    out << '\n';
  }
  for (const auto& l : t.left) out << "left " << l << '\n';
  out << "result=" << (failed == 0 ? "pass" : "fail") << " messages=" << verdicts.size() << " failed=" << failed
      << " test_messages_trashed=" << t.trashed << " left=" << t.left.size() << '\n';
  if (failed > 0) return Err(std::string("delivery check failed"));
  return {};
}

Outcome delivery_check_call(Call& call) {
  ClientLink link(call.client);
  SteadyWaitClock clock;
  Reach r{link, call.client.profile(), clock};
  const auto& w = call.words;
  const bool allow = std::find(w.begin() + 3, w.end(), "--allow-send") != w.end();
  return run(r, w[1], w[2], allow);
}

Outcome cleanup_words(Reach& r, std::span<const std::string> words) {
  const auto names = accounts_named(words);
  std::vector<orvel_api::mail::AccountInfo> catalog;
  {
    ORVEL_TRY_ASSIGN(auto store, open_store(r.profile));
    ORVEL_TRY_ASSIGN(catalog, stored(store.reader_reads().shown_accounts()));
  }
  std::vector<std::string> ids;
  for (const auto& name : names) {
    const auto a = std::find_if(catalog.begin(), catalog.end(),
                                [&](const orvel_api::mail::AccountInfo& x) { return x.id == name || x.name == name; });
    if (a == catalog.end()) return Err(name + " isn't an account of this profile");
    ids.push_back(a->id);
  }
  ORVEL_TRY_ASSIGN(const auto done, cleanup(r, ids, false));
  if (done.second != 0) return Err("cleanup left " + std::to_string(done.second) + " (see above)");
  return {};
}

Outcome cleanup_call(Call& call) {
  ClientLink link(call.client);
  SteadyWaitClock clock;
  Reach r{link, call.client.profile(), clock};
  return cleanup_words(r, call.words.subspan(1));
}

}  // namespace orvelctl::engine::delivery
