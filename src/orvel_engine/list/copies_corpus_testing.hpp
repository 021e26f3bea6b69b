#pragma once

// A fixed search corpus: the demonstration mailbox copied into a profile until it
// holds the messages asked for (each copy a month older, its ids tagged),
// every body stored, the search index filled, the read model published and
// the log checkpointed.
// The search answers test holds its recorded answers on this corpus, which
// is why it stays as it was when they were recorded.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "orvel_core/result.hpp"
#include "orvel_source/records.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_store/search/searcher.hpp"
#include "orvel_store/store.hpp"
#include "source_synthetic/synthetic.hpp"

namespace copies_corpus {

using Clock = std::chrono::steady_clock;

inline constexpr std::int64_t kEpoch = 1709285400000;  // 2024-03-01T09:30:00Z
inline constexpr std::int64_t kMonth = 30LL * 86400000;

// The queries asked of it, in the search language. In a corpus of 25,000
// messages: the common word is in 7,811 messages, the rare word in 6 (one
// message of each copy), the word of the date range in 417 of that range.
inline constexpr const char* kQueries[] = {"email",
                                           "airways",
                                           "\"verification code\"",
                                           "from:meridianbank.example",
                                           "to:maren",
                                           "subject:order",
                                           "meeting client",
                                           "parcel OR tickets",
                                           "after:2023-06-01 before:2023-07-01",
                                           "parcel after:2023-01-01 before:2023-07-01"};

inline double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

inline orvel_source::CollectionRole role_of(orvel_core::model::MailboxRole role) {
  using R = orvel_core::model::MailboxRole;
  switch (role) {
    case R::Inbox: return orvel_source::CollectionRole::Inbox;
    case R::Archive: return orvel_source::CollectionRole::Archive;
    case R::Trash: return orvel_source::CollectionRole::Trash;
    case R::Custom: break;
  }
  return orvel_source::CollectionRole::Custom;
}

// The seconds each stage took.
struct Filled {
  std::size_t messages = 0;
  double intake_s = 0, bodies_s = 0, index_s = 0;
};

// Fills the new profile `store`; `each(id, subject, message, date_ms)` sees
// every message as it is taken in. The error is a sentence naming the step.
template <class Each>
orvel_core::Result<Filled, std::string> fill(orvel_store::Store& store, std::size_t wanted,
                                             Each&& each) {
  using orvel_core::Err;
  using orvel_source::Change;
  auto failed = [](const char* what, const auto& r) {
    return Err(std::string(what) + ": " + r.error().message());
  };
  using Step = orvel_store::Result<void> (orvel_store::schema::Steps::*)();
  for (Step step :
       {&orvel_store::schema::Steps::init_credentials, &orvel_store::schema::Steps::init_google,
        &orvel_store::schema::Steps::init_outbox, &orvel_store::schema::Steps::init_submissions,
        &orvel_store::schema::Steps::init_attachments, &orvel_store::schema::Steps::init_search,
        &orvel_store::schema::Steps::init_local_journal}) {
    if (auto r = (store.schema_steps().*step)(); !r) return failed("prepare the profile", r);
  }

  auto sources = source_synthetic::accounts(7, kEpoch, 0, 20);
  for (const auto& s : sources) {
    orvel_source::Discovery d;
    d.account = s->account.id;
    d.name = s->account.name;
    d.kind = "imap";
    d.identity = {s->account.owner, s->account.address};
    for (const auto& m : s->mailboxes) d.collections.push_back({m.id.value, m.name, role_of(m.role)});
    if (auto r = store.intake().register_discovery(d); !r) return failed("register an account", r);
  }

  // Each copy of the mailbox, account by account, as pages of about 2,000
  // changes, then every body stored (one transaction a message, as a fetched
  // body is stored).
  Filled out;
  for (std::size_t copy = 0; out.messages < wanted; ++copy) {
    const std::string tag = copy ? "-" + std::to_string(copy) : "";
    const std::int64_t shift = static_cast<std::int64_t>(copy) * kMonth;
    for (const auto& s : sources) {
      if (out.messages >= wanted) break;
      struct Body {
        std::string entry, part, text;
      };
      std::vector<Body> bodies;
      orvel_source::ChangePage page;
      auto flush = [&](bool last) -> orvel_store::Result<void> {
        page.end = last ? orvel_source::PageEnd{orvel_source::PageEnd::Done{"copy" + tag}}
                        : orvel_source::PageEnd{
                              orvel_source::PageEnd::More{std::to_string(out.messages)}};
        const auto t = Clock::now();
        auto r = store.intake().ingest(s->account.id, "bench", page);
        out.intake_s += seconds_since(t);
        page.changes.clear();
        if (!r) return orvel_core::Err(r.error());
        return {};
      };
      for (const auto& t : s->threads) {
        if (out.messages >= wanted) break;
        const std::string conversation = t.id.value + tag;
        page.changes.push_back(Change::Conversation{
            orvel_source::Conversation{conversation, t.subject, "People", t.date - shift, t.team}});
        const auto& list = *t.messages;
        for (std::size_t i = 0; i < list.size() && out.messages < wanted; ++i) {
          const auto& m = list[i];
          Change c = source_synthetic::entry(t, m, i + 1 == list.size());
          auto& e = std::get<Change::Entry>(c.v).value;
          e.id += tag;
          e.conversation = conversation;
          e.date_ms -= shift;
          bodies.push_back({e.id, e.parts.front().id, m.text});
          each(e.id, t.subject, m, e.date_ms);
          page.changes.push_back(std::move(c));
          ++out.messages;
        }
        if (page.changes.size() >= 2000) {
          if (auto r = flush(false); !r) return failed("take in a page", r);
        }
      }
      if (auto r = flush(true); !r) return failed("take in a page", r);
      const auto t = Clock::now();
      for (const auto& b : bodies) {
        if (auto r = store.intake().cache_body(s->account.id, b.entry, b.part, b.text, b.text); !r)
          return failed("store a body", r);
      }
      out.bodies_s += seconds_since(t);
    }
  }

  const auto t = Clock::now();
  // In batches, each its own transaction, as the engine's upkeep runs it.
  for (;;) {
    if (auto r = store.searcher().index_some(); !r) return failed("fill the index", r);
    auto left = store.connection().query_one<std::int64_t>("SELECT count(*) FROM search_dirty");
    if (!left) return failed("count the rows left", left);
    if (*left == 0) break;
  }
  out.index_s = seconds_since(t);
  if (auto r = store.enable_projection(3600); !r) return failed("publish the read model", r);
  if (auto r = store.connection().execute("PRAGMA wal_checkpoint(TRUNCATE)"); !r)
    return failed("checkpoint", r);
  return out;
}

}  // namespace copies_corpus
