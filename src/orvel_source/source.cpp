#include "orvel_source/source.hpp"

#include <utility>

namespace orvel_source {

namespace {

using orvel_core::Err;
using orvel_core::Result;

// The defaults are plain functions that hand back one of these, so that owned
// arguments are dropped on the call and nothing borrowed is held.
template <class T>
Pending<T> unsupported() {
  co_return Err(SourceError::Unsupported{});
}

template <class T>
Pending<T> answer(T value) {
  co_return Result<T, SourceError>(std::move(value));
}

Pending<void> done() {
  co_return Result<void, SourceError>();
}

}  // namespace

Pending<void> PartBuffer::write(std::span<const std::byte> bytes) {
  // held_ never exceeds the limit, so the subtraction cannot wrap.
  if (bytes.size() > kPartBufferLimit - held_.size()) co_return Err(SourceError::Limit{});
  held_.insert(held_.end(), bytes.begin(), bytes.end());
  co_return Result<void, SourceError>();
}

std::vector<std::byte> PartBuffer::take() noexcept {
  return std::exchange(held_, {});
}

Pending<std::vector<SendAs>> Source::send_as() {
  return unsupported<std::vector<SendAs>>();
}

Pending<std::optional<FoundMail>> Source::find_mail(std::string_view, std::string_view) {
  return unsupported<std::optional<FoundMail>>();
}

Pending<std::optional<std::string>> Source::stored_mid(std::string_view) {
  return answer(std::optional<std::string>());
}

Pending<std::vector<PlaceCount>> Source::place_counts(std::span<const std::string>) {
  return answer(std::vector<PlaceCount>());
}

Pending<MailHeaders> Source::compose_headers(std::string_view) {
  return unsupported<MailHeaders>();
}

Pending<DraftCopy> Source::save_draft(std::span<const std::byte>, std::optional<std::string_view>,
                                      const DraftCopy*) {
  return unsupported<DraftCopy>();
}

Pending<DraftCheck> Source::check_draft(const DraftCopy&, std::string_view,
                                        std::optional<std::string_view>) {
  return unsupported<DraftCheck>();
}

Pending<std::optional<DraftCopy>> Source::find_draft(std::string_view,
                                                     std::optional<std::string_view>) {
  return unsupported<std::optional<DraftCopy>>();
}

Pending<std::optional<DraftCopy>> Source::draft_of(std::string_view) {
  return unsupported<std::optional<DraftCopy>>();
}

Pending<std::vector<Change>> Source::reread(std::string_view) {
  return unsupported<std::vector<Change>>();
}

Pending<std::optional<std::string>> Source::one_click_check(std::string_view) {
  return answer(std::optional<std::string>());
}

Pending<std::optional<SentCopy>> Source::sent_elsewhere(std::span<const std::string>,
                                                        std::span<const std::string>,
                                                        std::span<const SentLook>,
                                                        std::optional<std::string_view>) {
  return answer(std::optional<SentCopy>());
}

Pending<void> Source::delete_draft(std::string_view) {
  return unsupported<void>();
}

Pending<std::vector<std::byte>> Source::raw_message(std::string_view, uint64_t) {
  return unsupported<std::vector<std::byte>>();
}

Pending<std::vector<WritableFolder>> Source::write_folders() {
  return unsupported<std::vector<WritableFolder>>();
}

Pending<std::string> Source::move_witness(std::string_view, std::string_view) {
  return unsupported<std::string>();
}

Pending<std::vector<std::string>> Source::move_witnesses(std::span<const std::string> entries,
                                                         std::string_view dest) {
  std::vector<std::string> witnesses;
  witnesses.reserve(entries.size());
  for (const std::string& entry : entries) {
    ORVEL_CO_TRY_ASSIGN(auto witness, co_await move_witness(entry, dest));
    witnesses.push_back(std::move(witness));
  }
  co_return Result<std::vector<std::string>, SourceError>(std::move(witnesses));
}

Pending<MoveFate> Source::locate_move(std::string_view, std::string_view, std::string_view) {
  return unsupported<MoveFate>();
}

Pending<std::vector<Source::LocatedMove>> Source::locate_moves(std::span<const WitnessedMove> moves,
                                                         std::string_view dest) {
  std::vector<LocatedMove> fates;
  fates.reserve(moves.size());
  for (const WitnessedMove& move : moves) fates.push_back(co_await locate_move(move.entry, dest, move.witness));
  co_return Result<std::vector<LocatedMove>, SourceError>(std::move(fates));
}

Pending<std::optional<std::vector<Change>>> Source::probe(ProbeRequest) {
  return unsupported<std::optional<std::vector<Change>>>();
}

Pending<SearchPage> Source::search(RemoteQuery) {
  return unsupported<SearchPage>();
}

Pending<std::optional<std::string>> Source::next_hint(std::string) {
  return unsupported<std::optional<std::string>>();
}

Pending<void> Source::close() {
  return done();
}

}  // namespace orvel_source
