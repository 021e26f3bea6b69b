#pragma once

// The one error of the tunnel client. Its text is what diagnostics show and
// what decides the sentence the person sees; `is_transient` tells a failure
// worth trying again later from a lasting one. Owns its texts; moves, does
// not copy.

#include <cstdint>
#include <string>
#include <system_error>
#include <variant>

namespace orlun::error {

// A failure of the HTTP client, by what went wrong.
struct HttpFailure {
  enum class Kind : std::uint8_t {
    Connect,  // the connection could not be established
    Timeout,  // a time-out, anywhere on the way
    Send,     // the request failed while sent or while its answer was awaited
    Decode,   // a received body could not be decoded
    Build,    // the request built here was not valid
  };
  Kind kind;
  std::string text;  // the client's own description
};

class Error {
 public:
  struct Api {
    std::string tag;
    std::string message;
    std::uint16_t status = 0;
  };
  struct Http {
    HttpFailure failure;
  };
  struct Io {
    std::string context;  // what was being done, and the path
    std::error_code error;
  };
  struct InvalidData {
    std::string path;
    std::string reason;  // the JSON reader's error text
  };
  struct Attach {
    std::string reason;
  };
  struct Bridge {
    std::string text;
  };
  struct Certificate {
    std::string text;
  };
  struct Other {
    std::string text;
  };
  struct KeyMaterial {
    std::string text;
  };
  using Variant = std::variant<Api, Http, Io, InvalidData, Attach, Bridge, Certificate, Other, KeyMaterial>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  Error(V&& v) : v_(std::forward<V>(v)) {}
  // An HTTP client failure is an `Http` error as it stands.
  Error(HttpFailure failure) : v_(Http{std::move(failure)}) {}

  Error(Error&&) noexcept = default;
  Error& operator=(Error&&) noexcept = default;
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;

  const Variant& v() const { return v_; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(v_);
  }

  // The display text.
  std::string text() const;
  // Whether trying again later may succeed.
  bool is_transient() const;

 private:
  Variant v_;
};

}  // namespace orlun::error
