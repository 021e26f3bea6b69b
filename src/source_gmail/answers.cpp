#include "source_gmail/answers.hpp"

#include "source_gmail/answers_decode.hpp"
#include "source_gmail/answers_records.hpp"

namespace source_gmail {

namespace {

std::string_view as_text(std::span<const std::byte> body) {
  return std::string_view(reinterpret_cast<const char*>(body.data()), body.size());
}

std::string history_line(const HistoryPage& page) {
  size_t events = 0;
  for (const History& h : page.history.items) {
    events += h.messages_added.items.size() + h.messages_deleted.items.size() +
              h.labels_added.items.size() + h.labels_removed.items.size();
  }
  std::string out = "ok records=" + std::to_string(page.history.items.size());
  out += " events=" + std::to_string(events);
  out += page.next_page_token ? " next=true" : " next=false";
  return out;
}

std::string id_line(const Id& id) {
  return "ok id=" + std::to_string(id.id.size()) + " thread=" + std::to_string(id.thread_id.size());
}

}  // namespace

orvel_core::Result<ProfileAnswer, orvel_source::SourceError> profile_answer(std::string_view body) {
  auto r = http::decode<Profile>("getProfile", body);
  if (!r) return orvel_core::Err(std::move(r).error());
  // A profile without an address is no account this program can use.
  if (r->email_address.find('@') == std::string::npos)
    return orvel_core::Err(orvel_source::SourceError::Protocol{});
  return ProfileAnswer{std::move(r->email_address), std::move(r->history_id.value),
                       r->messages_total.value};
}

orvel_core::Result<ProfileAnswer, orvel_source::SourceError> profile_answer(
    std::span<const std::byte> body) {
  return profile_answer(as_text(body));
}

orvel_core::Result<Verdict, orvel_source::SourceError> answer_check(std::string_view kind,
                                                                    std::string_view body) {
  using Out = orvel_core::Result<Verdict, orvel_source::SourceError>;
  auto worded = [](auto r, auto line) -> Out {
    if (!r) return orvel_core::Err(std::move(r).error());
    return Verdict(line(*r));
  };
  if (kind == "history.list") return worded(http::decode<HistoryPage>(kind, body), history_line);
  if (kind == "labels.list") {
    return worded(http::decode<Labels>(kind, body), [](const Labels& l) {
      return "ok labels=" + std::to_string(l.labels.items.size());
    });
  }
  if (kind == "labels.create" || kind == "messages.send")
    return worded(http::decode<Id>(kind, body), id_line);
  return Verdict(UnknownKind{});
}

orvel_core::Result<Verdict, orvel_source::SourceError> answer_check(
    std::string_view kind, std::span<const std::byte> body) {
  return answer_check(kind, as_text(body));
}

}  // namespace source_gmail
