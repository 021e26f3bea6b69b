#pragma once

// A stand-in for the Gmail API in the tests of the part readers: it holds
// whole messages (payload trees with their data) and attachments, and answers
// each request as Gmail would for its field mask. Every request is recorded.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "source_gmail/parts/data.hpp"
#include "source_gmail/parts/fetch.hpp"

namespace source_gmail::parts::testing {

struct Asked {
  std::string path;
  std::string fields;
  std::uint64_t limit = 0;
  std::uint32_t units = 0;
};

class FakeGmail : public Fetch {
 public:
  std::map<std::string, Node> messages;        // by message id
  std::map<std::string, std::string> attachments;  // base64url data by attachment id
  std::map<std::string, std::vector<std::string>> threads;  // message ids by thread id
  std::map<std::string, SourceError> failures;  // by request path, answered once each
  std::set<std::string> failing_fields;          // masks whose requests fail with Limit
  std::optional<std::string> answer_id;          // answer under another message id
  bool trace = false;
  std::vector<Asked> asked;

  boost::asio::awaitable<Result<Message>> message(std::string path, Query query, std::uint64_t limit,
                                                  std::uint32_t units) override {
    std::string fields = field(query, "fields");
    asked.push_back({path, fields, limit, units});
    if (auto f = failure(path)) co_return orvel_core::Err(std::move(*f));
    if (failing_fields.count(fields)) co_return orvel_core::Err(SourceError(SourceError::Limit{}));
    std::string id = path.substr(std::string_view("messages/").size());
    auto it = messages.find(id);
    if (it == messages.end()) co_return orvel_core::Err(SourceError(SourceError::Gone{}));
    Message m;
    m.id = answer_id.value_or(id);
    m.thread_id = m.id;
    m.payload = shaped(it->second, fields);
    co_return m;
  }

  boost::asio::awaitable<Result<Body>> attachment(std::string path, Query query, std::uint64_t limit,
                                                  std::uint32_t units) override {
    asked.push_back({path, field(query, "fields"), limit, units});
    if (auto f = failure(path)) co_return orvel_core::Err(std::move(*f));
    std::string key = path.substr(path.rfind('/') + 1);
    Body b;
    if (auto it = attachments.find(key); it != attachments.end()) {
      b.data = it->second;
      b.size = it->second.size() * 3 / 4;
    }
    co_return b;
  }

  boost::asio::awaitable<Result<Full>> thread(std::string path, Query query, std::uint64_t limit,
                                              std::uint32_t units) override {
    asked.push_back({path, field(query, "fields"), limit, units});
    if (auto f = failure(path)) co_return orvel_core::Err(std::move(*f));
    Full full;
    for (const std::string& id : threads[path.substr(std::string_view("threads/").size())]) {
      Message m;
      m.id = id;
      m.thread_id = id;
      if (auto it = messages.find(id); it != messages.end()) m.payload = it->second;
      full.messages.items.push_back(std::move(m));
    }
    co_return full;
  }

  bool tracing() const override { return trace; }

 private:
  static std::string field(const Query& q, std::string_view name) {
    for (const auto& [k, v] : q)
      if (k == name) return v;
    return {};
  }

  std::optional<SourceError> failure(const std::string& path) {
    auto it = failures.find(path);
    if (it == failures.end()) return std::nullopt;
    SourceError e = it->second;
    failures.erase(it);
    return e;
  }

  // Copies `n` down to `depth` levels with the asked-for fields; data only
  // on `data_levels` (all levels when `all_data`).
  static Node copy(const Node& n, unsigned level, unsigned depth, bool structure, const Levels& data_levels,
                   bool all_data) {
    Node out;
    out.part_id = n.part_id;
    if (structure) {
      out.mime_type = n.mime_type;
      out.filename = n.filename;
      out.headers = n.headers;
      out.body.size = n.body.size;
      out.body.attachment_id = n.body.attachment_id;
    }
    if (all_data || data_levels.count(level)) {
      out.body.data = n.body.data;
      out.body.attachment_id = n.body.attachment_id;
    }
    if (level < depth)
      for (const Node& c : n.parts) out.parts.push_back(copy(c, level + 1, depth, structure, data_levels, all_data));
    return out;
  }

  static Node shaped(const Node& root, const std::string& fields) {
    if (fields == "id,threadId,payload") return root;
    std::string mask = fields.substr(std::string_view("id,threadId,payload(").size());
    if (mask.starts_with("partId,mimeType,filename,headers,body(size,attachmentId,data)")) {
      Node r = copy(root, 0, 0, true, {0}, false);
      return r;
    }
    if (mask.starts_with("partId,mimeType,filename,headers,body(size,attachmentId)")) {
      // A level-capped structure: structure on `cap` + 1 levels, part ids one below.
      unsigned cap = 0;
      for (size_t at = mask.find("parts("); at != std::string::npos; at = mask.find("parts(", at + 1)) ++cap;
      Node r = copy(root, 0, cap + 1, true, {}, false);
      strip_below(r, 0, cap + 1);
      return r;
    }
    if (mask.starts_with("partId,body(size,attachmentId)")) return copy(root, 0, 16, true, {}, false);
    // A data mask: which levels carry data, down to which level.
    Levels levels;
    unsigned d = 0;
    std::string_view rest = mask;
    for (;;) {
      constexpr std::string_view with = "partId,body(data,attachmentId)";
      if (rest.starts_with(with)) {
        levels.insert(d);
        rest.remove_prefix(with.size());
      } else {
        rest.remove_prefix(std::string_view("partId").size());
      }
      if (!rest.starts_with(",parts(")) break;
      rest.remove_prefix(7);
      ++d;
    }
    return copy(root, 0, d, false, levels, false);
  }

  // Nodes on level `last` keep only their part id.
  static void strip_below(Node& n, unsigned level, unsigned last) {
    if (level == last) {
      n = Node{n.part_id, {}, {}, {}, {}, {}};
      return;
    }
    for (Node& c : n.parts) strip_below(c, level + 1, last);
  }
};

// base64url of `text`, without padding.
inline std::string b64(std::string_view text) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 2 < text.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(text[i]) << 16) | (static_cast<unsigned char>(text[i + 1]) << 8) |
                 static_cast<unsigned char>(text[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += kAlphabet[(v >> k) & 63];
  }
  if (text.size() - i == 1) {
    unsigned v = static_cast<unsigned char>(text[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (text.size() - i == 2) {
    unsigned v = (static_cast<unsigned char>(text[i]) << 16) | (static_cast<unsigned char>(text[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// A leaf part.
inline Node leaf(std::string part_id, std::string mime, std::optional<std::string> text,
                 std::vector<Header> headers = {}, std::optional<std::string> filename = std::string()) {
  Node n;
  n.part_id = std::move(part_id);
  n.mime_type = std::move(mime);
  n.filename = std::move(filename);
  n.headers = std::move(headers);
  if (text) {
    n.body.size = text->size();
    n.body.data = b64(*text);
  }
  return n;
}

inline Node container(std::string part_id, std::string mime, std::vector<Node> children) {
  Node n;
  n.part_id = std::move(part_id);
  n.mime_type = std::move(mime);
  n.filename = std::string();
  n.parts = std::move(children);
  return n;
}

}  // namespace source_gmail::parts::testing
