#include "orlun/error.hpp"

namespace orlun::error {

namespace {

template <class... F>
struct Over : F... {
  using F::operator()...;
};
template <class... F>
Over(F...) -> Over<F...>;

}  // namespace

std::string Error::text() const {
  return std::visit(
      Over{
          [](const Api& e) { return e.tag + ": " + e.message + " (HTTP " + std::to_string(e.status) + ")"; },
          [](const Http& e) { return "request failed: " + e.failure.text; },
          [](const Io& e) { return e.context + ": " + e.error.message(); },
          [](const InvalidData& e) { return "invalid stored data in " + e.path + ": " + e.reason; },
          [](const Attach& e) { return "bridge attach failed: " + e.reason; },
          [](const Bridge& e) { return "bridge error: " + e.text; },
          [](const Certificate& e) { return "certificate issuance failed: " + e.text; },
          [](const Other& e) { return e.text; },
          [](const KeyMaterial& e) { return "crypto error: " + e.text; },
      },
      v_);
}

bool Error::is_transient() const {
  if (const auto* api = std::get_if<Api>(&v_)) return api->status == 429 || (api->status >= 500 && api->status <= 599);
  if (const auto* http = std::get_if<Http>(&v_)) {
    using Kind = HttpFailure::Kind;
    const Kind k = http->failure.kind;
    return k == Kind::Connect || k == Kind::Timeout || k == Kind::Send;
  }
  return false;
}

}  // namespace orlun::error
