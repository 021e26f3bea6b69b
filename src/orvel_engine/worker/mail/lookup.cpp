#include "orvel_engine/worker/mail/lookup.hpp"

#include "source_gmail/gmail.hpp"
#include "source_gmail/http/admission.hpp"

namespace orvel_engine::worker::lookup {

namespace asio = boost::asio;
using orvel_core::Err;

asio::awaitable<orvel_core::Result<std::vector<orvel_source::Change>, orvel_source::SourceError>> gmail_look_up(
    Remote remote, std::optional<std::string> mid, std::vector<std::string> entries) {
  auto gmail = gmail_source(remote);
  if (!gmail) co_return Err(orvel_source::SourceError(orvel_source::SourceError::Unsupported{}));
  // `entries` stays in this frame until the look-up completes. Its requests
  // go in a lane of their own at foreground priority.
  auto looking = source_gmail::http::Lane::make(0).run(gmail->look_up(std::move(mid), entries));
  co_return co_await std::move(looking);
}

asio::awaitable<Done> look_up_job(MessageLookUp look_up, Remote remote, std::uint64_t request,
                                  std::optional<std::string> mid, std::vector<std::string> entries) {
  std::string account = remote.account;
  // Made before it is awaited: GCC 12 frees a temporary argument of a co_await twice.
  auto looking = look_up(std::move(remote), std::move(mid), std::move(entries));
  auto got = co_await std::move(looking);
  orvel_core::Result<std::vector<orvel_source::Change>, Fault> outcome =
      got ? orvel_core::Result<std::vector<orvel_source::Change>, Fault>(std::move(*got))
          : orvel_core::Result<std::vector<orvel_source::Change>, Fault>(Err(Fault::from(got.error())));
  co_return Done(Done::LookedUp{request, std::move(account), std::move(outcome)});
}

}  // namespace orvel_engine::worker::lookup
