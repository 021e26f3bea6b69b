#include "orvel_text/ascii.hpp"
#include "source_gmail/parts/trace.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

namespace source_gmail::parts {

namespace {

constexpr size_t kTraceMostEntries = 512;

constexpr std::array<std::string_view, 15> kTraceLabels = {
    "text/plain",      "text/html",          "multipart/alternative", "multipart/mixed",
    "multipart/related", "multipart/report", "multipart/signed",      "multipart/encrypted",
    "message/rfc822",  "application/pdf",    "application/octet-stream", "image/png",
    "image/jpeg",      "image/gif",          "text/calendar",
};

const char* yes_no(bool b) { return b ? "yes" : "no"; }

}  // namespace

std::string_view mime_label(std::string_view mime_type) {
  for (std::string_view label : kTraceLabels)
    if (orvel_text::ascii_iequals(label, mime_type)) return label;
  return "other";
}

Trace::~Trace() {
  for (const std::string& line : lines()) std::fwrite(line.data(), 1, line.size(), stderr);
}

void Trace::tree(const Node& root) {
  std::vector<std::pair<const Node*, unsigned>> stack = {{&root, 0}};
  while (!stack.empty() && shapes_.size() < kTraceMostEntries) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    Shape s;
    s.mime = mime_label(node->mime_type);
    s.depth = depth;
    s.declared = node->body.size;
    s.filename = node->filename && !node->filename->empty();
    s.inline_data = node->body.data.has_value();
    s.attachment_id = node->body.attachment_id.has_value();
    shapes_.insert_or_assign(node->part_id, s);
    for (auto it = node->parts.rbegin(); it != node->parts.rend(); ++it) stack.emplace_back(&*it, depth + 1);
  }
}

void Trace::set(std::string_view part_id, std::string_view check) {
  if (Shape* s = find(part_id)) s->check = check;
}

void Trace::set_depths(const std::set<unsigned>& depths, std::string_view check) {
  for (auto& [id, s] : shapes_)
    if (depths.count(s.depth)) s.check = check;
}

Shape* Trace::find(std::string_view part_id) {
  auto it = shapes_.find(part_id);
  return it == shapes_.end() ? nullptr : &it->second;
}

std::vector<std::string> Trace::lines() const {
  std::vector<const Shape*> order;
  order.reserve(shapes_.size());
  for (const auto& [id, s] : shapes_) order.push_back(&s);
  std::stable_sort(order.begin(), order.end(), [](const Shape* a, const Shape* b) { return a->depth < b->depth; });
  std::vector<std::string> out;
  out.reserve(order.size());
  for (const Shape* s : order) {
    std::string line = "part depth=" + std::to_string(s->depth);
    line += " mime=";
    line += s->mime;
    line += " filename=";
    line += yes_no(s->filename);
    line += " declared=" + std::to_string(s->declared);
    line += " inline=";
    line += yes_no(s->inline_data);
    line += " decoded=";
    line += s->decoded ? std::to_string(*s->decoded) : std::string("-");
    line += " attachment_id=";
    line += yes_no(s->attachment_id);
    line += " check=";
    line += s->check;
    line += '\n';
    out.push_back(std::move(line));
  }
  return out;
}

}  // namespace source_gmail::parts
