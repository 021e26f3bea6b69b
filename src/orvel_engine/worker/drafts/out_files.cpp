#include "orvel_engine/worker/drafts/out_files.hpp"

#include <openssl/evp.h>

#include <cstdio>

#include "orvel_api/fault_client.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/accounts/account_reads.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/store.hpp"

namespace orvel_engine::worker::outfiles {

namespace {

using orvel_api::fault::Fault;
using orvel_source::FailureKind;

Fault out_refusal(FailureKind kind, orvel_source::Kept reason) { return orvel_api::fault::client_fault(kind, reason); }

}  // namespace

struct Sha::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha::Sha() : state_(std::make_unique<State>()) { EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr); }

Sha::~Sha() = default;

void Sha::update(std::span<const std::uint8_t> bytes) { EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()); }

std::string Sha::hex() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(state_->ctx, out, &n);
  std::string text;
  char pair[3];
  for (unsigned int i = 0; i < n; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", out[i]);
    text += pair;
  }
  return text;
}

std::unique_ptr<orvel_store::blobs::Digest> sha() { return std::make_unique<Sha>(); }

orvel_core::Result<std::vector<orvel_mail::OutFile>, Fault> out_files(const std::filesystem::path& profile,
                                                                     orvel_store::Store& store,
                                                                     const orvel_mail::Draft& draft) {
  std::vector<orvel_mail::OutFile> files;
  std::uint64_t total = 0;
  for (const auto& a : draft.attachments) {
    // Every row's state is looked at before its blob is read.
    if (!std::holds_alternative<orvel_mail::AttachState::Ready>(a.state.v))
      return orvel_core::Err(out_refusal(FailureKind::InvalidRequest, "attachmentsNotReady"));
    total += a.size;
    auto bytes = orvel_store::blobs::read(profile, a, sha());
    if (!bytes) {
      const auto* invalid = std::get_if<orvel_store::Error::Invalid>(&bytes.error().v);
      if (invalid && invalid->value == "attachmentDamaged")
        return orvel_core::Err(out_refusal(FailureKind::InvalidRequest, "attachmentDamaged"));
      return orvel_core::Err(out_refusal(FailureKind::InvalidRequest, "attachmentMissing"));
    }
    files.push_back({a.name, a.mime, std::move(*bytes)});
  }
  auto limits = store.account_book().send_limits(draft.account);
  if (!limits) return orvel_core::Err(orvel_store::to_fault(limits.error()));
  if (*limits && (*limits)->attachments < total)
    return orvel_core::Err(out_refusal(FailureKind::Limit, "messageTooLarge"));
  return files;
}

}  // namespace orvel_engine::worker::outfiles
