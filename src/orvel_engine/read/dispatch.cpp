// The table of read-only commands. One selection on the command kind; the
// limits of the table are applied before the store is asked, and every store
// failure becomes the answer as its Fault.

#include "orvel_engine/read/dispatch.hpp"

#include <boost/mp11/algorithm.hpp>

#include "orvel_api/command/kinds.hpp"
#include "orvel_core/unicode.hpp"
#include "orvel_engine/list/previews.hpp"
#include "orvel_engine/list/search_arms.hpp"
#include "orvel_engine/list/splits.hpp"
#include "orvel_engine/list/summaries.hpp"
#include "orvel_engine/list/view_page.hpp"
#include "orvel_engine/read/ask.hpp"
#include "orvel_engine/read/directory.hpp"
#include "orvel_engine/read/files.hpp"
#include "orvel_engine/read/mail_facts.hpp"
#include "orvel_engine/read/message_search.hpp"
#include "orvel_engine/read/meta.hpp"
#include "orvel_engine/read/reader.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/facts/mail_facts.hpp"
#include "orvel_store/projection/projection.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/queries/queries.hpp"
#include "orvel_store/reading/reader_reads.hpp"
#include "orvel_store/search.hpp"
#include "orvel_store/search/searcher.hpp"
#include "orvel_store/triage/screener.hpp"
#include "orvel_store/triage/triage.hpp"

namespace orvel_engine::read {

namespace cmd = orvel_api::command;
using orvel_api::answer::Answer;
using orvel_api::fault::Fault;
using orvel_core::Err;

namespace {

template <class K>
constexpr std::size_t read_kind = boost::mp11::mp_find<cmd::Command::Variant, K>::value;

Answered invalid() { return Err(Fault(Fault::Invalid{})); }

std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return *text;
}

// The store's result as the answer of kind A, or its failure as a Fault.
template <class A, class T>
Answered answer_as(orvel_store::Result<T> result) {
  if (!result) return Err(orvel_store::to_fault(result.error()));
  return Answer(A{std::move(*result)});
}

Answered locate(orvel_store::Store& store, const std::string& conversation) {
  auto account = store.queries().thread_owner(conversation);
  if (!account) return Err(orvel_store::to_fault(account.error()));
  return Answer(Answer::Located{orvel_api::list::Key(std::move(*account), conversation)});
}

Answered watch(orvel_store::Store& store, const cmd::WatchEvents& w) {
  auto page = store.queries().watch_events(w.after, clamp_limit(w.limit, kWatchEventsMost), view_of(w.account), w.types);
  if (!page) return Err(orvel_store::to_fault(page.error()));
  return Answer(Answer::WatchEvents{std::move(page->events), page->next, page->more});
}

Answered triage(orvel_store::Store& store, const std::vector<orvel_api::list::Key>& keys, Context& context) {
  if (keys.size() > kTriageKeysMost) return invalid();
  return answer_as<Answer::ConversationTriage>(store.queries().conversation_triage(keys, context.now().now_ms));
}

Answered months(orvel_store::Store& store, const std::string& scope_text, Context& context) {
  const auto clock = context.now();
  auto scope = store.read_model().list_scope(scope_text, clock.now_ms);
  if (!scope) return Err(orvel_store::to_fault(scope.error()));
  return answer_as<Answer::MonthCounts>(store.read_model().month_counts(*scope, clock.offset_ms(clock.now_ms)));
}

Answered body(orvel_store::Store& store, const cmd::Body& b) {
  auto html = store.mail_facts().html_original(b.key.account, b.key.id, b.message);
  if (!html) return Err(orvel_store::to_fault(html.error()));
  std::optional<orvel_api::bytes::Bytes> bytes;
  if (*html) bytes.emplace(std::vector<std::uint8_t>((*html)->begin(), (*html)->end()));
  return Answer(Answer::Body{std::move(bytes)});
}

Answered list_changes(orvel_store::Store& store, const cmd::ListChanges& c) {
  auto feed = store.queries().slot_changes(c.scope, c.since, clamp_limit(c.limit, kListChangesMost));
  if (!feed) return Err(orvel_store::to_fault(feed.error()));
  // Without every change the client reads the list again.
  if (!*feed || !(*feed)->complete) return Answer(Answer::Changes{std::nullopt});
  using Kind = orvel_api::list::RowChangeKind;
  orvel_api::list::ChangeFeed out;
  out.revision = (*feed)->revision;
  std::vector<orvel_api::list::Key> shown;
  for (auto& change : (*feed)->changes) {
    const Kind kind = change.kind == "appeared" ? Kind::Appeared
                      : change.kind == "left"   ? Kind::Left
                      : change.kind == "moved"  ? Kind::Moved
                                                : Kind::Changed;
    orvel_api::list::Key key(std::move(change.account), std::move(change.conversation));
    if (kind != Kind::Left) shown.push_back(key);
    out.changes.push_back({std::move(key), kind, change.date, change.old_date});
  }
  auto rows = list::summaries(store, c.scope, shown);
  if (!rows) return Err(std::move(rows).error());
  out.rows = std::move(*rows);
  return Answer(Answer::Changes{std::move(out)});
}

}  // namespace

std::optional<std::uint64_t> store_limit(const cmd::Command& command) {
  const auto& v = command.v;
  switch (v.index()) {
    case read_kind<cmd::DraftRows>:
      return clamp_limit(std::get<cmd::DraftRows>(v).limit, kDraftRowsMost);
    case read_kind<cmd::WatchEvents>:
      return clamp_limit(std::get<cmd::WatchEvents>(v).limit, kWatchEventsMost);
    case read_kind<cmd::ListChanges>:
      return clamp_limit(std::get<cmd::ListChanges>(v).limit, kListChangesMost);
    case read_kind<cmd::SearchMessages>:
      return clamp_limit(std::get<cmd::SearchMessages>(v).limit, kMessageHitsMost);
    case read_kind<cmd::SenderGroups>:
      return kSenderGroupsLimit;
    case read_kind<cmd::Files>:
      return clamp_limit(std::get<cmd::Files>(v).limit, kFilesMost);
    default:
      return std::nullopt;
  }
}

bool find_text_ok(std::string_view text) {
  return text.size() <= kFindTextMost && !orvel_core::unicode::trim(text).empty();
}

Answered dispatch(const cmd::Command& request, orvel_store::Store& store, std::uint64_t revision,
                  Context& context) {
  if (!cmd::query_answers(request)) return invalid();
  const auto& v = request.v;
  switch (v.index()) {
    case read_kind<cmd::Locate>:
      return locate(store, std::get<cmd::Locate>(v).value);
    case read_kind<cmd::WatchEvents>:
      return watch(store, std::get<cmd::WatchEvents>(v));
    case read_kind<cmd::MonthCounts>:
      return months(store, std::get<cmd::MonthCounts>(v).scope, context);
    case read_kind<cmd::Snoozes>:
      return answer_as<Answer::Snoozes>(store.triage().snoozes(view_of(std::get<cmd::Snoozes>(v).value)));
    case read_kind<cmd::FollowUps>:
      return answer_as<Answer::FollowUps>(store.triage().followups(view_of(std::get<cmd::FollowUps>(v).value)));
    case read_kind<cmd::Quiet>:
      return answer_as<Answer::Quiet>(store.triage().quiet());
    case read_kind<cmd::Body>:
      return body(store, std::get<cmd::Body>(v));
    case read_kind<cmd::RichBody>: {
      const auto& r = std::get<cmd::RichBody>(v);
      return answer_as<Answer::RichBody>(
          store.reader_reads().html_bundle(r.key.account, r.key.id, r.message, orvel_store::HtmlOptions{.inline_images = true}));
    }
    case read_kind<cmd::ListChanges>:
      return list_changes(store, std::get<cmd::ListChanges>(v));
    case read_kind<cmd::ConversationTriage>:
      return triage(store, std::get<cmd::ConversationTriage>(v).keys, context);
    case read_kind<cmd::FindInConversation>: {
      const auto& f = std::get<cmd::FindInConversation>(v);
      if (!find_text_ok(f.text)) return invalid();
      // The find has no clock: ages and dates count from time 0.
      return answer_as<Answer::ConversationMatches>(
          store.searcher().conversation_find(f.key.account, f.key.id, orvel_store::search::parse(f.text, 0, 0)));
    }
    case read_kind<cmd::People>: {
      const auto& p = std::get<cmd::People>(v);
      return answer_as<Answer::People>(store.searcher().people(view_of(p.account), p.query, p.limit));
    }
    case read_kind<cmd::DraftRows>: {
      const auto& d = std::get<cmd::DraftRows>(v);
      return answer_as<Answer::DraftRows>(store.queries().draft_rows(view_of(d.account), clamp_limit(d.limit, kDraftRowsMost)));
    }
    case read_kind<cmd::SenderGroups>:
      return answer_as<Answer::SenderGroups>(store.screener().sender_groups(kSenderGroupsLimit));

    case read_kind<cmd::Reader>:
      return answer_reader(store, revision, context.meta, std::get<cmd::Reader>(v));
    case read_kind<cmd::ReaderTail>:
      return answer_reader_tail(store, revision, context.meta, std::get<cmd::ReaderTail>(v));
    case read_kind<cmd::ReaderEarlier>:
      return answer_reader_earlier(store, revision, context.meta, std::get<cmd::ReaderEarlier>(v));
    case read_kind<cmd::ReaderWithBodies>:
      return answer_reader_with_bodies(store, revision, context.meta, std::get<cmd::ReaderWithBodies>(v));
    case read_kind<cmd::Directory>: {
      auto page = directory(store, revision, context.meta);
      if (!page) return Err(std::move(page).error());
      return Answer(Answer::Directory{std::move(*page)});
    }
    case read_kind<cmd::View>:
      return list::view_answer(store, std::get<cmd::View>(v).value, context.now(), revision,
                               context.fresh_pending);
    case read_kind<cmd::Summaries>: {
      const auto& s = std::get<cmd::Summaries>(v);
      auto rows = list::summaries(store, s.scope, s.keys);
      if (!rows) return Err(std::move(rows).error());
      return Answer(Answer::Summaries{std::move(*rows)});
    }
    case read_kind<cmd::Search>:
      return list::answer_search(store, context.own.intents, std::get<cmd::Search>(v), context.now());
    case read_kind<cmd::SearchMail>:
      return list::answer_search_mail(store, context.own.searches, context.own.intents,
                                      std::get<cmd::SearchMail>(v), context.now(), revision);
    case read_kind<cmd::SearchMessages>:
      return message_search(store, std::get<cmd::SearchMessages>(v), context.now());
    case read_kind<cmd::NewMail>: {
      const auto& n = std::get<cmd::NewMail>(v);
      auto page = new_mail(store, n.after, n.limit);
      if (!page) return Err(std::move(page).error());
      return Answer(Answer::Arrivals{std::move(*page)});
    }

    case read_kind<cmd::InboxSplits>: {
      const auto& s = std::get<cmd::InboxSplits>(v);
      return list::splits::inspect(store, s.mailbox, s.saved, s.read, context.now(), revision,
                                   context.meta.fresh_generation.load(), context.fresh_pending);
    }

    case read_kind<cmd::StackPreview>: {
      const auto& p = std::get<cmd::StackPreview>(v);
      auto got = list::preview(store, p.view, p.stack, p.limit, revision, context.fresh_pending);
      if (!got) return Err(std::move(got).error());
      return Answer(Answer::StackMembers{got->total, std::move(got->members)});
    }

    case read_kind<cmd::Know>: {
      const auto& k = std::get<cmd::Know>(v).value;
      auto known = knowing::read(store, k, context.now());
      if (!known) return Err(std::move(known).error());
      return Answer(Answer::Know{std::move(*known)});
    }

    case read_kind<cmd::Files>:
      return answer_files(store, std::get<cmd::Files>(v), context.now());

    default:
      return invalid();
  }
}

Answered unreadable(const cmd::Command& request, Meta& meta) {
  // The directory says the profile is being repaired; every other read waits.
  if (std::holds_alternative<cmd::Directory>(request.v)) return Answer(Answer::Directory{repairing_page(meta)});
  return Err(Fault(Fault::Full{}));
}

orvel_core::Result<void, Fault> warm_up(ThreadState& own, orvel_store::Store& store,
                                        const orvel_core::time::LocalClock& now) {
  auto rebuilt = own.intents.rebuild_if_old(store, now.now_ms);
  if (!rebuilt) return Err(orvel_store::to_fault(rebuilt.error()));
  return {};
}

}  // namespace orvel_engine::read
