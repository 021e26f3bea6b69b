// Reading a whole Gmail conversation at once: the job, and on the owner
// thread the storing of what it brought and the settling of the requests
// that waited. A conversation the read left short is read message by
// message from then on.

#include <set>

#include "orvel_engine/log.hpp"
#include "orvel_engine/read/meta.hpp"
#include "orvel_engine/worker/bodies/body_reader.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_engine/worker/sync/runs.hpp"
#include "orvel_engine/worker/views/views.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/intake/intake.hpp"
#include "source_gmail/gmail.hpp"

namespace orvel_engine::worker {

namespace asio = boost::asio;
using orvel_api::answer::Answer;
using orvel_core::Err;
using orvel_core::Result;

asio::awaitable<Result<ThreadMessages, orvel_source::SourceError>> ThreadReader::read(const Remote& remote,
                                                                                    const std::string& thread,
                                                                                    std::uint64_t cap) {
  // Only the Gmail API reads whole conversations.
  auto gmail = gmail_source(remote);
  if (!gmail) co_return Err(orvel_source::SourceError(orvel_source::SourceError::Unsupported{}));
  // A person waits for the conversation: foreground priority.
  auto reading = source_gmail::http::Lane::make(0).run(gmail->materialize_thread(thread, cap));
  auto read = co_await std::move(reading);
  if (!read) co_return Err(std::move(read).error());
  co_return std::move(*read);
}

asio::awaitable<Done> thread_body_job(std::shared_ptr<ThreadReader> reader, Remote remote, orvel_api::list::Key key,
                                      std::uint64_t generation) {
  auto read = co_await reader->read(remote, key.id, kBodyCap);
  Result<ThreadMessages, Fault> outcome =
      read ? Result<ThreadMessages, Fault>(std::move(*read)) : Result<ThreadMessages, Fault>(Err(Fault::from(read.error())));
  co_return Done(Done::ThreadBodies{std::move(key), generation, std::move(outcome)});
}

void BodyReader::finish_thread_body(Done::ThreadBodies& done) {
  const orvel_api::list::Key& key = done.key;
  std::vector<std::pair<std::uint64_t, std::string>> waits;
  if (auto w = body_fetches.thread_waits.find(key); w != body_fetches.thread_waits.end()) {
    waits = std::move(w->second);
    body_fetches.thread_waits.erase(w);
  }
  std::set<std::string, std::less<>> stored;
  const auto watch = needs_.sync_runs().watches.find(key.account);
  const bool current = watch != needs_.sync_runs().watches.end() && watch->second.generation == done.generation;
  if (current && done.outcome) {
    for (auto& [message, parts] : *done.outcome) {
      if (!parts) continue;
      if (auto kept = owner_.store().intake().google_manifest(key.account, message,
                                                              std::move(*parts), std::nullopt);
          !kept)
        log::note("store: google_manifest failed", kept.error());
      else
        stored.insert(message);
    }
  } else if (!done.outcome) {
    log::note("thread bodies: one by one instead", done.outcome.error());
  }
  {
    auto states = owner_.read().content_states.lock();
    for (const auto& [id, message] : waits) states->erase(read::ContentKey{key, message});
  }
  if (auto r = owner_.changed({key.account}, {key}, Changed{.list = true, .reader = true}); !r)
    log::note("change not announced", r.error());
  if (!waits.empty()) {
    for (const auto& [id, message] : waits)
      if (!stored.contains(message)) body_fetches.one_by_one.insert(key);
    for (const auto& [id, message] : waits) {
      if (stored.contains(message)) {
        owner_.reply(id, Outcome(Answer(Answer::Hydrated{})));
        continue;
      }
      if (auto r = queue_body(id, key, message, false, kBodyCap); !r)
        owner_.reply(id, Outcome(Err(std::move(r).error())));
    }
  }
  if (const auto& open = needs_.views().open_reader(); current && open && open->first == key) {
    if (auto r = advance_open(key); !r) log::note("advance_open failed", r.error());
  }
}

}  // namespace orvel_engine::worker
