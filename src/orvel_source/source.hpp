#pragma once

// The mail source interface: one open account at one provider. Every way the
// engine reaches a provider (sync, bodies and attachments, write-back, drafts,
// sent mail, server search, checks) goes through `Source`; `PartSink` receives
// the bytes of a part a source streams.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_core/result.hpp"
#include "orvel_source/changes.hpp"
#include "orvel_source/error.hpp"
#include "orvel_source/records.hpp"
#include "orvel_source/writes.hpp"

namespace orvel_source {

// A pending operation. Calling an operation does no work yet; driving the
// awaitable (co_await, or co_spawn on an executor) yields the answer or one
// SourceError. It borrows the object it was called on and every borrowed
// argument (views, spans, references) until it completes; destroying it
// before then abandons the operation at its current waiting point.
template <class T>
using Pending = boost::asio::awaitable<orvel_core::Result<T, SourceError>>;

// Receives the decoded content of one part, in order, over one or more writes.
// The caller of hydrate or fetch_part lends its sink for the whole operation;
// the source waits for each write before the next and fails with the sink's
// failure as soon as a write fails.
class PartSink {
 public:
  virtual ~PartSink() = default;
  // `bytes` is borrowed until the write completes.
  virtual Pending<void> write(std::span<const std::byte> bytes) = 0;
};

// The most an in-memory part buffer holds: 8 MiB.
inline constexpr std::size_t kPartBufferLimit = 8 * 1024 * 1024;

// A part held in memory (a message body for reading, a part for the command
// line). A write that would bring the total past kPartBufferLimit fails with
// Limit and adds nothing; exactly the limit is accepted.
class PartBuffer final : public PartSink {
 public:
  Pending<void> write(std::span<const std::byte> bytes) override;

  std::span<const std::byte> bytes() const noexcept { return held_; }
  std::size_t size() const noexcept { return held_.size(); }
  // Hands over what is held and leaves the buffer empty.
  std::vector<std::byte> take() noexcept;

 private:
  std::vector<std::byte> held_;
};

// One open account at one provider, owned through std::unique_ptr<Source> and
// released when its owner drops it (which must release what it holds even
// without close). Operations may run at the same time on different tasks and
// threads, so a provider guards its own shared state; every pending result
// must complete or be destroyed before the source is.
//
// Entry ids are those the provider gave in the Entry changes it pulled; they
// carry the account id. Texts and lists passed as views or spans are borrowed;
// records passed by value are owned by the operation.
//
// discover, pull, hydrate, fetch_part and apply are the provider's own. Every
// other operation has a default here that ignores its arguments, contacts
// nothing and completes the first time it is driven.
class Source {
 public:
  virtual ~Source() = default;
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // 1. The account's facts, collections and capabilities.
  virtual Pending<Discovery> discover() = 0;

  // 2. The next page of a stream. A checkpoint or continuation the provider
  // cannot go on from fails with InvalidCheckpoint.
  virtual Pending<ChangePage> pull(PullRequest request) = 0;

  // 3. Streams a body part through `sink`. A part larger than the request's
  // limit fails with Limit.
  virtual Pending<PartWrite> hydrate(PartRequest request, PartSink& sink) = 0;

  // 4. The account's send-as identities. Default: Unsupported.
  virtual Pending<std::vector<SendAs>> send_as();

  // 5. The message in `box` with the bare Message-ID `mid`, or none.
  // Default: Unsupported.
  virtual Pending<std::optional<FoundMail>> find_mail(std::string_view mid, std::string_view box);

  // 6. The Message-ID the provider stores for a message, or none (the caller
  // then uses the one it stored itself). Default: none.
  virtual Pending<std::optional<std::string>> stored_mid(std::string_view entry);

  // 7. One count per collection, in the order given. Default: an empty list.
  virtual Pending<std::vector<PlaceCount>> place_counts(std::span<const std::string> boxes);

  // 8. A message's header facts. Default: Unsupported.
  virtual Pending<MailHeaders> compose_headers(std::string_view entry);

  // 9. Stores `message` as a draft, in `thread` when given, replacing the
  // copy `replaces` points at when it is not null. Default: Unsupported.
  virtual Pending<DraftCopy> save_draft(std::span<const std::byte> message,
                                        std::optional<std::string_view> thread,
                                        const DraftCopy* replaces);

  // 10. Whether `copy` still holds the draft `mid` (saved with `revision`,
  // when given). Default: Unsupported.
  virtual Pending<DraftCheck> check_draft(const DraftCopy& copy, std::string_view mid,
                                          std::optional<std::string_view> revision);

  // 11. The server copy of draft `mid` (with `revision`, when given), or
  // none. Default: Unsupported.
  virtual Pending<std::optional<DraftCopy>> find_draft(std::string_view mid,
                                                       std::optional<std::string_view> revision);

  // 12. The server draft that holds a message, or none. Default: Unsupported.
  virtual Pending<std::optional<DraftCopy>> draft_of(std::string_view entry);

  // 13. A message read again. Default: Unsupported.
  virtual Pending<std::vector<Change>> reread(std::string_view entry);

  // 14. The domain of the passing signature that covers a message's one-click
  // unsubscribe offer, or none. Default: none.
  virtual Pending<std::optional<std::string>> one_click_check(std::string_view entry);

  // 15. Whether a submitted message shows as sent already: given the entry
  // ids of its draft copies, its Message-IDs, its looks and the Sent folder.
  // Default: none.
  virtual Pending<std::optional<SentCopy>> sent_elsewhere(
      std::span<const std::string> copies, std::span<const std::string> message_ids,
      std::span<const SentLook> looks, std::optional<std::string_view> sent_folder);

  // 16. Deletes a server draft. Default: Unsupported.
  virtual Pending<void> delete_draft(std::string_view server);

  // 17. Streams an attachment through `sink`, as hydrate.
  virtual Pending<PartWrite> fetch_part(PartRequest request, PartSink& sink) = 0;

  // 18. The raw RFC 5322 message; larger than `limit` fails with Limit.
  // Default: Unsupported.
  virtual Pending<std::vector<std::byte>> raw_message(std::string_view entry, uint64_t limit);

  // 19. The folders the account may file into. Default: Unsupported.
  virtual Pending<std::vector<WritableFolder>> write_folders();

  // 20. A text by which a message moved to `dest` can be found again.
  // Default: Unsupported.
  virtual Pending<std::string> move_witness(std::string_view entry, std::string_view dest);

  // 21. One witness per entry, in order. Default: move_witness for each entry
  // in turn; the first failure is the answer and later entries are not asked.
  virtual Pending<std::vector<std::string>> move_witnesses(std::span<const std::string> entries,
                                                           std::string_view dest);

  // 22. Where a message moved to `dest` is now. Default: Unsupported.
  virtual Pending<MoveFate> locate_move(std::string_view entry, std::string_view dest,
                                        std::string_view witness);

  // 22b. Where each of several messages moved to `dest` is now: one answer
  // per move, in order, each the one locate_move gives that move. A failure
  // of one move's own (its entry, its witness) is that move's answer; a
  // failure of the server's ends the call. Default: locate_move for each
  // move in turn, each failure that move's answer.
  using LocatedMove = orvel_core::Result<MoveFate, SourceError>;
  virtual Pending<std::vector<LocatedMove>> locate_moves(std::span<const WitnessedMove> moves, std::string_view dest);

  // 23. Carries out an operation: one result per target, in target order.
  virtual Pending<ApplyReport> apply(BoundOperation operation) = 0;

  // 24. What the server now holds of the targets, or none when one of them
  // is gone. Default: Unsupported.
  virtual Pending<std::optional<std::vector<Change>>> probe(ProbeRequest request);

  // 25. The messages on the server that match. Default: Unsupported.
  virtual Pending<SearchPage> search(RemoteQuery query);

  // 26. Kept for its slot; no provider answers it. Default: Unsupported.
  virtual Pending<std::optional<std::string>> next_hint(std::string hint);

  // 27. Ends what the provider keeps open. Default: succeeds.
  virtual Pending<void> close();

 protected:
  Source() = default;
};

}  // namespace orvel_source
