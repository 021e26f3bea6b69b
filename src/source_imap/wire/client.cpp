#include "source_imap/wire/client.hpp"

#include "orvel_core/secret.hpp"
#include "source_imap/wire/chars.hpp"
#include "source_imap/wire/framed.hpp"

namespace source_imap::wire {

Client::~Client() { drop_outgoing(); }

void Client::drop_outgoing() noexcept {
  if (out_ && out_->secret) {
    for (std::string& c : out_->chunks) orvel_core::wipe_bytes(c.data(), c.size());
  }
  out_.reset();
}

bool Client::enqueue(std::string_view tag, CommandBody body) {
  if (tag.empty() || out_) return false;
  for (char c : tag) {
    if (!tag_char(static_cast<unsigned char>(c))) return false;
  }
  // Outside a literal, a CR, LF or NUL would end the line early and let the
  // rest pass for another command.
  for (const CommandBody::Piece& p : body.pieces) {
    if (!p.literal && p.bytes.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return false;
  }
  Outgoing out;
  out.tag = std::string(tag);
  out.secret = body.secret;
  std::size_t total = out.tag.size() + 3;
  for (const CommandBody::Piece& p : body.pieces) total += p.bytes.size() + 24;
  std::string chunk;
  // A secret's chunk is sized once, so no grown-out buffer keeps a copy.
  if (out.secret) chunk.reserve(total);
  chunk.append(out.tag);
  chunk.push_back(' ');
  for (const CommandBody::Piece& p : body.pieces) {
    if (p.literal) {
      chunk += "{" + std::to_string(p.bytes.size()) + "}\r\n";
      out.chunks.push_back(std::move(chunk));
      chunk = std::string();
      if (out.secret) chunk.reserve(total);
      chunk.append(p.bytes);
    } else {
      chunk += p.bytes;
    }
  }
  chunk += "\r\n";
  out.chunks.push_back(std::move(chunk));
  out_ = std::move(out);
  return true;
}

void Client::enqueue_input(std::string_view bytes) {
  if (start_ > 0 && start_ >= in_.size() / 2) {
    in_.erase(0, start_);
    start_ = 0;
  }
  in_.append(bytes);
}

Step Client::next() {
  if (broken_) return ClientError{ClientError::Kind::Other, {}};
  if (out_) {
    if (out_->done) {
      CommandSent sent{out_->tag};
      drop_outgoing();
      return Event{std::move(sent)};
    }
    if (!out_->awaiting) {
      Output o{std::move(out_->chunks[out_->next]), out_->secret};
      out_->chunks[out_->next].clear();
      ++out_->next;
      if (out_->next == out_->chunks.size()) {
        out_->done = true;
      } else {
        out_->awaiting = true;
      }
      return o;
    }
  }

  const std::string_view buffered = std::string_view(in_).substr(start_);
  uint64_t announced = 0;
  const std::optional<std::size_t> length = frame(buffered, announced, &scan_);
  if (announced > limit_) {
    // The stream now stands inside a response it will never read whole.
    broken_ = true;
    in_.clear();
    start_ = 0;
    return ClientError{ClientError::Kind::TooLong, {}};
  }
  if (!length) return NeedInput{};
  const std::string_view raw = buffered.substr(0, *length);
  std::optional<Response> response = decode_framed(raw);
  if (!response) {
    ClientError e{ClientError::Kind::Malformed, std::string(raw)};
    start_ += *length;
    if (greeting_) {
      greeting_ = false;
      broken_ = true;
      e.kind = ClientError::Kind::Other;
    }
    return e;
  }
  start_ += *length;

  if (greeting_) {
    greeting_ = false;
    Status* st = std::get_if<Status>(&*response);
    if (st == nullptr || st->tag ||
        (st->kind != StatusKind::Ok && st->kind != StatusKind::Preauth && st->kind != StatusKind::Bye)) {
      broken_ = true;
      return ClientError{ClientError::Kind::Other, {}};
    }
    return Event{Greeting{std::move(*st)}};
  }
  if (auto* c = std::get_if<Continue>(&*response)) {
    if (out_ && out_->awaiting) {
      out_->awaiting = false;
      return next();
    }
    return Event{ContinueReceived{std::move(*c)}};
  }
  if (auto* st = std::get_if<Status>(&*response)) {
    if (out_ && out_->awaiting && st->tag == out_->tag) {
      CommandRejected rejected{out_->tag, std::move(*st)};
      drop_outgoing();
      return Event{std::move(rejected)};
    }
    return Event{StatusReceived{std::move(*st)}};
  }
  return Event{DataReceived{std::move(std::get<Data>(*response))}};
}

}  // namespace source_imap::wire
