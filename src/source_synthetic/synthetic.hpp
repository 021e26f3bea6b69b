#pragma once

// The mail source of the demonstration profile: one account of the generated
// demonstration mailbox, served from memory through the mail source
// interface. It needs no network and no credentials, never changes what it
// holds, and answers the same for the same four generation values. Any
// thread; it holds no lock and no shared state.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "orvel_core/model.hpp"
#include "orvel_source/source.hpp"
#include "orvel_store/store.hpp"

namespace source_synthetic {

class Synthetic final : public orvel_source::Source {
 public:
  orvel_core::model::Account account;
  std::vector<orvel_core::model::Mailbox> mailboxes;  // in the generator's table order
  std::vector<orvel_core::model::Thread> threads;     // newest first

  Synthetic() = default;

  orvel_source::Pending<orvel_source::Discovery> discover() override;
  // Pages of at most 100 threads; the continuation is the next thread's
  // index in decimal, the finished stream's checkpoint "seed/v1".
  orvel_source::Pending<orvel_source::ChangePage> pull(orvel_source::PullRequest request) override;
  orvel_source::Pending<orvel_source::PartWrite> hydrate(orvel_source::PartRequest request,
                                                         orvel_source::PartSink& sink) override;
  // Only the built-in photos can be delivered.
  orvel_source::Pending<orvel_source::PartWrite> fetch_part(orvel_source::PartRequest request,
                                                            orvel_source::PartSink& sink) override;
  // The message as a MIME file: its headers and its body, base64-encoded;
  // attachments are left out.
  orvel_source::Pending<std::vector<std::byte>> raw_message(std::string_view entry,
                                                            uint64_t limit) override;
  // Archive and restore only; reports what exists and changes nothing.
  orvel_source::Pending<orvel_source::ApplyReport> apply(
      orvel_source::BoundOperation operation) override;
};

// One source per demonstration account, in directory order, from the
// mailbox generated at `epoch_ms` in a zone `offset_s` east of UTC.
std::vector<std::unique_ptr<Synthetic>> accounts(uint32_t seed, int64_t epoch_ms, int32_t offset_s,
                                                 uint64_t scale);
std::vector<std::unique_ptr<Synthetic>> accounts(const orvel_store::Demo& demo);

// The source of the account with exactly this id, or null.
std::unique_ptr<Synthetic> account(uint32_t seed, int64_t epoch_ms, int32_t offset_s,
                                   uint64_t scale, std::string_view id);
std::unique_ptr<Synthetic> account(const orvel_store::Demo& demo, std::string_view id);

// The Entry change of `message` of `thread`; the thread's unread and starred
// flags go on its last message only.
orvel_source::Change entry(const orvel_core::model::Thread& thread,
                           const orvel_core::model::Message& message, bool last);

}  // namespace source_synthetic
