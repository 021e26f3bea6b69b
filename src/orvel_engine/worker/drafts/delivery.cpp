// The delivery task of one submission and the rules it shares.

#include "orvel_engine/worker/drafts/delivery.hpp"

#include <array>
#include <span>
#include <string_view>

#include "orvel_api/fault_client.hpp"
#include "orvel_core/task/select.hpp"
#include "orvel_engine/providers/providers.hpp"
#include "orvel_engine/worker/accounts/imap_open.hpp"
#include "orvel_engine/worker/accounts/secrets.hpp"
#include "orvel_engine/worker/drafts/confirm_check.hpp"
#include "orvel_mail/compose.hpp"
#include "orvel_mail/smtp_bytes.hpp"
#include "orvel_source/reasons.hpp"
#include "orvel_store/accounts/smtp_settings.hpp"
#include "orvel_text/ascii.hpp"
#include "source_gmail/gmail.hpp"
#include "source_gmail/http/api.hpp"

namespace orvel_engine::worker::submission {

namespace asio = boost::asio;
using orvel_api::fault::Fault;
using orvel_core::Err;
using orvel_core::Result;
using orvel_source::SendFailure;
using orvel_source::SourceError;
using Delivered = Result<Delivery, Fault>;

namespace {

// Submission hosts whose servers file the sent copy themselves.
constexpr std::array<std::string_view, 10> kServerFiling = {
    "smtp.gmail.com",      "smtp.googlemail.com",      "smtp.office365.com", "smtp-mail.outlook.com",
    "smtp.live.com",       "smtp.mail.me.com",         "smtp.mail.yahoo.com", "smtp.mail.yahoo.co.jp",
    "smtp.fastmail.com",   "smtp.messagingengine.com"};

Fault rate_limited(std::uint64_t seconds) { return Fault(Fault::RateLimited{seconds}); }

Delivery retry(Fault fault) { return Delivery{Delivery::Retry{std::move(fault)}}; }
Delivery rejected(SendFailure failure) { return Delivery{Delivery::Rejected{std::move(failure)}}; }
Delivery filing(std::string state) { return Delivery{Delivery::Filing{std::move(state)}}; }

std::string filing_of(AppendCopy rule) {
  switch (rule) {
    case AppendCopy::Append:
      return "pending";
    case AppendCopy::ServerFiles:
      return "provider";
    case AppendCopy::Unknown:
      break;
  }
  return "deciding";
}

// The account's IMAP session, or the fault that kept it from opening.
asio::awaitable<Result<ImapOpened, Fault>> open_imap(const DeliveryInputs& in) {
  if (!in.remote.imap) co_return Err(Fault(Fault::Invalid{}));
  auto opening = connect(in.remote.providers, *in.remote.imap, in.profile, nullptr, in.fixture, false);
  auto opened = co_await std::move(opening);
  co_return std::move(opened);
}

// Looks for the submission's message in the Sent mailbox by its Message-ID:
// found from the sender, none, or Stale for a copy from another author.
asio::awaitable<Result<std::optional<orvel_source::FoundMail>, Fault>> look_for_copy(orvel_source::Source& source,
                                                                                    const DeliveryInputs& in) {
  const std::string box = in.sent_box.value_or("");
  auto finding = source.find_mail(in.payload.outgoing.mid, box);
  auto found = co_await std::move(finding);
  if (!found) co_return Err(Fault::from(found.error()));
  if (!*found) co_return std::optional<orvel_source::FoundMail>();
  if (!matched_author(**found, in.payload.sender, std::nullopt)) co_return Err(Fault(Fault::Stale{}));
  co_return std::move(*found);
}

// An accepted message's sent copy: found where the server filed it, or
// appended by the program.
asio::awaitable<Delivered> settle_filing(const DeliveryInputs& in) {
  const std::string& state = in.payload.outgoing.filing;
  if (in.remote.kind != Remote::Kind::Imap) co_return Err(Fault(Fault::Invalid{}));
  if (!in.sent_box || in.sent_box->empty()) co_return filing("unconfirmed");
  auto opening = open_imap(in);
  auto opened = co_await std::move(opening);
  if (!opened) co_return Err(std::move(opened).error());
  orvel_source::Source& source = *opened->source;
  const bool deciding = state == "deciding";
  const std::vector<std::chrono::milliseconds> once{std::chrono::milliseconds(0)};
  for (const auto wait : deciding ? in.filing_waits : once) {
    if (wait.count() > 0) {
      auto pause = orvel_core::task::sleep(wait);
      co_await std::move(pause);
    }
    auto looking = look_for_copy(source, in);
    auto found = co_await std::move(looking);
    if (!found) co_return Err(std::move(found).error());
    if (*found) co_return Delivery{Delivery::Found{std::move(*found)}};
  }
  if (deciding) co_return filing("pending");
  // The frozen message goes to the Sent mailbox, seen, without a date.
  auto calls = session_calls(in.remote.providers, &source);
  if (!calls) co_return Err(Fault(Fault::Offline{}));
  const std::string box = in.sent_box.value_or("");
  auto appending = calls->append_seen(box, in.payload.raw);
  auto appended = co_await std::move(appending);
  calls.reset();
  auto closing = source.close();
  (void)co_await std::move(closing);
  if (appended) co_return filing("filed");
  const auto& e = appended.error();
  const bool refused = std::holds_alternative<SourceError::Refused>(e.v) ||
                       std::holds_alternative<SourceError::Limit>(e.v) ||
                       (std::holds_alternative<SourceError::Provider>(e.v) &&
                        std::get<SourceError::Provider>(e.v).value.kind == orvel_source::FailureKind::Limit);
  if (refused) co_return filing("failed");
  co_return filing(state == "uncertain" ? "unconfirmed" : "uncertain");
}

// A submission left "submitting" or "uncertain": did it go out?
asio::awaitable<Delivered> find_out(const DeliveryInputs& in) {
  std::unique_ptr<orvel_source::Source> source;
  if (in.remote.kind == Remote::Kind::Imap) {
    auto opening = open_imap(in);
    auto opened = co_await std::move(opening);
    if (!opened) co_return Err(std::move(opened).error());
    source = std::move(opened->source);
  } else {
    source = gmail_source(in.remote);
    if (!source) co_return Err(Fault(Fault::Invalid{}));
  }
  auto looking = look_for_copy(*source, in);
  auto found = co_await std::move(looking);
  if (!found) co_return Err(std::move(found).error());
  co_return Delivery{Delivery::Found{std::move(*found)}};
}

// Before a held message that continues server drafts goes out: was it sent
// from elsewhere already?
asio::awaitable<Result<std::optional<Delivery>, Fault>> sent_from_elsewhere(const DeliveryInputs& in) {
  if (in.copies.cleanup.empty() && in.copies.mids.empty()) co_return std::optional<Delivery>();
  std::unique_ptr<orvel_source::Source> source;
  if (in.remote.kind == Remote::Kind::Imap) {
    auto opening = open_imap(in);
    auto opened = co_await std::move(opening);
    if (!opened) co_return Err(std::move(opened).error());
    source = std::move(opened->source);
  } else {
    source = gmail_source(in.remote);
    if (!source) co_return Err(Fault(Fault::Invalid{}));
  }
  std::optional<std::string_view> sent;
  if (in.sent_box) sent = *in.sent_box;
  auto asking = source->sent_elsewhere(in.copies.cleanup, in.copies.mids, in.copies.looks, sent);
  auto answer = co_await std::move(asking);
  if (!answer) co_return Err(Fault::from(answer.error()));
  if (!*answer) co_return std::optional<Delivery>();
  if ((*answer)->maybe) co_return std::optional<Delivery>(Delivery{Delivery::MaybeSentElsewhere{(*answer)->entry}});
  co_return std::optional<Delivery>(Delivery{Delivery::SentElsewhere{(*answer)->entry}});
}

// The hand-over of a held message, just before it leaves: the last moment
// the send can still be withdrawn, then the record that it may have gone
// out. Nothing leaves when either fails; `stopped` says why.
asio::awaitable<bool> hand_over(const DeliveryInputs& in, std::optional<Fault>& stopped) {
  std::uint8_t expected = 0;
  if (!in.phase || !in.phase->compare_exchange_strong(expected, 1)) {
    stopped = Fault(Fault::Offline{});
    co_return false;
  }
  if (in.handing) {
    auto marking = in.handing();
    auto marked = co_await std::move(marking);
    if (!marked) {
      stopped = std::move(marked).error();
      co_return false;
    }
  }
  co_return true;
}

// A held message submitted over the account's outgoing server.
asio::awaitable<Delivered> submit_smtp(const DeliveryInputs& in) {
  if (!in.smtp || !in.remote.imap) co_return Err(Fault(Fault::ReadOnly{}));
  const auto& account = *in.remote.imap;
  const auto& settings = *in.smtp;
  std::optional<orvel_core::SecretText> password;
  if (account.oauth) {
    auto access = microsoft::ms_access(account, in.profile, in.fixture, in.remote.providers.tokens);
    auto token = co_await std::move(access);
    if (!token) co_return Err(std::move(token).error());
    password = std::move(*token);
  }
  std::optional<asio::ip::address> pinned;
  if (account.smtp_public_only) {
    if (!in.remote.providers.resolver) co_return retry(Fault(Fault::Offline{}));
    auto resolving = in.remote.providers.resolver->public_addresses(settings.host, settings.port);
    auto addresses = co_await std::move(resolving);
    if (!addresses) co_return retry(std::move(addresses).error());
    if (!addresses->empty()) pinned = addresses->front().address();
  }
  if (!in.connector) co_return retry(Fault(Fault::Offline{}));
  auto client = smtp(*in.connector, account, settings, in.profile, in.fixture, std::move(password), pinned);
  if (!client) {
    const Fault& f = client.error();
    if (std::holds_alternative<Fault::AuthRequired>(f.v) || std::holds_alternative<Fault::Credentials>(f.v))
      co_return rejected(SendFailure(SendFailure::SignInNeeded{}));
    if (std::holds_alternative<Fault::Certificate>(f.v))
      co_return rejected(SendFailure(SendFailure::ServerSaidNo{std::nullopt, "SMTP TLS verification failed"}));
    co_return Err(std::move(client).error());
  }
  const auto from = orvel_mail::email_of(in.payload.sender);
  if (!from) co_return Err(Fault(Fault::Invalid{}));
  std::vector<std::string> to;
  for (const auto& r : in.payload.envelope) {
    auto address = orvel_mail::email_of(r);
    if (!address) co_return Err(Fault(Fault::Invalid{}));
    to.push_back(std::move(*address));
  }
  if (!orvel_mail::smtp_bytes(in.payload.raw)) co_return Err(Fault(Fault::Invalid{}));
  // The message may reach the server only from its DATA on: the send can be
  // withdrawn, and a failure before is certainly not sent, until then.
  std::optional<Fault> stopped;
  auto handing = [&in, &stopped]() { return hand_over(in, stopped); };
  auto submitting = (*client)->submit(*from, to, in.payload.raw, handing);
  auto sent = co_await std::move(submitting);
  if (stopped) co_return Err(std::move(*stopped));
  if (sent) {
    // A message that belongs to no conversation yet gets the key the IMAP
    // provider gives its Message-ID.
    std::string thread = in.thread ? *in.thread
                                   : providers::imap_conversation(in.payload.outgoing.account, in.payload.outgoing.mid);
    co_return Delivery{Delivery::Accepted{std::nullopt, std::move(thread), filing_of(sent_filing(settings))}};
  }
  // A TLS failure while the message goes out (a handshake that failed or
  // timed out) is retried like any other; only a client that could not be
  // built is refused for good above.
  co_return undelivered(sent.error(), true);
}

// The Gmail thread id inside the account's conversation key; none for a
// conversation of another form.
std::optional<std::string> gmail_thread(const DeliveryInputs& in) {
  if (!in.thread) return std::nullopt;
  const std::string prefix = source_gmail::conversation_id(in.payload.outgoing.account, "");
  if (!in.thread->starts_with(prefix) || in.thread->size() == prefix.size()) return std::nullopt;
  return in.thread->substr(prefix.size());
}

// One upload of the frozen message, in `thread` when given; `began` is set by
// its first progress report.
asio::awaitable<Result<source_gmail::Id, SourceError>> upload_once(source_gmail::Gmail& gmail,
                                                                   const DeliveryInputs& in,
                                                                   std::optional<std::string> thread,
                                                                   std::shared_ptr<std::atomic<bool>> began) {
  auto report = in.progress;
  source_gmail::UploadProgress progress = [began, report](std::uint64_t sent, std::uint64_t total) {
    began->store(true);
    if (report) report(sent, total);
  };
  std::shared_ptr<const std::atomic<bool>> cancel = in.cancel;
  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(in.payload.raw.data()),
                                         in.payload.raw.size());
  auto uploading = gmail.submit_mime_once(bytes, std::move(thread), std::move(progress), std::move(cancel));
  co_return co_await std::move(uploading);
}

// A held message submitted through the Gmail API, which files the sent copy
// itself.
asio::awaitable<Delivered> submit_gmail(const DeliveryInputs& in) {
  auto gmail = gmail_source(in.remote);
  if (!gmail) co_return Err(Fault(Fault::Invalid{}));
  // The account must answer before anything is handed over: a refused or
  // unreachable account is retried or rejected, never left uncertain.
  {
    auto asking = gmail->api()->token(std::nullopt);
    auto token = co_await std::move(asking);
    if (!token) co_return undelivered(token.error(), false);
  }
  {
    const std::vector<std::string> none;
    auto looking = gmail->look_up(std::nullopt, std::span<const std::string>(none));
    auto looked = co_await std::move(looking);
    if (!looked) co_return undelivered(looked.error(), false);
  }
  {
    std::optional<Fault> stopped;
    auto handing = hand_over(in, stopped);
    if (!co_await std::move(handing)) co_return Err(std::move(*stopped));
  }

  const std::optional<std::string> thread = gmail_thread(in);
  auto began = std::make_shared<std::atomic<bool>>(false);
  auto first = upload_once(*gmail, in, thread, began);
  auto sent = co_await std::move(first);
  if (!sent && thread) {
    // A thread Gmail will not put the message in: once more on its own.
    const auto* r = std::get_if<SourceError::SendRejected>(&sent.error().v);
    const auto* no = r ? std::get_if<SendFailure::ServerSaidNo>(&r->value.v) : nullptr;
    if (no && no->code == 400 && orvel_text::ascii_lower(no->text).find("thread") != std::string::npos) {
      auto second = upload_once(*gmail, in, std::nullopt, began);
      sent = co_await std::move(second);
    }
  }
  if (sent) {
    co_return Delivery{Delivery::Accepted{gmail->mid(sent->id),
                                          source_gmail::conversation_id(in.payload.outgoing.account, sent->thread_id),
                                          "provider"}};
  }
  const SourceError& e = sent.error();
  if (std::holds_alternative<SourceError::Tls>(e.v) ||
      (std::holds_alternative<SourceError::NotSent>(e.v) && began->load()))
    co_return Delivery{Delivery::Uncertain{}};
  co_return undelivered(e, true);
}

}  // namespace

AppendCopy sent_filing(const orvel_store::submission::SmtpSettings& settings) {
  std::string_view host = settings.host;
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  const auto stored = [&] {
    return settings.append_copy == 1 ? AppendCopy::Append
                                     : settings.append_copy == 2 ? AppendCopy::ServerFiles : AppendCopy::Unknown;
  };
  if (host.empty()) return stored();
  const std::string lower = orvel_text::ascii_lower(host);
  for (auto name : kServerFiling)
    if (lower == name) return AppendCopy::ServerFiles;
  return stored();
}

Delivery undelivered(const SourceError& error, bool handed_over) {
  const auto& v = error.v;
  if (const auto* r = std::get_if<SourceError::SendRejected>(&v)) {
    if (const auto* limited = std::get_if<SendFailure::RateLimited>(&r->value.v))
      return retry(rate_limited(limited->retry_after.value_or(60)));
    return rejected(r->value);
  }
  if (const auto* p = std::get_if<SourceError::Provider>(&v)) {
    const auto& f = p->value;
    if (f.reason == orvel_source::reasons::kSendCancelled) return Delivery{Delivery::Canceled{}};
    if (f.kind == orvel_source::FailureKind::RateLimited) return retry(rate_limited(f.retry_after.value_or(60)));
    if (f.status && *f.status >= 400 && *f.status <= 499)
      return rejected(SendFailure::server(*f.status, std::string_view(f.sentence())));
  }
  if (std::holds_alternative<SourceError::Unsupported>(v)) return rejected(SendFailure(SendFailure::SenderNotAllowed{}));
  if (std::holds_alternative<SourceError::Authorization>(v)) return rejected(SendFailure(SendFailure::SignInNeeded{}));
  if (std::holds_alternative<SourceError::Tls>(v)) return retry(Fault(Fault::Certificate{}));
  if (std::holds_alternative<SourceError::Refused>(v)) return retry(Fault(Fault::ServerRefused{}));
  if (std::holds_alternative<SourceError::Throttled>(v)) return retry(rate_limited(1));
  if (const auto* after = std::get_if<SourceError::RetryAfter>(&v)) return retry(rate_limited(after->value));
  if (std::holds_alternative<SourceError::NotSent>(v)) return retry(Fault(Fault::Offline{}));
  if (handed_over) return Delivery{Delivery::Uncertain{}};
  return retry(Fault::from(error));
}

Result<std::unique_ptr<smtp::SmtpClient>, Fault> smtp(const smtp::SmtpConnector& connector,
                                                      const orvel_store::imap::ImapAccount& account,
                                                      const orvel_store::submission::SmtpSettings& settings,
                                                      const std::filesystem::path& profile, bool fixture,
                                                      std::optional<orvel_core::SecretText> password,
                                                      std::optional<asio::ip::address> pinned) {
  orvel_core::SecretText secret;
  if (password) {
    secret = std::move(*password);
    password.reset();
  } else {
    const bool own = settings.credential.has_value();
    const std::string& handle = own ? *settings.credential : account.credential;
    const std::string& host = own ? settings.host : account.host;
    auto item = secrets::open(profile, handle, host, fixture, own ? fixture : account.fixture_file);
    if (!item) return Err(Fault(Fault::Credentials{}));
    auto stored = (*item)->get();
    if (!stored) return Err(Fault(Fault::Credentials{}));
    secret = std::move(*stored);
  }
  smtp::SmtpOptions options;
  options.host = settings.host;
  options.port = settings.port;
  options.tls = settings.starttls ? orvel_api::provider::Tls::Starttls : orvel_api::provider::Tls::Implicit;
  options.user = settings.username;
  options.password = std::move(secret);
  options.test_ca = account.test_ca;
  options.fixture = fixture;
  options.oauth = account.oauth.has_value();
  if (pinned) options.pinned = pinned->to_string();
  auto made = connector.open(std::move(options));
  if (!made) return Err(Fault::from(made.error()));
  return std::move(*made);
}

asio::awaitable<Delivered> deliver(DeliveryInputs in) {
  const std::string& state = in.payload.outgoing.state;
  const std::string& filing_now = in.payload.outgoing.filing;
  if (state == "held") {
    auto asking = sent_from_elsewhere(in);
    auto elsewhere = co_await std::move(asking);
    if (!elsewhere) co_return Err(std::move(elsewhere).error());
    if (*elsewhere) co_return std::move(**elsewhere);
    if (in.remote.kind == Remote::Kind::Gmail) {
      auto uploading = submit_gmail(in);
      co_return co_await std::move(uploading);
    }
    auto submitting = submit_smtp(in);
    co_return co_await std::move(submitting);
  }
  if (state == "accepted" && (filing_now == "deciding" || filing_now == "pending" || filing_now == "uncertain")) {
    auto settling = settle_filing(in);
    co_return co_await std::move(settling);
  }
  auto finding = find_out(in);
  co_return co_await std::move(finding);
}

}  // namespace orvel_engine::worker::submission
