#include "orvelctl/reading/reader_commands.hpp"

#include <algorithm>
#include <ostream>

#include "orvel_api/command/reading.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_core/unicode.hpp"
#include "orvelctl/engine_client.hpp"
#include "orvelctl/engine_words.hpp"
#include "orvelctl/usage.hpp"

namespace orvelctl::engine {

namespace cmd = orvel_api::command;
namespace list = orvel_api::list;
namespace reader_ns = orvel_api::reader;
using orvel_api::answer::Answer;
using orvel_api::answer::Event;
using orvel_core::Err;
using orvel_core::json::debug_text;
using orvel_core::views::PresetId;

namespace {

std::string boolean(bool b) {
  return b ? "true" : "false";
}

bool loaded(const reader_ns::ReaderMessage& m) {
  return std::holds_alternative<reader_ns::ContentState::Loaded>(m.content.v);
}

const reader_ns::ReaderMessage* find_message(const reader_ns::ReaderPage& page,
                                             const std::string& id) {
  for (const auto& m : page.messages)
    if (m.header.id == id) return &m;
  return nullptr;
}

Outcome usage() {
  return Err(std::string(kUsage));
}

}  // namespace

// ---- lines ----

std::string message_lines(const reader_ns::ReaderMessage& m) {
  const auto& h = m.header;
  std::string s = "message=" + h.id + " problem=" + debug_text(h.problem) +
                  " cut=" + debug_text(m.text_cut) + " state=" + debug_text(m.content) +
                  " text=" + debug_text(m.text) + " size_estimate=" + debug_text(h.size_estimate) +
                  " unread=" + boolean(h.unread) + " starred=" + boolean(h.starred) +
                  " boxes=" + debug_text(h.mailboxes) +
                  " preview_chars=" + std::to_string(orvel_core::unicode::count_chars(h.preview)) +
                  "\n";
  s += "  images_allowed=" + boolean(h.images_allowed) + " automated=" + debug_text(h.automated) +
       "\n";
  if (h.unsubscribe) s += "  unsubscribe " + debug_text(*h.unsubscribe) + "\n";
  for (const auto& f : h.attachments) {
    s += "part id=" + f.id + " name=" + debug_text(f.name) +
         " original=" + debug_text(f.original_name) + " mime=" + f.mime +
         " size=" + std::to_string(f.size) + " estimated=" + boolean(f.size_estimated) +
         " too_large=" + boolean(f.too_large) + " inline=" + boolean(f.inline_) +
         " cached=" + boolean(f.cached) + " detected=" + debug_text(f.detected) + "\n";
    if (f.calendar) s += "  calendar " + debug_text(*f.calendar) + "\n";
    if (f.message) s += "  message " + debug_text(*f.message) + "\n";
  }
  return s;
}

std::string preview_line(const reader_ns::ReaderMessage& m) {
  return "preview=" + debug_text(m.header.preview);
}

std::string final_line(const reader_ns::ReaderMessage& m) {
  const auto& h = m.header;
  const std::string_view text =
      h.text ? orvel_core::unicode::trim_end(*h.text) : std::string_view();
  return "message=" + h.id + " state=" + debug_text(m.content) + " text=" + std::string(text) +
         " attachments=" + std::to_string(h.attachments.size());
}

std::string opened_line(const Answer::Opened& opened) {
  return "opened=" + opened.reader.key.id + " members=" + std::to_string(opened.reader.total) +
         " local_mark_read=" + boolean(opened.undo.has_value());
}

std::optional<std::string> epoch_line(std::uint64_t epoch, const list::ListPage& page) {
  for (const auto& s : page.sections) {
    if (s.id != std::string_view("new")) continue;
    return "epoch=" + std::to_string(epoch) + " new_section=" + std::to_string(s.count.total) +
           " unread=" + std::to_string(s.count.unread);
  }
  return std::nullopt;
}

std::string match_line(const list::MessageMatch& match) {
  return match.message + " sender=" + debug_text(match.sender) + " text=" + debug_text(match.text) +
         " loaded=" + boolean(match.loaded);
}

// ---- the hydration wait ----

orvel_core::Result<Hydrated, std::string> hydrate_wait(Link& link, const list::Key& key,
                                                       const std::string& message,
                                                       std::chrono::nanoseconds wait) {
  auto asked = link.submit(cmd::Hydrate{key, message});
  if (!asked) return Err(asked.error().message());
  const std::uint64_t hydrate_id = *asked;
  Hydrated result;
  bool hydrated = false;
  std::optional<std::uint64_t> reread;
  bool reread_answered = false;
  auto request_reread = [&]() -> Outcome {
    auto id = link.submit(cmd::Reader{key, std::nullopt});
    if (!id) return Err(id.error().message());
    reread = *id;
    return {};
  };
  while (!hydrated || !reread_answered) {
    auto event = link.next(std::chrono::steady_clock::now() + wait);
    if (!event) return Err(std::string("hydration timed out"));
    if (auto* reply = std::get_if<Event::Reply>(&event->v)) {
      if (reply->id == hydrate_id) {
        if (!reply->result) result.failed = reply->result.error().message();
        if (!reread) ORVEL_TRY(request_reread());
        hydrated = true;
      } else if (reread && reply->id == *reread && !reread_answered) {
        if (!reply->result) return Err(reply->result.error().message());
        if (const auto* page = std::get_if<Answer::Reader>(&reply->result->v))
          if (const auto* m = find_message(page->value, message))
            link.out() << "message=" << m->header.id << " state=" << debug_text(m->content)
                       << '\n';
        reread_answered = true;
      }
      continue;
    }
    if (const auto* notice = std::get_if<Event::Notice>(&event->v)) {
      const auto* changed = std::get_if<orvel_api::answer::Notice::Changed>(&notice->notice.v);
      if (changed != nullptr && changed->reader && !reread &&
          std::find(changed->threads.begin(), changed->threads.end(), key) !=
              changed->threads.end())
        ORVEL_TRY(request_reread());
    }
  }
  return result;
}

// ---- commands ----

Outcome reader(Link& link, Words words, bool preview, bool hydrate) {
  if (words.size() < 3) return usage();
  const list::Key key{words[1], words[2]};
  std::ostream& out = link.out();
  std::optional<std::string> failed;
  ORVEL_TRY_ASSIGN(auto first, link.ask_id(cmd::Reader{key, std::nullopt}));
  if (const auto* page = std::get_if<Answer::Reader>(&first.second.v)) {
    if (preview) {
      for (const auto& m : page->value.messages) out << preview_line(m) << '\n';
      return {};
    }
    for (const auto& m : page->value.messages) {
      out << message_lines(m);
      if (!hydrate || loaded(m)) continue;
      ORVEL_TRY_ASSIGN(auto waited, hydrate_wait(link, key, m.header.id));
      if (waited.failed) failed = std::move(waited.failed);
    }
  }
  ORVEL_TRY_ASSIGN(auto last, link.ask_id(cmd::Reader{key, std::nullopt}));
  if (const auto* page = std::get_if<Answer::Reader>(&last.second.v))
    for (const auto& m : page->value.messages) out << final_line(m) << '\n';
  if (failed) return Err(std::move(*failed));
  return {};
}

Outcome open(Link& link, Words words) {
  if (words.size() < 3) return usage();
  const list::Key key{words[1], words[2]};
  const bool editorial = opt(words.subspan(3), "--preset") == std::optional<std::string_view>("editorial");
  auto query = default_query(editorial ? PresetId::Editorial : PresetId::Column);
  ORVEL_TRY_ASSIGN(auto first, link.ask_id(cmd::View{query}));
  const auto* view = std::get_if<Answer::View>(&first.second.v);
  if (view == nullptr) return Err(std::string("missing view"));
  ORVEL_TRY_ASSIGN(auto reply, link.ask_id(cmd::Open{key, query, view->value.revision}));
  std::ostream& out = link.out();
  if (const auto* opened = std::get_if<Answer::Opened>(&reply.second.v))
    out << opened_line(*opened) << '\n';
  if (!editorial) return {};
  for (std::uint64_t epoch : {0, 1}) {
    query.epoch = epoch;
    ORVEL_TRY_ASSIGN(auto again, link.ask_id(cmd::View{query}));
    if (const auto* page = std::get_if<Answer::View>(&again.second.v))
      if (auto line = epoch_line(epoch, page->value)) out << *line << '\n';
  }
  return {};
}

Outcome find_in(Link& link, Words words) {
  if (words.size() != 4) return usage();
  ORVEL_TRY_ASSIGN(auto reply,
                   link.ask_id(cmd::FindInConversation{list::Key{words[1], words[2]}, words[3]}));
  const auto* matches = std::get_if<Answer::ConversationMatches>(&reply.second.v);
  if (matches == nullptr) return Err(std::string("bad answer"));
  for (const auto& m : matches->value) link.out() << match_line(m) << '\n';
  return {};
}

Outcome reader_handler(Call& call) {
  ClientLink link(call.client);
  return reader(link, call.words, call.flags.preview, call.flags.hydrate);
}

}  // namespace orvelctl::engine
