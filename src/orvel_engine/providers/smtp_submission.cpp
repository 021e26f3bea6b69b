#include "orvel_engine/providers/smtp_submission.hpp"

#include <boost/asio/ip/address.hpp>
#include <utility>

#include "orvel_engine/worker/accounts/imap_open.hpp"
#include "source_imap/imap.hpp"
#include "source_imap/smtp.hpp"
#include "source_imap/wire/command.hpp"

namespace orvel_engine::providers {

namespace asio = boost::asio;
using orvel_api::fault::Fault;
using orvel_core::Err;
using orvel_core::Result;
using orvel_source::SourceError;
using worker::smtp::SmtpError;

namespace {

SmtpError smtp_error(source_imap::smtp::ClientError e) {
  SmtpError out;
  out.code = e.code;
  out.text = e.text;
  out.cause = std::move(e);
  return out;
}

class SubmissionClient final : public worker::smtp::SmtpClient {
 public:
  explicit SubmissionClient(source_imap::smtp::Smtp smtp) : smtp_(std::move(smtp)) {}

  asio::awaitable<Result<bool, SmtpError>> test() override {
    auto checked = co_await smtp_.check();
    if (!checked) co_return Err(smtp_error(std::move(checked).error()));
    co_return *checked;
  }

  // Its failures are already classified; callers take them as no limit.
  asio::awaitable<Result<std::optional<std::uint64_t>, SmtpError>> size_limit() override {
    auto size = co_await smtp_.size_limit();
    if (!size) co_return Err(SmtpError{std::nullopt, "size limit not read", {}});
    co_return *size;
  }

  asio::awaitable<Result<void, SourceError>> submit(std::string_view from, const std::vector<std::string>& to,
                                                    std::string_view message, HandOver hand_over) override {
    auto submitting = smtp_.submit(from, to, message, std::move(hand_over));
    co_return co_await std::move(submitting);
  }

 private:
  const source_imap::smtp::Smtp smtp_;
};

}  // namespace

Result<std::unique_ptr<worker::smtp::SmtpClient>, SourceError> SmtpSubmission::open(
    worker::smtp::SmtpOptions options) const {
  std::optional<asio::ip::address> address;
  if (options.pinned) {
    boost::system::error_code ec;
    address = asio::ip::make_address(*options.pinned, ec);
    if (ec) return Err(SourceError(SourceError::Unsupported{}));
  }
  std::optional<std::filesystem::path> test_ca;
  if (options.test_ca) test_ca = std::filesystem::path(*options.test_ca);
  auto made = source_imap::smtp::Smtp::make(options.host, options.port,
                                            options.tls == orvel_api::provider::Tls::Starttls, options.user,
                                            std::move(options.password), test_ca, options.fixture, options.oauth,
                                            address);
  if (!made) return Err(std::move(made).error());
  return std::unique_ptr<worker::smtp::SmtpClient>(std::make_unique<SubmissionClient>(std::move(*made)));
}

SourceError SmtpSubmission::classify(const SmtpError& error) const {
  if (const auto* cause = std::any_cast<source_imap::smtp::ClientError>(&error.cause))
    return source_imap::smtp::classify(*cause);
  if (error.code) return SourceError(SourceError::Refused{});
  return SourceError(SourceError::Uncertain{});
}

asio::awaitable<Result<void, Fault>> check_sent_mailbox(const worker::ImapProviders& providers,
                                                        const orvel_store::imap::ImapAccount& account,
                                                        const std::filesystem::path& profile, bool fixture,
                                                        const std::string& sent, bool append) {
  auto session = co_await worker::connect(providers, account, profile, {}, fixture, false);
  if (!session) co_return Err(std::move(session).error());
  auto* imap = dynamic_cast<source_imap::Imap*>(session->source.get());
  if (!imap) co_return Err(Fault(Fault::Offline{}));
  const auto found = imap->folders.find(sent);
  if (found == imap->folders.end()) co_return Err(Fault::from(SourceError(SourceError::Gone{})));
  std::optional<SourceError> problem;
  {
    auto state = co_await imap->lock_state();
    if (append) {
      auto body = source_imap::wire::CommandBody::select(found->second.name);
      if (!body) {
        problem = SourceError(SourceError::Protocol{});
      } else {
        auto reply = co_await state->wire.command(std::move(*body));
        if (!reply) {
          problem = std::move(reply).error();
        } else {
          bool read_write = false;
          bool read_only = false;
          for (const auto& code : reply->codes) {
            read_write = read_write || code.name == "READ-WRITE";
            read_only = read_only || code.name == "READ-ONLY";
          }
          if (!read_write || read_only) problem = SourceError(SourceError::Refused{});
        }
      }
    } else {
      auto examined = co_await state->wire.examine(found->second.name);
      if (!examined) problem = std::move(examined).error();
    }
  }
  (void)co_await imap->close();
  if (problem) co_return Err(Fault::from(*problem));
  co_return Result<void, Fault>{};
}

}  // namespace orvel_engine::providers
