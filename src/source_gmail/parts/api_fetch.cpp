// The part readers' requests served by the account's Gmail API client.

#include <memory>
#include <utility>

#include "source_gmail/http/api.hpp"
#include "source_gmail/parts/data.hpp"
#include "source_gmail/parts/fetch.hpp"
#include "source_gmail/parts/materialize.hpp"
#include "source_gmail/parts/thread.hpp"

namespace source_gmail::parts {

namespace {

class ApiPartFetch final : public Fetch {
 public:
  explicit ApiPartFetch(std::shared_ptr<http::Api> api) : api_(std::move(api)) {}

  boost::asio::awaitable<Result<Message>> message(std::string path, Query query, std::uint64_t answer_limit,
                                                  std::uint32_t units) override {
    co_return co_await api_->get<Message>(path, std::move(query), answer_limit, units);
  }
  boost::asio::awaitable<Result<Body>> attachment(std::string path, Query query, std::uint64_t answer_limit,
                                                  std::uint32_t units) override {
    co_return co_await api_->get<Body>(path, std::move(query), answer_limit, units);
  }
  boost::asio::awaitable<Result<Full>> thread(std::string path, Query query, std::uint64_t answer_limit,
                                              std::uint32_t units) override {
    co_return co_await api_->get<Full>(path, std::move(query), answer_limit, units);
  }
  bool tracing() const override { return api_->tracing.load(); }

 private:
  std::shared_ptr<http::Api> api_;
};

}  // namespace

std::unique_ptr<Fetch> over(std::shared_ptr<http::Api> api) { return std::make_unique<ApiPartFetch>(std::move(api)); }

boost::asio::awaitable<Result<std::vector<FetchedPart>>> materialize(std::optional<Node> payload,
                                                                     std::shared_ptr<http::Api> api,
                                                                     std::string_view id, std::string_view hint,
                                                                     std::uint64_t budget, bool bounded_full,
                                                                     bool with_images) {
  std::unique_ptr<Fetch> fetch = over(std::move(api));
  co_return co_await materialize(std::move(payload), *fetch, id, hint, budget, bounded_full, with_images);
}

boost::asio::awaitable<Result<Bytes>> part_bytes(std::shared_ptr<http::Api> api, std::string_view id,
                                                 std::string_view address, std::uint64_t limit) {
  std::unique_ptr<Fetch> fetch = over(std::move(api));
  co_return co_await part_bytes(*fetch, id, address, limit);
}

// The thread read and every message's materialization run as demand reads.
boost::asio::awaitable<Result<std::vector<ThreadOutcome>>> materialize_thread(std::shared_ptr<http::Api> api,
                                                                             std::string_view thread_id,
                                                                             std::uint64_t budget) {
  std::unique_ptr<Fetch> fetch = over(std::move(api));
  co_return co_await http::demand_read(true, materialize_thread(*fetch, thread_id, budget));
}

}  // namespace source_gmail::parts
