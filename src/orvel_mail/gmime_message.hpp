#pragma once

// A message or header block read by the MIME parser, which is set up once per
// process. Each read takes its own memory stream; the message is released
// with its handle. Any thread.

#include <memory>
#include <string_view>

struct _GMimeMessage;

namespace orvel_mail::gmime {

struct MessageRelease {
  void operator()(_GMimeMessage* message) const noexcept;
};
using Message = std::unique_ptr<_GMimeMessage, MessageRelease>;

// Sets the parser up, once per process; before any other call into it.
void ready();

// The parser's message of `bytes`; none when it makes none of them.
Message read_message(std::string_view bytes);

}  // namespace orvel_mail::gmime
