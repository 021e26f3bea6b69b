#include "orvel_text/ascii.hpp"
#include "source_gmail/parts/materialize.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "orvel_mail/html_body.hpp"
#include "orvel_mail/plain_text.hpp"
#include "orvel_source/reasons.hpp"
#include "source_gmail/parts/data.hpp"
#include "source_gmail/parts/trace.hpp"

namespace source_gmail::parts {

namespace html_body = orvel_mail::html_body;

namespace {

using orvel_source::SourceError;

constexpr std::string_view kStructureFields = "partId,mimeType,filename,headers,body(size,attachmentId)";
constexpr std::string_view kRootWithData = "partId,mimeType,filename,headers,body(size,attachmentId,data)";
constexpr std::uint64_t kWholeMessageAnswer = 524288;
constexpr std::uint64_t kPartMost = 8388608;
constexpr size_t kSurveyMostNodes = 512;
constexpr unsigned kSurveyMostDepth = 16;
constexpr size_t kWalkMostParts = 512;
constexpr size_t kMostImages = 32;

SourceError limit_error() { return SourceError(SourceError::Limit{}); }

bool multipart(std::string_view lower) { return lower.size() >= 10 && lower.substr(0, 10) == "multipart/"; }

bool share(const Levels& a, const Levels& b) {
  return std::any_of(a.begin(), a.end(), [&](unsigned l) { return b.count(l) != 0; });
}

std::span<const std::byte> bytes_of(const Bytes& b) { return {b.data(), b.size()}; }

// The nodes `depth` levels below the root.
std::vector<const Node*> nodes_at(const Node& root, unsigned depth) {
  std::vector<const Node*> level = {&root};
  for (unsigned i = 0; i < depth && !level.empty(); ++i) {
    std::vector<const Node*> next;
    for (const Node* n : level)
      for (const Node& c : n->parts) next.push_back(&c);
    level = std::move(next);
  }
  return level;
}

struct Survey {
  unsigned deepest = 0;
  Levels text_levels;
  Levels image_levels;
  Levels other_levels;
};

struct ImageCandidate {
  std::string cid;
  std::string part_id;
  std::optional<std::string> data;
  size_t index = 0;
  unsigned level = 0;
  std::uint64_t declared = 0;
  std::optional<std::string> attachment_id;
};

// The state of one materialization call.
class Materializer {
 public:
  Materializer(Fetch& fetch, std::string_view id, std::string_view hint, std::uint64_t budget, bool bounded_full,
               bool with_images)
      : fetch_(fetch),
        id_(id),
        path_("messages/" + std::string(id)),
        hint_(hint),
        hint_mode_(hint == kRootHtml || hint == kRootPlain),
        tracing_(fetch.tracing()),
        budget_(budget),
        remaining_(budget),
        bounded_full_(bounded_full),
        with_images_(with_images) {}

  boost::asio::awaitable<Result<std::vector<FetchedPart>>> run(std::optional<Node> payload) {
    if (!payload && bounded_full_) {
      auto whole = co_await fetch_.message(path_, full_format("id,threadId,payload"),
                                           kWholeMessageAnswer, kMessageReadUnits);
      if (!whole && std::holds_alternative<SourceError::Limit>(whole.error().v)) {
        if (tracing_) std::fputs("reader_fallback=wire-cap\n", stderr);
        bounded_full_ = false;
      } else if (!whole) {
        co_return orvel_core::Err(std::move(whole.error()));
      } else {
        auto p = checked_payload(std::move(*whole));
        if (!p) co_return orvel_core::Err(std::move(p.error()));
        payload = std::move(*p);
      }
    }
    if (!payload) {
      auto p = co_await structure();
      if (!p) co_return orvel_core::Err(std::move(p.error()));
      payload = std::move(*p);
    }
    Node& root = *payload;
    if (tracing_) trace_.tree(root);
    unbounded(root);
    std::optional<std::string> root_data = std::move(root.body.data);
    root.body.data.reset();

    auto survey = survey_of(root, root_data.has_value());
    if (!survey) co_return orvel_core::Err(std::move(survey.error()));
    survey_ = std::move(*survey);

    if (root_data) {
      Body held;
      held.data = std::move(root_data);
      known_.insert_or_assign(root.part_id, std::move(held));
    }
    if (!survey_.text_levels.empty()) {
      auto got = co_await depth_data(fetch_, path_, id_, survey_.deepest, budget_, survey_.text_levels);
      if (!got) co_return orvel_core::Err(std::move(got.error()));
      for (auto& [pid, body] : *got) known_.insert_or_assign(pid, std::move(body));
    }

    auto walked = co_await walk(root);
    if (!walked) co_return orvel_core::Err(std::move(walked.error()));
    auto imaged = co_await images();
    if (!imaged) co_return orvel_core::Err(std::move(imaged.error()));
    co_return std::move(out_);
  }

 private:
  Result<Node> checked_payload(Message m) {
    if (m.id != id_) return orvel_core::Err(provider_failure("messageMismatch"));
    if (!m.payload) return orvel_core::Err(provider_failure(orvel_source::reasons::kMissingPayload));
    return std::move(*m.payload);
  }

  // The payload read level by level, or its single root with data.
  boost::asio::awaitable<Result<Node>> structure() {
    for (unsigned cap = 2;; cap *= 2) {
      std::string fields = "id,threadId,payload(" + (hint_mode_ ? std::string(kRootWithData) : capped_fields(cap)) + ")";
      std::uint64_t limit = hint_mode_ ? data_limit(budget_) : std::min(budget_ + 32768 < budget_ ? kStructureAnswer : budget_ + 32768, kStructureAnswer);
      auto answer = co_await fetch_.message(path_, full_format(std::move(fields)), limit, kMessageReadUnits);
      if (!answer) co_return orvel_core::Err(std::move(answer.error()));
      auto p = checked_payload(std::move(*answer));
      if (!p) co_return orvel_core::Err(std::move(p.error()));
      Node& root = *p;
      if (hint_mode_) {
        if (!root.filename) root.filename = "";
        if (root_hint(root) == hint_) co_return std::move(root);
        if (tracing_) {
          trace_.tree(root);
          trace_.set(root.part_id, "rootMetadataMismatch");
        }
        co_return orvel_core::Err(provider_failure("rootMetadataMismatch"));
      }
      std::vector<const Node*> below = nodes_at(root, cap + 1);
      if (below.empty()) co_return std::move(root);
      if (cap >= kStructureLevels) {
        if (tracing_) {
          trace_.tree(root);
          for (const Node* n : below) trace_.set(n->part_id, "nestingLimit");
        }
        co_return orvel_core::Err(limit_error());
      }
    }
  }

  Result<Survey> survey_of(const Node& root, bool root_data) {
    struct Entry {
      const Node* node;
      unsigned level;
      bool inside;
    };
    Survey s;
    std::set<std::string_view> seen;
    std::vector<Entry> stack = {{&root, 0, false}};
    size_t taken = 0;
    while (!stack.empty()) {
      Entry e = stack.back();
      stack.pop_back();
      const Node& n = *e.node;
      if (!seen.insert(n.part_id).second) {
        trace_.set(n.part_id, "duplicatePart");
        return orvel_core::Err(provider_failure("duplicatePart"));
      }
      if (n.mime_type.empty()) {
        trace_.set(n.part_id, "missingMimeType");
        return orvel_core::Err(provider_failure("missingMimeType"));
      }
      if (taken >= kSurveyMostNodes || e.level > kSurveyMostDepth) {
        trace_.set(n.part_id, "structureLimit");
        return orvel_core::Err(limit_error());
      }
      ++taken;
      s.deepest = std::max(s.deepest, e.level);
      std::string lower = orvel_text::ascii_lower(n.mime_type);
      bool flag = e.inside || (!n.parts.empty() && !lower.starts_with("multipart/")) || is_attachment(n);
      if (n.parts.empty()) {
        bool text = lower == "text/plain" || lower == "text/html";
        if (!n.body.attachment_id && !flag && text) {
          if (!bounded_full_ && !(e.level == 0 && hint_mode_ && root_data)) s.text_levels.insert(e.level);
        } else if (!e.inside && html_body::raster(lower) && n.header("Content-ID") &&
                   html_body::cid(*n.header("Content-ID"))) {
          s.image_levels.insert(e.level);
        } else {
          s.other_levels.insert(e.level);
        }
      }
      for (auto it = n.parts.rbegin(); it != n.parts.rend(); ++it) stack.push_back({&*it, e.level + 1, flag});
    }
    if (!with_images_ && share(s.text_levels, s.image_levels)) return orvel_core::Err(limit_error());
    if (share(s.text_levels, s.other_levels)) {
      Levels both;
      for (unsigned l : s.text_levels)
        if (s.other_levels.count(l)) both.insert(l);
      trace_.set_depths(both, "unsafeInlineDepth");
      return orvel_core::Err(SourceError(SourceError::Unsupported{}));
    }
    return s;
  }

  std::optional<Body> take_known(const std::string& part_id) {
    auto it = known_.find(part_id);
    if (it == known_.end()) return std::nullopt;
    Body b = std::move(it->second);
    known_.erase(it);
    return b;
  }

  boost::asio::awaitable<Result<void>> walk(const Node& root) {
    std::vector<std::pair<const Node*, unsigned>> stack;
    stack.emplace_back(&root, 0);
    size_t count = 0;
    while (!stack.empty()) {
      auto [np, level] = stack.back();
      stack.pop_back();
      const Node& n = *np;
      if (++count > kWalkMostParts || level > kMostPartLevel) co_return orvel_core::Err(limit_error());
      std::string lower = orvel_text::ascii_lower(n.mime_type);
      bool attachment = is_attachment(n);
      if (!attachment && multipart(lower)) {
        for (auto it = n.parts.rbegin(); it != n.parts.rend(); ++it) stack.emplace_back(&*it, level + 1);
        continue;
      }
      bool text = !attachment && (lower == "text/html" || lower == "text/plain");
      FetchedPart fp;
      fp.part.id = std::string(kPartPrefix) + n.part_id;
      fp.part.mime = lower;
      if (auto ct = n.header("Content-Type")) fp.part.charset = html_body::charset(*ct);
      if (html_body::raster(lower))
        if (auto c = n.header("Content-ID")) fp.part.cid = html_body::cid(*c);
      if (!text) fp.part.filename = n.filename && !n.filename->empty() ? *n.filename : std::string("unnamed part");
      fp.part.size = n.body.size;
      fp.part.estimated = false;
      fp.part.downloadable = text;
      if (text) {
        auto done = co_await complete_text(n, lower == "text/html", fp);
        if (!done) co_return orvel_core::Err(std::move(done.error()));
        out_.push_back(std::move(fp));
        continue;
      }
      if (fp.part.cid) {
        std::optional<Body> known = take_known(n.part_id);
        ImageCandidate c;
        c.cid = *fp.part.cid;
        c.part_id = n.part_id;
        c.data = n.body.data ? n.body.data : known ? known->data : std::nullopt;
        c.index = out_.size();
        c.level = level;
        c.declared = n.body.size;
        c.attachment_id = n.body.attachment_id ? n.body.attachment_id : known ? known->attachment_id : std::nullopt;
        candidates_.push_back(std::move(c));
      }
      out_.push_back(std::move(fp));
    }
    co_return Result<void>{};
  }

  Result<void> fail_text(const Node& n, std::string_view check, SourceError e) {
    trace_.set(n.part_id, check);
    return orvel_core::Err(std::move(e));
  }

  boost::asio::awaitable<Result<void>> complete_text(const Node& n, bool html, FetchedPart& fp) {
    std::optional<Body> known = take_known(n.part_id);
    std::optional<std::string> usable = known ? known->data : n.body.data;
    std::optional<std::string> attachment = n.body.attachment_id ? n.body.attachment_id
                                            : known                ? known->attachment_id
                                                                   : std::nullopt;
    Shape* shape = trace_.find(n.part_id);
    if (shape) {
      shape->inline_data = usable.has_value();
      shape->attachment_id = attachment.has_value();
    }
    std::uint64_t cap = std::min(remaining_, kPartMost);
    std::string data;
    if (attachment) {
      trace_.set(n.part_id, "externalFetch");
      auto key = attachment_key(*attachment);
      if (!key) co_return orvel_core::Err(std::move(key.error()));
      auto body = co_await fetch_.attachment(path_ + "/attachments/" + std::string(*key),
                                             fields_only("data,size"), attachment_limit(cap), kAttachmentReadUnits);
      if (!body) co_return orvel_core::Err(std::move(body.error()));
      if (body->data)
        data = std::move(*body->data);
      else if (body->size != 0 || n.body.size != 0)
        co_return fail_text(n, "missingExternalText", provider_failure("missingExternalText"));
    } else if (usable) {
      data = std::move(*usable);
    } else if (n.body.size != 0) {
      co_return fail_text(n, "missingTextData", provider_failure("missingTextData"));
    }
    if (data.size() > encoded_most(cap)) co_return fail_text(n, "byteLimit", limit_error());
    auto decoded = base64url(data, data);
    if (!decoded) co_return fail_text(n, "invalidTextEncoding", provider_failure("invalidTextEncoding"));
    std::string_view size_check = decoded->size() == n.body.size ? "none" : "sizeHintDiffers";
    if (shape) {
      shape->decoded = decoded->size();
      shape->check = size_check;
    }
    if (decoded->size() > cap) co_return fail_text(n, "byteLimit", limit_error());
    fp.part.size = decoded->size();
    std::string text = html_body::gmail_decode(bytes_of(*decoded), fp.part.charset);
    if (html) {
      for (auto& r : html_body::references(text)) html_refs_.insert(std::move(r));
      text = html_plain_text(text);
      trace_.set(n.part_id, size_check);
    }
    if (remaining_ < decoded->size() + text.size() || decoded->size() + text.size() < decoded->size())
      co_return fail_text(n, "byteLimit", limit_error());
    remaining_ -= decoded->size() + text.size();
    fp.text = orvel_source::FetchedText{std::move(*decoded), std::move(text)};
    co_return Result<void>{};
  }

  boost::asio::awaitable<Result<void>> images() {
    if (!with_images_) {
      for (const ImageCandidate& c : candidates_)
        if (html_refs_.count(c.cid)) co_return orvel_core::Err(limit_error());
      co_return Result<void>{};
    }
    std::map<std::string, int, std::less<>> per_cid;
    for (const ImageCandidate& c : candidates_) ++per_cid[c.cid];
    auto usable = [&](const ImageCandidate& c) { return html_refs_.count(c.cid) && per_cid[c.cid] == 1; };
    Levels levels;
    for (const ImageCandidate& c : candidates_)
      if (usable(c) && !survey_.other_levels.count(c.level) && c.declared <= std::min(remaining_, kPartMost) &&
          !c.data && !c.attachment_id)
        levels.insert(c.level);
    BodyMap image_bodies;
    if (!levels.empty()) {
      auto got = co_await depth_data(fetch_, path_, id_, survey_.deepest, remaining_, levels);
      if (!got) co_return orvel_core::Err(std::move(got.error()));
      image_bodies = std::move(*got);
    }
    size_t taken = 0;
    for (ImageCandidate& c : candidates_) {
      if (!usable(c)) continue;
      if (taken++ == kMostImages) break;
      std::uint64_t cap = std::min(remaining_, kPartMost);
      if (c.declared > cap) {
        if (c.declared > kPartMost || budget_ > kWholeMessageAnswer) continue;
        co_return orvel_core::Err(limit_error());
      }
      std::string data;
      if (c.attachment_id) {
        auto key = attachment_key(*c.attachment_id);
        if (!key) co_return orvel_core::Err(std::move(key.error()));
        auto body = co_await fetch_.attachment(path_ + "/attachments/" + std::string(*key),
                                               fields_only("data,size"), attachment_limit(cap), kAttachmentReadUnits);
        if (!body) {
          const SourceError& e = body.error();
          auto* p = std::get_if<SourceError::Provider>(&e.v);
          if (std::holds_alternative<SourceError::Limit>(e.v) || std::holds_alternative<SourceError::Gone>(e.v) ||
              (p != nullptr && p->value.kind == orvel_source::FailureKind::NotFound))
            continue;
          co_return orvel_core::Err(std::move(body.error()));
        }
        if (!body->data) continue;
        data = std::move(*body->data);
      } else if (c.data) {
        data = std::move(*c.data);
      } else {
        auto it = image_bodies.find(c.part_id);
        if (it == image_bodies.end() || !it->second.data) continue;
        data = std::move(*it->second.data);
        image_bodies.erase(it);
      }
      if (data.size() > encoded_most(cap)) continue;
      auto decoded = base64url(data, data);
      if (!decoded) co_return orvel_core::Err(provider_failure("invalidImageEncoding"));
      if (decoded->size() > cap) continue;
      remaining_ -= decoded->size();
      out_[c.index].part.size = decoded->size();
      out_[c.index].bytes = std::move(*decoded);
    }
    co_return Result<void>{};
  }

  Fetch& fetch_;
  std::string id_;
  std::string path_;
  std::string hint_;
  bool hint_mode_;
  bool tracing_;
  std::uint64_t budget_;
  std::uint64_t remaining_;
  bool bounded_full_;
  bool with_images_;
  Trace trace_;
  Survey survey_;
  BodyMap known_;
  std::set<std::string> html_refs_;
  std::vector<ImageCandidate> candidates_;
  std::vector<FetchedPart> out_;
};

}  // namespace

void unbounded(Node& node) {
  if (node.parts.empty() && multipart(orvel_text::ascii_lower(node.mime_type))) node.mime_type = "text/plain";
  for (Node& child : node.parts) unbounded(child);
}

bool is_attachment(const Node& node) {
  if (node.filename && !node.filename->empty()) return true;
  auto d = node.header("Content-Disposition");
  if (!d) return false;
  return orvel_text::ascii_iequals(trim_space(d->substr(0, d->find(';'))), "attachment");
}

std::string capped_fields(unsigned cap) {
  std::string text = std::string(kStructureFields) + ",parts/partId";
  for (unsigned i = 0; i < cap; ++i) text = std::string(kStructureFields) + ",parts(" + text + ")";
  return text;
}

std::string html_plain_text(std::string_view html) {
  return orvel_mail::html_plain_text(html);
}

boost::asio::awaitable<Result<std::vector<FetchedPart>>> materialize(std::optional<Node> payload, Fetch& fetch,
                                                                     std::string_view id, std::string_view hint,
                                                                     std::uint64_t budget, bool bounded_full,
                                                                     bool with_images) {
  if (!valid(id)) co_return orvel_core::Err(SourceError(SourceError::Protocol{}));
  Materializer m(fetch, id, hint, budget, bounded_full, with_images);
  co_return co_await m.run(std::move(payload));
}

}  // namespace source_gmail::parts
