// Reader pages: the stored messages of one conversation, each with its
// guarded header, text and content states, markup facts and extra headers,
// and the page's counts of ready and failed messages.

#include "orvel_engine/read/reader.hpp"

#include <algorithm>
#include <utility>

#include "orvel_engine/read/mail_facts.hpp"
#include "orvel_engine/read/meta.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/facts/mail_facts.hpp"
#include "orvel_store/projection/cards.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/reading/reader_reads.hpp"
#include "orvel_store/text.hpp"
#include "orvel_text/ascii.hpp"

namespace orvel_engine::read {

namespace {
// Named, so that these stand apart from other files compiled in one unit.
namespace pages {

using orvel_api::fault::Fault;
using orvel_api::reader::ContentState;
using orvel_api::reader::ReaderMessage;
using orvel_api::reader::ReaderPage;
using orvel_api::reader::TextState;
using orvel_core::Err;

constexpr std::uint32_t kPage = 200;
constexpr std::uint32_t kTail = 50;

// Sent from the account: a plain (not relayed) name and an own address.
bool from_me(std::string_view raw_name, const std::optional<std::string>& address,
             const std::vector<std::string>& own) {
  if (orvel_store::text::relayed(raw_name) || !address) return false;
  return std::ranges::any_of(
      own, [&](const std::string& o) { return orvel_text::ascii_iequals(o, *address); });
}

// The account's identities' addresses, then its own address; duplicates kept.
orvel_core::Result<std::vector<std::string>, Fault> own_addresses(orvel_store::Store& store,
                                                                  std::string_view account) {
  auto identities = store.account_book().identities(account);
  if (!identities) return Err(orvel_store::to_fault(identities.error()));
  std::vector<std::string> own;
  own.reserve(identities->size() + 1);
  for (auto& identity : *identities) own.push_back(std::move(identity.address));
  auto address = store.reader_reads().own_address(account);
  if (!address) return Err(orvel_store::to_fault(address.error()));
  if (*address) own.push_back(std::move(**address));
  return own;
}

ContentState content_state(const Meta& meta, const orvel_api::list::Key& key,
                           const orvel_api::mail::Header& h) {
  if (h.text || !h.mime) return ContentState::Loaded{};
  if (!h.fetchable) return ContentState::Failed{Fault::Invalid{}};
  const ContentKey at{key, h.id};
  auto states = meta.content_states.read();
  auto found = states->find(at);
  if (found == states->end()) return ContentState::NotLoaded{};
  return found->second;
}

TextState text_state(const orvel_api::mail::Header& h) {
  if (h.text) return TextState::Here{};
  if (!h.mime) return TextState::NoText{};
  return TextState::NotFetched{*h.mime != "message/rfc822"};
}

orvel_core::Result<ReaderMessage, Fault> message(orvel_store::Store& store, const Meta& meta,
                                                 const orvel_api::list::Key& key,
                                                 orvel_api::mail::Header h,
                                                 const std::vector<std::string>& own) {
  ReaderMessage m;
  m.content = content_state(meta, key, h);
  m.text = text_state(h);
  // A message shows without its cut mark, domain or markup when those fail.
  if (auto cut = store.reader_reads().text_cut(key.account, h.id)) m.text_cut = std::move(*cut);
  if (auto domain = store.reader_reads().authenticated_domain(key.account, h.id))
    m.authenticated_domain = std::move(*domain);
  if (auto facts = store.reader_reads().markup(key.account, h.id)) {
    m.markup.reserve(facts->size());
    for (auto& f : *facts) {
      std::optional<bool> match;
      if (f.domain && m.authenticated_domain) match = *f.domain == *m.authenticated_domain;
      m.markup.push_back({std::move(f.kind), std::move(f.name), std::move(f.target),
                          std::move(f.domain), match});
    }
  }
  const std::string id = h.id;
  GuardedHeader g = guarded(store, key.account, std::move(h), own);
  auto headers = store.reader_reads().message_headers(key.account, id);
  if (!headers) return Err(orvel_store::to_fault(headers.error()));
  m.headers = std::move(*headers);
  m.from_me = from_me(g.raw_name, g.header.from.address, own);
  m.header = std::move(g.header);
  m.from_raw = std::move(g.raw_name);
  m.impostor = std::move(g.impostor);
  return m;
}

// A Gmail account opens on its focus; a failed check counts as not Gmail.
bool gmail_account(orvel_store::Store& store, std::string_view account) {
  auto google = store.mail_facts().is_google(account);
  return google && *google;
}

}  // namespace pages
}  // namespace

PageResult reader_page(orvel_store::Store& store, std::uint64_t revision, const Meta& meta,
                       const orvel_api::list::Key& key, std::string title, std::uint64_t total,
                       std::vector<orvel_api::mail::Header> headers, std::optional<std::string> next,
                       std::optional<std::string> start) {
  auto own = pages::own_addresses(store, key.account);
  if (!own) return orvel_core::Err(std::move(own).error());
  orvel_api::reader::ReaderPage page;
  page.messages.reserve(headers.size());
  for (auto& h : headers) {
    auto m = pages::message(store, meta, key, std::move(h), *own);
    if (!m) return orvel_core::Err(std::move(m).error());
    page.messages.push_back(std::move(*m));
  }
  {
    auto states = meta.content_states.read();
    for (const auto& [at, state] : *states) {
      if (at.conversation != key) continue;
      const auto* failed = std::get_if<orvel_api::reader::ContentState::Failed>(&state.v);
      if (!failed) continue;
      if (page.failed++ == 0) page.failure = failed->value;
    }
  }
  auto ready = store.reader_reads().reader_ready(key.account, key.id);
  if (!ready) return orvel_core::Err(orvel_store::to_fault(ready.error()));
  page.ready = *ready;
  page.start = std::move(start);
  page.key = key;
  page.title = std::move(title);
  page.revision = revision;
  page.total = total;
  page.next = std::move(next);
  return page;
}

PageResult reader(orvel_store::Store& store, std::uint64_t revision, const Meta& meta,
                  const orvel_api::list::Key& key, std::optional<std::string_view> start) {
  auto read = store.read_model().message_page(key.account, key.id, start, pages::kPage);
  if (!read) return orvel_core::Err(orvel_store::to_fault(read.error()));
  std::optional<std::string> next;
  if (read->headers.size() == pages::kPage) next = read->headers.back().id;
  std::optional<std::string> asked;
  if (start) asked.emplace(*start);
  return reader_page(store, revision, meta, key, std::move(read->title), read->count,
                     std::move(read->headers), std::move(next), std::move(asked));
}

PageResult reader_tail(orvel_store::Store& store, std::uint64_t revision, const Meta& meta,
                       const orvel_api::list::Key& key, std::optional<std::string_view> before,
                       std::uint32_t limit) {
  auto read = store.read_model().message_page_tail(key.account, key.id, before, limit);
  if (!read) return orvel_core::Err(orvel_store::to_fault(read.error()));
  std::optional<std::string> earlier;
  if (read->older && !read->headers.empty()) earlier = read->headers.front().id;
  auto page = reader_page(store, revision, meta, key, std::move(read->title), read->count,
                          std::move(read->headers), std::nullopt, std::nullopt);
  if (!page) return page;
  page->earlier = std::move(earlier);
  return page;
}

orvel_core::Result<std::optional<orvel_api::reader::Impostor>, orvel_api::fault::Fault> newest_impostor(
    orvel_store::Store& store, std::string_view account, std::string_view conversation,
    const std::vector<std::string>& own) {
  using Out = std::optional<orvel_api::reader::Impostor>;
  auto newest = store.read_model().newest_message(account, conversation);
  if (!newest) return orvel_core::Err(orvel_store::to_fault(newest.error()));
  if (!*newest) return Out{};
  auto& n = **newest;
  orvel_api::mail::Header h;
  h.id = std::move(n.id);
  h.from = std::move(n.from);
  h.preview = std::move(n.preview);
  h.text = std::move(n.text);
  h.unsubscribe = std::move(n.unsubscribe);
  return guarded(store, account, std::move(h), own).impostor;
}

AnswerResult answer_reader(orvel_store::Store& store, std::uint64_t revision, const Meta& meta,
                           const orvel_api::command::Reader& command) {
  std::optional<std::string_view> start;
  if (command.after) start = *command.after;
  auto page = reader(store, revision, meta, command.key, start);
  if (!page) return orvel_core::Err(std::move(page).error());
  return orvel_api::answer::Answer(orvel_api::answer::Answer::Reader{std::move(*page)});
}

AnswerResult answer_reader_tail(orvel_store::Store& store, std::uint64_t revision, const Meta& meta,
                                const orvel_api::command::ReaderTail& command) {
  auto page = reader_tail(store, revision, meta, command.key, std::nullopt, pages::kTail);
  if (!page) return orvel_core::Err(std::move(page).error());
  return orvel_api::answer::Answer(orvel_api::answer::Answer::Reader{std::move(*page)});
}

AnswerResult answer_reader_earlier(orvel_store::Store& store, std::uint64_t revision,
                                   const Meta& meta,
                                   const orvel_api::command::ReaderEarlier& command) {
  auto page = reader_tail(store, revision, meta, command.key, command.before, pages::kPage);
  if (!page) return orvel_core::Err(std::move(page).error());
  return orvel_api::answer::Answer(orvel_api::answer::Answer::Reader{std::move(*page)});
}

AnswerResult answer_reader_with_bodies(orvel_store::Store& store, std::uint64_t revision,
                                       const Meta& meta,
                                       const orvel_api::command::ReaderWithBodies& command) {
  const auto& key = command.key;
  std::optional<orvel_store::Focus> focus;
  if (!command.after && pages::gmail_account(store, key.account)) {
    auto found = store.reader_reads().google_focus(key.account, key.id);
    if (!found) return orvel_core::Err(orvel_store::to_fault(found.error()));
    focus = std::move(*found);
  }
  std::optional<std::string_view> start;
  if (command.after) start = *command.after;
  else if (focus && focus->boundary) start = *focus->boundary;
  auto page = reader(store, revision, meta, key, start);
  if (!page) return orvel_core::Err(std::move(page).error());
  if (focus) page->focus = focus->message;

  std::vector<std::string> chosen;
  if (command.bodies) {
    for (const auto& id : *command.bodies) {
      const bool on_page = std::ranges::any_of(
          page->messages, [&](const orvel_api::reader::ReaderMessage& m) { return m.header.id == id; });
      if (on_page) chosen.push_back(id);
    }
  } else {
    const std::size_t n = page->messages.size();
    for (std::size_t i = 0; i < n; ++i) {
      const auto& h = page->messages[i].header;
      if (h.unread || i + 1 == n || (focus && h.id == focus->message)) chosen.push_back(h.id);
    }
  }
  orvel_api::answer::Answer::ReaderWithBodies out;
  out.bodies.reserve(chosen.size());
  for (auto& id : chosen) {
    // A body that cannot be read is left out; the page still answers.
    auto body = store.reader_reads().html_bundle(key.account, key.id, id, {.inline_images = true});
    std::optional<orvel_api::mail::HtmlBody> html;
    if (body) html = std::move(*body);
    out.bodies.emplace_back(std::move(id), std::move(html));
  }
  out.page = std::move(*page);
  return orvel_api::answer::Answer(std::move(out));
}

}  // namespace orvel_engine::read
