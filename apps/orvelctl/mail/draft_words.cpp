#include "orvelctl/mail/draft_words.hpp"

#include <algorithm>
#include <istream>
#include <ostream>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "orvel_api/command/command.hpp"
#include "orvel_api/command/compose.hpp"
#include "orvel_api/command/reading.hpp"
#include "orvel_store/store.hpp"
#include "orvel_text/utf8.hpp"
#include "orvelctl/words.hpp"

namespace orvelctl::engine::sending {

namespace {

namespace cmd = orvel_api::command;
using orvel_api::answer::Answer;
using orvel_api::answer::Event;
using orvel_api::list::Key;
using orvel_core::Err;
using orvel_core::json::debug_text;
using orvel_mail::Draft;

using words::parse_i64;
using words::parse_u64;

// One byte more than a draft field may hold, so that the engine's own size
// check sees a text that is too long.
constexpr std::size_t kInputLimit = 1'048'577;
constexpr std::chrono::seconds kFilesWait{120};
constexpr std::chrono::milliseconds kFilesStep{100};
constexpr std::chrono::milliseconds kChangeStep{200};

orvel_core::Result<Draft, std::string> ask_draft(Desk& desk, cmd::Command command) {
  ORVEL_TRY_ASSIGN(auto answer, ask(desk, std::move(command)));
  return draft(std::move(answer));
}

// Asks `command` and prints the draft it answers with.
Outcome ask_print_draft(Desk& desk, cmd::Command command) {
  ORVEL_TRY_ASSIGN(auto d, ask_draft(desk, std::move(command)));
  print_draft(desk.link.out(), d);
  return {};
}

std::string_view flag(bool b) {
  return b ? "true" : "false";
}

// Standard input to its end, at most kInputLimit bytes, as UTF-8 text.
orvel_core::Result<std::string, std::string> read_input(std::istream& in) {
  std::string text(kInputLimit, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return Err(std::string("failed to read standard input"));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (!orvel_text::valid_utf8(text)) return Err(std::string("stream did not contain valid UTF-8"));
  return text;
}

// The conversation that holds `entry` in `account`, read from the profile's
// database without the writer's lock.
orvel_core::Result<std::string, std::string> conversation_of(const Desk& desk,
                                                             const std::string& account,
                                                             const std::string& entry) {
  auto store = orvel_store::Store::open(desk.profile, false);
  if (!store) return Err(store.error().message());
  auto conversation = store->connection().query_optional<std::string>(
      "SELECT conversation FROM entries WHERE a=?1 AND id=?2", account, entry);
  if (!conversation) return Err(conversation.error().message());
  if (!*conversation) return Err(std::string("message not synced"));
  return std::move(**conversation);
}

bool space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim_end(std::string_view text) {
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// The last component of `path`; nothing for a path that ends at the root,
// at "." or at "..".
std::optional<std::string> last_component(std::string_view path) {
  for (;;) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path.ends_with("/.")) {
      path.remove_suffix(1);
      continue;
    }
    break;
  }
  const auto slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  return std::string(last);
}

bool fetching(const Draft& d) {
  return std::any_of(d.attachments.begin(), d.attachments.end(), [](const auto& a) {
    return std::holds_alternative<orvel_mail::AttachState::Fetching>(a.state.v);
  });
}

orvel_core::Result<std::uint64_t, std::string> number_option(Words rest, std::string_view name,
                                                             std::uint64_t fallback) {
  auto value = look_up(rest, name);
  if (!value) return fallback;
  return parse_u64(*value);
}

Instant after_ms(Instant from, std::uint64_t ms) {
  const std::uint64_t cap = std::numeric_limits<std::int64_t>::max() / 1'000'000;
  return later(from, std::chrono::milliseconds(std::min(ms, cap)));
}

}  // namespace

std::string_view authored_body(const Draft& d) {
  std::string_view body = d.fields.body;
  if (d.quote.empty()) return body;
  const std::string tail = "\n\n" + d.quote;
  if (body.ends_with(tail)) body.remove_suffix(tail.size());
  return body;
}

Outcome compose(Desk& desk, Words words) {
  const std::string account = words[1];
  std::vector<std::string_view> rest(words.begin() + 2, words.end());
  std::optional<std::string> from;
  if (words.size() > 3 && words[words.size() - 2] == "--from") {
    from = words.back();
    rest.resize(rest.size() - 2);
  }
  orvel_mail::Mode mode = orvel_mail::Mode::New;
  std::optional<std::string> parent;
  if (rest.size() == 1) {
    if (rest[0] != "new") return fail("invalid compose arguments");
  } else if (rest.size() == 2) {
    if (rest[0] == "reply") mode = orvel_mail::Mode::Reply;
    else if (rest[0] == "reply-all") mode = orvel_mail::Mode::ReplyAll;
    else if (rest[0] == "forward") mode = orvel_mail::Mode::Forward;
    else return fail("unknown compose mode");
    parent = std::string(rest[1]);
  } else if (rest.size() > 2) {
    return fail("invalid compose arguments");
  }
  if (parent) {
    ORVEL_TRY_ASSIGN(auto conversation, conversation_of(desk, account, *parent));
    ORVEL_TRY(ask(desk, cmd::Hydrate{Key(account, conversation), *parent}));
  }
  return ask_print_draft(desk, cmd::BeginDraft{from, account, mode, parent, std::nullopt});
}

Outcome draft_save(Desk& desk, Words words) {
  const std::string id = words[1];
  ORVEL_TRY_ASSIGN(auto d, ask_draft(desk, cmd::GetDraft{id}));
  orvel_mail::Fields fields = d.fields;
  fields.body = std::string(authored_body(d));
  std::string quote = d.quote;
  std::optional<std::string> from;
  std::set<std::string_view> seen;
  for (std::size_t i = 3; i < words.size(); ++i) {
    const std::string_view option = words[i];
    const bool has_value = i + 1 < words.size();
    if (option == "--to" || option == "--cc" || option == "--bcc") {
      auto& list = option == "--to" ? fields.to : option == "--cc" ? fields.cc : fields.bcc;
      if (seen.insert(option).second) list.clear();
      if (!has_value) return fail("missing recipient");
      if (!words[++i].empty()) list.push_back(words[i]);
    } else if (option == "--from") {
      if (!has_value) return fail("missing from");
      from = words[++i];
    } else if (option == "--subject") {
      if (!has_value) return fail("missing subject");
      fields.subject = words[++i];
    } else if (option == "--body-stdin") {
      ORVEL_TRY_ASSIGN(fields.body, read_input(desk.in));
    } else if (option == "--prepend-stdin") {
      ORVEL_TRY_ASSIGN(auto text, read_input(desk.in));
      fields.body = text + fields.body;
    } else if (option == "--quote-stdin") {
      ORVEL_TRY_ASSIGN(quote, read_input(desk.in));
    } else {
      return fail("invalid draft option");
    }
  }
  ORVEL_TRY_ASSIGN(auto revision, parse_i64(words[2]));
  return ask_print_draft(desk, cmd::SaveDraftParts{id, revision, std::move(fields), std::move(quote),
                                                   std::move(from)});
}

Outcome draft_show(Desk& desk, Words words) {
  const std::string id = words[1];
  const Instant deadline = later(desk.clock.now(), kFilesWait);
  ORVEL_TRY_ASSIGN(auto d, ask_draft(desk, cmd::GetDraft{id}));
  auto& out = desk.link.out();
  if (words.size() == 2) {
    print_draft(out, d);
  } else if (words[2] == "--recipients") {
    out << "to=" << debug_text(d.fields.to) << " cc=" << debug_text(d.fields.cc)
        << " bcc=" << debug_text(d.fields.bcc) << '\n';
  } else if (words[2] == "--parts") {
    out << "authored=" << in_quotes(authored_body(d)) << " quote=" << in_quotes(d.quote) << '\n';
  } else {
    if (words.size() == 4) {
      while (fetching(d) && desk.clock.now() < deadline) {
        desk.clock.sleep_for(kFilesStep);
        ORVEL_TRY_ASSIGN(d, ask_draft(desk, cmd::GetDraft{id}));
      }
    }
    out << "revision=" << d.revision << " files=" << d.attachments.size() << '\n';
    for (const auto& a : d.attachments)
      out << "file id=" << a.id << " name=" << in_quotes(a.name) << " mime=" << a.mime
          << " size=" << a.size << " state=" << debug_text(a.state) << " blob=" << flag(!a.blob.empty())
          << " sha256=" << a.sha256 << '\n';
  }
  return {};
}

Outcome draft_list(Desk& desk, Words words) {
  ORVEL_TRY_ASSIGN(auto answer, ask(desk, cmd::ListDrafts{words[1]}));
  if (const auto* ids = std::get_if<Answer::DraftIds>(&answer.v))
    for (const auto& id : ids->value) desk.link.out() << "draft=" << id << '\n';
  return {};
}

Outcome draft_rows(Desk& desk, Words words) {
  ORVEL_TRY_ASSIGN(auto answer, ask(desk, cmd::DraftRows{words[1], 100}));
  if (const auto* rows = std::get_if<Answer::DraftRows>(&answer.v))
    for (const auto& r : rows->value)
      desk.link.out() << "row=" << r.id << " local=" << flag(r.local) << " on_server=" << flag(r.on_server)
                      << " revision=" << r.revision << " subject=" << r.subject << '\n';
  return {};
}

Outcome draft_discard(Desk& desk, Words words) {
  ORVEL_TRY_ASSIGN(auto revision, parse_i64(words[2]));
  ORVEL_TRY(ask(desk, cmd::DiscardDraft{words[1], revision}));
  desk.link.out() << "state=discarded\n";
  return {};
}

Outcome draft_undo_discard(Desk& desk, Words words) {
  ORVEL_TRY_ASSIGN(auto revision, parse_i64(words[2]));
  return ask_print_draft(desk, cmd::UndoDiscardDraft{words[1], revision});
}

Outcome draft_continue(Desk& desk, Words words) {
  return ask_print_draft(desk, cmd::ContinueDraft{words[1], words[2]});
}

Outcome draft_flush(Desk& desk, Words words) {
  return ask_print(desk, cmd::FlushDraft{words[1]});
}

Outcome draft_resolve(Desk& desk, Words words) {
  return ask_print(desk, cmd::ResolveDraft{words[1], orvel_api::reader::DraftKeep::Local});
}

Outcome draft_cleanup(Desk& desk, Words words) {
  return ask_print(desk, cmd::CleanDrafts{words[1]});
}

Outcome draft_follow(Desk& desk, Words words) {
  auto changes = desk.broadcasts.drafts();
  const Instant start = desk.clock.now();
  ORVEL_TRY_ASSIGN(auto seconds, parse_u64(words[1]));
  const Instant deadline = after_ms(start, seconds > UINT64_MAX / 1000 ? UINT64_MAX : seconds * 1000);
  for (;;) {
    if (desk.clock.now() >= deadline) return {};
    ORVEL_TRY(take_event(desk, std::min(later(desk.clock.now(), kChangeStep), deadline)));
    for (;;) {
      auto change = changes.try_recv();
      if (!change) {
        if (change.error().kind == orvel_core::task::RecvErrorKind::Lagged) continue;
        break;
      }
      desk.link.out() << "t_ms=" << since_ms(desk, start) << " draft=" << change->id
                      << " server=" << debug_text(change->server) << '\n';
    }
  }
}

Outcome draft_type(Desk& desk, Words words) {
  const std::string id = words[1];
  const Words rest = words.subspan(2);
  ORVEL_TRY_ASSIGN(auto times, number_option(rest, "--times", 1));
  ORVEL_TRY_ASSIGN(auto every_ms, number_option(rest, "--every-ms", 500));
  ORVEL_TRY_ASSIGN(auto then_wait, number_option(rest, "--then-wait", 0));
  const std::string word(look_up(rest, "--word").value_or("more"));
  auto changes = desk.broadcasts.drafts();
  const Instant start = desk.clock.now();
  auto& out = desk.link.out();
  for (std::uint64_t i = 0; i < times; ++i) {
    ORVEL_TRY_ASSIGN(auto d, ask_draft(desk, cmd::GetDraft{id}));
    orvel_mail::Fields fields = d.fields;
    fields.body = std::string(trim_end(authored_body(d))) + " " + word;
    ORVEL_TRY_ASSIGN(auto saved, ask_draft(desk, cmd::SaveDraftParts{id, d.revision, std::move(fields),
                                                                     d.quote, std::nullopt}));
    out << "t_ms=" << since_ms(desk, start) << " typed revision=" << saved.revision << '\n';
    ORVEL_TRY(idle(desk, after_ms(desk.clock.now(), every_ms)));
  }
  const Instant deadline =
      after_ms(desk.clock.now(), then_wait > UINT64_MAX / 1000 ? UINT64_MAX : then_wait * 1000);
  for (;;) {
    auto change = changes.try_recv();
    if (change) {
      out << "t_ms=" << since_ms(desk, start) << " server=" << debug_text(change->server) << '\n';
      continue;
    }
    if (change.error().kind == orvel_core::task::RecvErrorKind::Lagged) continue;
    if (desk.clock.now() >= deadline) return {};
    ORVEL_TRY(take_event(desk, std::min(later(desk.clock.now(), kChangeStep), deadline)));
  }
}

Outcome attach(Desk& desk, Words words) {
  const Instant start = desk.clock.now();
  const Words rest = words.subspan(3);
  std::optional<std::string> name;
  if (auto given = look_up(rest, "--name")) name = std::string(*given);
  else name = last_component(words[2]);
  if (!name) return fail("name required");
  std::optional<std::string> mime;
  if (auto given = look_up(rest, "--mime")) mime = std::string(*given);
  ORVEL_TRY_ASSIGN(auto answer, ask(desk, cmd::AttachFile{words[1], words[2], *name, mime}));
  const auto* attached = std::get_if<Answer::Attached>(&answer.v);
  if (attached == nullptr) return fail("invalid attach reply");
  const auto& a = attached->attachment;
  desk.link.out() << "attached id=" << a.id << " name=" << in_quotes(a.name) << " mime=" << a.mime
                  << " size=" << a.size << " state=" << debug_text(a.state)
                  << " revision=" << attached->draft.draft.revision << " ms=" << since_ms(desk, start)
                  << " sha256=" << a.sha256 << '\n';
  return {};
}

Outcome attach_part(Desk& desk, Words words) {
  const std::string account = words[2];
  const std::string entry = words[3];
  ORVEL_TRY_ASSIGN(auto conversation, conversation_of(desk, account, entry));
  ORVEL_TRY_ASSIGN(auto answer,
                   ask(desk, cmd::AttachPart{words[1], Key(account, conversation), entry, words[4]}));
  const auto* attached = std::get_if<Answer::Attached>(&answer.v);
  if (attached == nullptr) return fail("invalid attach reply");
  const auto& a = attached->attachment;
  desk.link.out() << "attached id=" << a.id << " name=" << in_quotes(a.name) << " size=" << a.size
                  << " state=" << debug_text(a.state) << " revision=" << attached->draft.draft.revision
                  << '\n';
  return {};
}

Outcome detach(Desk& desk, Words words) {
  return ask_print_draft(desk, cmd::RemoveAttachment{words[1], words[2]});
}

}  // namespace orvelctl::engine::sending
