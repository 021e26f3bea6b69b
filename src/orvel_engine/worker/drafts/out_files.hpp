#pragma once

// The files of a draft's attachments as a message carries them: each read
// back whole from the profile's outgoing blob folder and checked against its
// row, within the account's attachment budget. Also the digest that blobs
// are stored and checked with.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "orvel_api/fault.hpp"
#include "orvel_core/result.hpp"
#include "orvel_mail/draft.hpp"
#include "orvel_mail/freeze.hpp"
#include "orvel_store/drafts_blobs.hpp"

namespace orvel_store {
class Store;
}

namespace orvel_engine::worker::outfiles {

// SHA-256 over every chunk fed to it; its text is 64 lower-case hexadecimal digits.
class Sha : public orvel_store::blobs::Digest {
 public:
  Sha();
  ~Sha() override;
  Sha(const Sha&) = delete;
  Sha& operator=(const Sha&) = delete;
  void update(std::span<const std::uint8_t> bytes) override;
  std::string hex() override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A new digest for the blob store.
std::unique_ptr<orvel_store::blobs::Digest> sha();

// One file per attachment, in the draft's order. Refused when an attachment
// is not ready ("attachmentsNotReady"), its bytes no longer match their
// digest ("attachmentDamaged") or cannot be read whole ("attachmentMissing"),
// or together they pass the account's attachment budget ("messageTooLarge").
// Owner thread: reads the store and the blob files.
orvel_core::Result<std::vector<orvel_mail::OutFile>, orvel_api::fault::Fault> out_files(
    const std::filesystem::path& profile, orvel_store::Store& store, const orvel_mail::Draft& draft);

}  // namespace orvel_engine::worker::outfiles
