#include "source_synthetic/synthetic.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "orvel_api/bytes.hpp"
#include "orvel_core/data/generate.hpp"
#include "orvel_core/time.hpp"

namespace source_synthetic {
namespace {

using orvel_core::Err;
using orvel_source::Change;
using orvel_source::Pending;
using orvel_source::SourceError;
namespace model = orvel_core::model;

constexpr std::string_view KIND = "synthetic";
constexpr std::string_view STREAM = "seed/v1";
constexpr uint64_t PAGE_THREADS = 100;

// The photos the demonstration mail attaches: small valid JPEG images, the
// only attachment contents this source can deliver.
// An 8x8 grey baseline JFIF image; the photos differ only in the digit of their
// comment, one code length of the DC table and the two bytes of scan data.
constexpr unsigned char PHOTO_TEMPLATE[] = {
    0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 0x4a, 0x46, 0x49, 0x46, 0x00, 0x01, 0x01, 0x00, 0x00,
    0x01, 0x00, 0x01, 0x00, 0x00, 0xff, 0xfe, 0x00, 0x11, 0x64, 0x65, 0x6d, 0x6f, 0x20, 0x70,
    0x68, 0x6f, 0x74, 0x6f, 0x20, 0x32, 0x30, 0x34, 0x31, 0xff, 0xdb, 0x00, 0x43, 0x00, 0x01,
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
    0x01, 0x01, 0x01, 0xff, 0xc0, 0x00, 0x0b, 0x08, 0x00, 0x08, 0x00, 0x08, 0x01, 0x01, 0x11,
    0x00, 0xff, 0xc4, 0x00, 0x14, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0a, 0xff, 0xc4, 0x00, 0x14, 0x10, 0x01, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0xff, 0xda, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3f, 0x00, 0x48, 0x0f, 0xff, 0xd9,
};

constexpr std::size_t kCommentDigit = 38, kDcCodeLength = 142, kScan = 175;

constexpr std::array<unsigned char, sizeof PHOTO_TEMPLATE> make_photo(char digit, unsigned char dc_length,
                                                                       unsigned char scan0,
                                                                       unsigned char scan1) {
  std::array<unsigned char, sizeof PHOTO_TEMPLATE> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = PHOTO_TEMPLATE[i];
  out[kCommentDigit] = static_cast<unsigned char>(digit);
  out[kDcCodeLength] = dc_length;
  out[kScan] = scan0;
  out[kScan + 1] = scan1;
  return out;
}

constexpr auto PHOTO_2041 = make_photo('1', 0x0a, 0x48, 0x0f);
constexpr auto PHOTO_2042 = make_photo('2', 0x09, 0x54, 0x1f);
constexpr auto PHOTO_2043 = make_photo('3', 0x07, 0x60, 0x7f);
constexpr auto PHOTO_2047 = make_photo('7', 0x0a, 0x66, 0x0f);

struct Photo {
  std::string_view name;
  std::span<const unsigned char> bytes;
};

constexpr std::array<Photo, 4> PHOTOS = {{
    {"IMG_2041.jpeg", PHOTO_2041},
    {"IMG_2042.jpeg", PHOTO_2042},
    {"IMG_2043.jpeg", PHOTO_2043},
    {"IMG_2047.jpeg", PHOTO_2047},
}};

// Matched by exact file name: "img_2041.jpeg" is not a photo.
const Photo* photo(std::string_view name) {
  for (const auto& p : PHOTOS) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

orvel_source::CollectionRole role_of(model::MailboxRole role, bool labels) {
  switch (role) {
    case model::MailboxRole::Inbox:
      return orvel_source::CollectionRole::Inbox;
    case model::MailboxRole::Archive:
      return labels ? orvel_source::CollectionRole::All : orvel_source::CollectionRole::Archive;
    case model::MailboxRole::Trash:
      return orvel_source::CollectionRole::Trash;
    case model::MailboxRole::Custom:
      break;
  }
  return orvel_source::CollectionRole::Custom;
}

const std::string& body_of(const model::Body& body) {
  return std::visit([](const auto& b) -> const std::string& { return b.value; }, body.v);
}

bool is_html(const model::Body& body) {
  return std::holds_alternative<model::Body::Html>(body.v);
}

orvel_source::Actor actor(const model::Address& a) {
  return {a.name, a.email};
}

// An unsigned decimal, one leading "+" allowed; nothing else, no overflow.
std::optional<uint64_t> position(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

const model::Message* find(const std::vector<model::Thread>& threads, std::string_view id) {
  for (const auto& t : threads) {
    for (const auto& m : *t.messages) {
      if (m.id == id) return &m;
    }
  }
  return nullptr;
}

Pending<orvel_source::PartWrite> deliver(orvel_source::PartSink& sink,
                                         std::span<const std::byte> bytes,
                                         std::optional<std::string> text) {
  ORVEL_CO_TRY(co_await sink.write(bytes));
  co_return orvel_source::PartWrite{std::move(text), bytes.size(), false};
}

// A header text as it stands when it is plain ASCII, else one RFC 2047
// encoded word.
std::string header_text(std::string_view text) {
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f;
  });
  if (plain) return std::string(text);
  return "=?utf-8?b?" +
         orvel_api::bytes::encode(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())) + "?=";
}

std::string mailbox_text(const model::Address& a) {
  if (a.name.empty()) return "<" + a.email + ">";
  std::string name = header_text(a.name);
  if (name == a.name) {
    // Quoted, so that commas and dots in the name stay part of it.
    std::string quoted = "\"";
    for (char c : a.name) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    name = quoted + "\"";
  }
  return name + " <" + a.email + ">";
}

std::string mailbox_list(const std::vector<model::Address>& list) {
  std::string out;
  for (const auto& a : list) {
    if (!out.empty()) out += ",\r\n ";
    out += mailbox_text(a);
  }
  return out;
}

// The date header in UTC, English names whatever the locale.
std::string date_text(int64_t ms) {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t seconds = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  std::tm t{};
  gmtime_r(&seconds, &t);
  char out[64];
  std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[t.tm_wday], t.tm_mday,
                kMonths[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  return out;
}

std::string raw_text(const model::Thread& thread, const model::Message& m) {
  std::string out;
  out += "Message-ID: <" + m.id + "@demo.invalid>\r\n";
  out += "Date: " + date_text(m.date) + "\r\n";
  out += "From: " + mailbox_text(m.from) + "\r\n";
  if (!m.to.empty()) out += "To: " + mailbox_list(m.to) + "\r\n";
  if (!m.cc.empty()) out += "Cc: " + mailbox_list(m.cc) + "\r\n";
  out += "Subject: " + header_text(thread.subject) + "\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += std::string("Content-Type: ") + (is_html(m.body) ? "text/html" : "text/plain") +
         "; charset=utf-8\r\n";
  out += "Content-Transfer-Encoding: base64\r\n\r\n";
  const std::string& body = body_of(m.body);
  const std::string encoded =
      orvel_api::bytes::encode(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  for (std::size_t at = 0; at < encoded.size(); at += 76) out += encoded.substr(at, 76) + "\r\n";
  return out;
}

orvel_source::Change conversation(const model::Thread& t) {
  return Change::Conversation{orvel_source::Conversation{
      t.id.value, t.subject, std::string(model::name(t.category)), t.date, t.team}};
}

}  // namespace

orvel_source::Change entry(const model::Thread& thread, const model::Message& message, bool last) {
  orvel_source::Entry e;
  e.id = message.id;
  e.conversation = thread.id.value;
  e.author = actor(message.from);
  for (const auto& a : message.to) e.to.push_back(actor(a));
  for (const auto& a : message.cc) e.cc.push_back(actor(a));
  e.preview = message.preview;
  for (const auto& box : thread.mailboxes) e.boxes.push_back(box.value);

  orvel_source::Part body;
  body.id = message.id + "/body";
  body.mime = is_html(message.body) ? "text/html" : "text/plain";
  body.size = body_of(message.body).size();
  body.downloadable = true;
  e.parts.push_back(std::move(body));
  for (const auto& a : message.attachments) {
    orvel_source::Part part;
    part.id = a.id;
    part.filename = a.name;
    if (const Photo* p = photo(a.name)) {
      part.mime = "image/jpeg";
      part.size = p->bytes.size();
      part.downloadable = true;
    } else {
      part.mime = "application/octet-stream";
      part.size = a.size;
      part.downloadable = false;
    }
    e.parts.push_back(std::move(part));
  }
  if (message.quoted) e.quote = std::pair{message.quoted->header, message.quoted->text};
  if (message.invite) {
    e.invite = orvel_source::Invite{message.invite->title, message.invite->location,
                                    message.invite->start, message.invite->end};
  }
  e.date_ms = message.date;
  e.unread = last && thread.unread;
  e.starred = last && thread.starred;
  return Change::Entry{std::move(e)};
}

Pending<orvel_source::Discovery> Synthetic::discover() {
  orvel_source::Discovery d;
  d.account = account.id;
  d.name = account.name;
  d.kind = std::string(KIND);
  d.identity = orvel_source::Actor{account.owner, account.address};
  for (const auto& m : mailboxes) {
    d.collections.push_back({m.id.value, m.name, role_of(m.role, account.labels)});
  }
  d.capabilities = {{0, false}, {orvel_source::kArchiving, true}, {13, false}};
  d.stream = std::string(STREAM);
  d.hue = account.hue;
  d.labels = account.labels;
  co_return d;
}

Pending<orvel_source::ChangePage> Synthetic::pull(orvel_source::PullRequest request) {
  if (request.stream != STREAM || request.limit < 1)
    co_return Err(SourceError::InvalidCheckpoint{});
  if (request.checkpoint) {
    if (*request.checkpoint == STREAM && !request.continuation) {
      co_return orvel_source::ChangePage{{}, orvel_source::PageEnd::Done{std::string(STREAM)}};
    }
    co_return Err(SourceError::InvalidCheckpoint{});
  }
  uint64_t start = 0;
  if (request.continuation) {
    const auto at = position(*request.continuation);
    if (!at || *at > threads.size()) co_return Err(SourceError::InvalidCheckpoint{});
    start = *at;
  }
  const uint64_t n = std::min({request.limit, threads.size() - start, PAGE_THREADS});

  orvel_source::ChangePage page;
  for (uint64_t i = start; i < start + n; ++i) {
    const auto& t = threads[i];
    page.changes.push_back(conversation(t));
    const auto& messages = *t.messages;
    for (std::size_t k = 0; k < messages.size(); ++k) {
      page.changes.push_back(entry(t, messages[k], k + 1 == messages.size()));
    }
  }
  if (start + n == threads.size()) {
    page.end = orvel_source::PageEnd::Done{std::string(STREAM)};
  } else {
    page.end = orvel_source::PageEnd::More{std::to_string(start + n)};
  }
  co_return page;
}

Pending<orvel_source::PartWrite> Synthetic::hydrate(orvel_source::PartRequest request,
                                                    orvel_source::PartSink& sink) {
  const model::Message* m = find(threads, request.entry);
  if (!m) co_return Err(SourceError::Gone{});
  if (request.part != m->id + "/body") co_return Err(SourceError::Unsupported{});
  const std::string& body = body_of(m->body);
  if (body.size() > request.limit) co_return Err(SourceError::Limit{});
  co_return co_await deliver(sink, std::as_bytes(std::span(body.data(), body.size())), m->text);
}

Pending<orvel_source::PartWrite> Synthetic::fetch_part(orvel_source::PartRequest request,
                                                       orvel_source::PartSink& sink) {
  const model::Message* m = find(threads, request.entry);
  if (!m) co_return Err(SourceError::Gone{});
  const model::Attachment* found = nullptr;
  for (const auto& a : m->attachments) {
    if (a.id == request.part) {
      found = &a;
      break;
    }
  }
  if (!found) co_return Err(SourceError::Unsupported{});
  const Photo* p = photo(found->name);
  if (!p) co_return Err(SourceError::Unsupported{});
  if (p->bytes.size() > request.limit) co_return Err(SourceError::Limit{});
  co_return co_await deliver(sink, std::as_bytes(p->bytes), std::nullopt);
}

Pending<std::vector<std::byte>> Synthetic::raw_message(std::string_view entry, uint64_t limit) {
  for (const auto& t : threads) {
    for (const auto& m : *t.messages) {
      if (m.id != entry) continue;
      const std::string text = raw_text(t, m);
      if (text.size() > limit) co_return Err(SourceError::Limit{});
      const auto bytes = std::as_bytes(std::span(text.data(), text.size()));
      co_return std::vector<std::byte>(bytes.begin(), bytes.end());
    }
  }
  co_return Err(SourceError::Gone{});
}

Pending<orvel_source::ApplyReport> Synthetic::apply(orvel_source::BoundOperation operation) {
  const bool plain = std::holds_alternative<orvel_source::Action::Archive>(operation.action.v) ||
                     std::holds_alternative<orvel_source::Action::Restore>(operation.action.v);
  if (!plain) co_return Err(SourceError::Unsupported{});
  for (const auto& change : operation.changes) {
    bool target = false;
    for (const auto& t : operation.targets) target = target || t.id == change.entry;
    bool box = false;
    for (const auto& m : mailboxes) box = box || m.id.value == change.box;
    if (operation.targets.empty() || change.prior == change.desired || !target || !box) {
      co_return Err(SourceError::Unsupported{});
    }
  }
  orvel_source::ApplyReport report;
  report.reserve(operation.targets.size());
  for (const auto& t : operation.targets) {
    const auto outcome =
        find(threads, t.id) ? orvel_source::Outcome::Applied : orvel_source::Outcome::Gone;
    report.push_back({t.id, std::nullopt, outcome});
  }
  co_return report;
}

std::vector<std::unique_ptr<Synthetic>> accounts(uint32_t seed, int64_t epoch_ms, int32_t offset_s,
                                                 uint64_t scale) {
  auto generated = orvel_core::data::generate(
      orvel_core::time::LocalClock::fixed(epoch_ms, offset_s), seed, scale);
  std::vector<std::unique_ptr<Synthetic>> out;
  out.reserve(generated.accounts.size());
  for (auto& a : generated.accounts) {
    auto source = std::make_unique<Synthetic>();
    for (const auto& m : generated.mailboxes) {
      if (m.account == a.id) source->mailboxes.push_back(m);
    }
    for (auto& t : generated.threads) {
      if (t.account == a.id) source->threads.push_back(std::move(t));
    }
    source->account = std::move(a);
    out.push_back(std::move(source));
  }
  return out;
}

std::vector<std::unique_ptr<Synthetic>> accounts(const orvel_store::Demo& demo) {
  return accounts(demo.seed, demo.epoch_ms, demo.offset_s, demo.scale);
}

std::unique_ptr<Synthetic> account(uint32_t seed, int64_t epoch_ms, int32_t offset_s,
                                   uint64_t scale, std::string_view id) {
  for (auto& source : accounts(seed, epoch_ms, offset_s, scale)) {
    if (source->account.id == id) return std::move(source);
  }
  return nullptr;
}

std::unique_ptr<Synthetic> account(const orvel_store::Demo& demo, std::string_view id) {
  return account(demo.seed, demo.epoch_ms, demo.offset_s, demo.scale, id);
}

}  // namespace source_synthetic
