// Saving an attachment through the lead. A follower without the account's
// sign-in cannot fetch a part from the provider: it asks the lead for the
// part's bytes, keeps them in its own attachment cache and then saves the
// file as if it had fetched it itself.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>

#include "orvel_api/fault_client.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/jobs/done.hpp"
#include "orvel_engine/worker/mesh/follow.hpp"
#include "orvel_engine/worker/mesh/member.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_mail/compose.hpp"
#include "orvel_source/reasons.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/intake/attachment_cache.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_store/store.hpp"

namespace orvel_engine::worker {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using orvel_core::Err;
using orvel_core::Result;

namespace file_lead {

// A whole part may take this long to come from the lead.
inline constexpr std::chrono::seconds kFileBound{300};

asio::awaitable<Done> fetch(std::shared_ptr<mesh::Peers> peers, std::string lead, orvel_api::list::Key key,
                            std::string message, std::string part, std::optional<attach::Target> target,
                            std::uint64_t request) {
  auto call = peers->body(lead, key.account, message, part, 1);
  auto answered = co_await follow::within(std::move(call), kFileBound);
  roles::Came::File file{std::move(key), std::move(message), std::move(part), std::move(target),
                         std::move(answered), request};
  co_return Done(Done::Mesh{roles::Came(std::move(file))});
}

// Writes `bytes` whole to a new file of the profile's attachment folder;
// its name there.
Result<std::string, Fault> keep(const fs::path& folder, const std::vector<std::uint8_t>& bytes) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Err(Fault(Fault::Storage{}));
  std::string name = orvel_mail::new_id() + ".bin";
  const fs::path path = folder / name;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Err(Fault(Fault::Storage{}));
  std::size_t done = 0;
  bool ok = true;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    fs::remove(path, ec);
    return Err(Fault(Fault::Storage{}));
  }
  return name;
}

}  // namespace file_lead

Result<bool, Fault> MeshMember::file_through_lead(std::uint64_t request, const orvel_api::list::Key& key,
                                                  const std::string& message, const std::string& part,
                                                  const std::optional<attach::Target>& target) {
  const auto& peers = link_.peers();
  if (!peers) return false;
  const roles::Mesh& m = link_.roles;
  const auto* side = m.side(key.account);
  if (!side && !m.in_mesh && !m.awaiting_peers) return false;
  if (fetches(key.account)) return false;
  if (has_sign_in(key.account)) return false;
  auto& store = owner_.store();
  auto cached = store.intake().cached_attachment(owner_.profile(), key.account, message, part);
  if (!cached) return Err(orvel_store::to_fault(cached.error()));
  if (*cached) return false;
  const auto lead = m.lead_of(key.account);
  if (!lead) return false;
  if (!store.intake().attachment_part(key.account, key.id, message, part)) return Err(Fault(Fault::Stale{}));
  auto* rt = orvel_core::task::Runtime::current();
  if (!rt) return Err(Fault(Fault::Closed{}));
  owner_.jobs().spawn(rt->executor(), file_lead::fetch(peers, *lead, key, message, part, target, request));
  return true;
}

void MeshMember::file_came(roles::Came::File came) {
  auto answer = [&]() -> Result<void, Fault> {
    if (!came.result) return Err(follow::peer_fault(came.result.error()));
    const auto& bytes = *came.result;
    if (bytes.size() > attach::kPartLimit)
      return Err(orvel_api::fault::client_fault(orvel_source::FailureKind::Limit,
                                                orvel_source::reasons::kAttachmentTooLarge));
    auto& store = owner_.store();
    auto facts = store.intake().attachment_part(came.key.account, came.key.id, came.message, came.part);
    if (!facts) return Err(Fault(Fault::Stale{}));
    ORVEL_TRY_ASSIGN(auto file, file_lead::keep(orvel_store::attachments_folder(owner_.profile()), bytes));
    const std::string_view head(reinterpret_cast<const char*>(bytes.data()), std::min<std::size_t>(bytes.size(), 4096));
    const auto detected = attach::sniff(head, facts->mime);
    if (auto r = store.intake().remember_attachment(owner_.profile(), came.key.account, came.message, came.part, file,
                                                    bytes.size(), detected);
        !r)
      return Err(orvel_store::to_fault(r.error()));
    // The part is in the cache now: the save goes on as if fetched here.
    return needs_.attachment(came.request, came.key, came.message, came.part, std::move(came.target));
  }();
  if (!answer) owner_.reply(came.request, Outcome(Err(std::move(answer).error())));
}

}  // namespace orvel_engine::worker
