// The one-click unsubscribe job's steps and its start.

#include "orvel_engine/worker/jobs/unsubscribe.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "orvel_api/fault_client.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_engine/worker/sync/runs.hpp"
#include "source_gmail/one_click.hpp"

namespace orvel_engine::worker::unsubscribe {

namespace asio = boost::asio;
using orvel_core::Err;
using orvel_core::Result;
using orvel_source::SourceError;

namespace {

Fault unsigned_offer() {
  return orvel_api::fault::client_fault(orvel_source::FailureKind::Permission, "oneClickUnsigned");
}

std::string_view trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

// Where the request goes: the host the certificate must name, the port and
// the path with its query. None when the address does not parse.
std::optional<PostTarget> target_of(std::string_view address) {
  try {
    auto parsed = boost::urls::parse_uri(trimmed(address));
    if (!parsed || !parsed->has_authority()) return std::nullopt;
    PostTarget t;
    const auto& u = *parsed;
    t.host = u.host_type() == boost::urls::host_type::ipv6 ? std::string(u.encoded_host_address())
                                                             : std::string(u.encoded_host());
    if (t.host.size() > 2 && t.host.front() == '[') t.host = t.host.substr(1, t.host.size() - 2);
    if (u.has_port()) t.port = u.port_number();
    std::string target(u.encoded_target());
    t.target = target.empty() || target.front() != '/' ? "/" + target : std::move(target);
    if (t.host.empty() || t.port == 0) return std::nullopt;
    return t;
  } catch (const std::exception&) {
    return std::nullopt;  // Boost.URL throws on allocation and size limits
  }
}

}  // namespace

asio::awaitable<Done> one_click_job(OneClickJob job) {
  // Awaited calls are made into named locals first: temporaries inside a
  // co_await expression are not safe with this compiler.
  Done::OneClick done{job.request, job.account, job.message, Err(Fault(Fault::Closed{}))};
  auto opening = job.opener->source(job.remote, job.profile);
  auto source = co_await std::move(opening);
  if (!source) {
    done.outcome = Err(std::move(source).error());
    co_return Done(std::move(done));
  }
  auto checking = (*source)->one_click_check(job.message);
  auto signed_by = co_await std::move(checking);
  if (!signed_by) {
    done.outcome = Err(Fault::from(signed_by.error()));
    co_return Done(std::move(done));
  }
  if (!*signed_by) {
    done.outcome = Err(unsigned_offer());
    co_return Done(std::move(done));
  }
  auto gating = source_gmail::http::one_click_gate(job.address, job.allow_loopback, false);
  auto gate = co_await std::move(gating);
  if (!gate) {
    done.outcome = Err(Fault::from(gate.error()));
    co_return Done(std::move(done));
  }
  auto target = target_of(job.address);
  if (!target) {
    done.outcome = Err(Fault::from(SourceError(SourceError::Protocol{})));
    co_return Done(std::move(done));
  }
  target->addresses = std::move(gate->addresses);
  auto posting = post_one_click(std::move(*target), std::move(job.limits));
  auto status = co_await std::move(posting);
  if (status) {
    done.outcome = *status;
  } else {
    done.outcome = Err(Fault::from(status.error()));
  }
  co_return Done(std::move(done));
}

Result<void, Fault> start_one_click(Owner& owner, MailActions::Needs& needs, std::uint64_t request,
                                    const std::string& account, const std::string& message,
                                    const std::string& address) {
  auto where = needs.remote(account);
  if (!where) return Err(std::move(where).error());
  auto* rt = orvel_core::task::Runtime::current();
  if (!rt) return Err(Fault(Fault::Closed{}));
  OneClickJob job{request, account, message, address, needs.sync_runs().opener(), std::move(*where), owner.profile(),
                  owner.settings().fixture, PostLimits{}};
  owner.jobs().spawn(rt->executor(), one_click_job(std::move(job)));
  return {};
}

}  // namespace orvel_engine::worker::unsubscribe
