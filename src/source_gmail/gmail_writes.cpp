// The label writes of Gmail messages: one message at a time for a bound
// operation, up to 1000 at a time for a batch, and the listing of a label's
// members that a batch checks against.
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "orvel_core/json/json.hpp"
#include "source_gmail/gmail.hpp"
#include "source_gmail/http/call_inline.hpp"

namespace source_gmail {

namespace gmail_writes {

namespace json = orvel_core::json;

constexpr uint32_t kMembersUnits = 5;
constexpr uint64_t kMembersLimit = 4194304;
constexpr size_t kMostMembers = 2000000;
constexpr size_t kBatchIds = 1000;
constexpr uint32_t kBatchUnits = 50;
constexpr uint64_t kWriteLimit = 65536;
constexpr uint32_t kModifyUnits = 5;

SourceError misread() { return SourceError(SourceError::Protocol{}); }

json::Value json_texts(const std::vector<std::string>& list) {
  json::Array out;
  out.reserve(list.size());
  for (const auto& t : list) out.emplace_back(t);
  return json::Value(out);
}

json::Value modify_body(const std::vector<std::string>& add, const std::vector<std::string>& remove) {
  json::Object body;
  body.push_back({"addLabelIds", json_texts(add)});
  body.push_back({"removeLabelIds", json_texts(remove)});
  return json::Value(body);
}

// What a single write does to one message's labels, or which call it is.
struct LabelStep {
  std::vector<std::string> add;     // Gmail label ids
  std::vector<std::string> remove;
  std::string_view verb;  // "modify", "trash" or "untrash"
};

bool refused_for_good_w(const SourceError& e) {
  auto* p = std::get_if<SourceError::Provider>(&e.v);
  if (p == nullptr) return false;
  using orvel_source::FailureKind;
  return p->value.kind == FailureKind::Permission || p->value.kind == FailureKind::InvalidRequest ||
         p->value.kind == FailureKind::Refused;
}

}  // namespace gmail_writes

using namespace gmail_writes;

Pending<std::set<std::string>> Gmail::label_members(std::string_view label) {
  auto id = label_id(label);
  if (!id) co_return orvel_core::Err(id.error());
  const std::string wanted(*id);
  std::set<std::string> members;
  std::optional<std::string> token;
  for (;;) {
    http::Query q = query({{"labelIds", wanted},
                           {"maxResults", "500"},
                           {"includeSpamTrash", "true"},
                           {"fields", "messages(id,threadId),nextPageToken"}});
    if (token) q.emplace_back("pageToken", *token);
    constexpr std::string_view kMessagesPath = "messages";
    auto page = co_await api_->get<Listing>(kMessagesPath, std::move(q), kMembersLimit, kMembersUnits);
    if (!page) co_return orvel_core::Err(std::move(page).error());
    for (const auto& m : page->messages.items) {
      if (!valid(m.id)) co_return orvel_core::Err(misread());
      members.insert(mid(m.id));
    }
    if (!page->next_page_token || members.size() >= kMostMembers) co_return std::move(members);
    token = std::move(page->next_page_token);
  }
}

Pending<void> Gmail::batch_modify(std::vector<std::string> entry_ids, std::vector<std::string> add,
                                  std::vector<std::string> remove) {
  auto checked = co_await verify_identity();
  if (!checked) co_return orvel_core::Err(std::move(checked).error());
  std::vector<std::string> add_ids;
  std::vector<std::string> remove_ids;
  for (auto [from, to] : {std::pair{&add, &add_ids}, std::pair{&remove, &remove_ids}}) {
    for (const auto& box : *from) {
      auto id = label_id(box);
      if (!id) co_return orvel_core::Err(id.error());
      to->emplace_back(*id);
    }
  }
  for (size_t at = 0; at < entry_ids.size(); at += kBatchIds) {
    const size_t end = std::min(entry_ids.size(), at + kBatchIds);
    std::vector<std::string> ids;
    ids.reserve(end - at);
    for (size_t i = at; i < end; ++i) {
      auto id = native(entry_ids[i]);
      if (!id) co_return orvel_core::Err(id.error());
      ids.emplace_back(*id);
    }
    if (auto w = api_->writable(); !w) co_return orvel_core::Err(std::move(w).error());
    json::Object body;
    body.push_back({"ids", json_texts(ids)});
    body.push_back({"addLabelIds", json_texts(add_ids)});
    body.push_back({"removeLabelIds", json_texts(remove_ids)});
    constexpr std::string_view kBatchPath = "messages/batchModify";
    // A write is sent once: the call routine never repeats a request that
    // may have reached the server, so a lost answer is the caller's to settle.
    auto done = co_await api_->call_m("POST", kBatchPath, {}, kWriteLimit, json::Value(body), kBatchUnits);
    if (!done) co_return orvel_core::Err(std::move(done).error());
    api_->forget_catalog();
  }
  co_return SourceResult<void>();
}

Pending<orvel_source::ApplyReport> Gmail::apply(orvel_source::BoundOperation operation) {
  using orvel_source::Action;
  using orvel_source::Outcome;
  auto checked = co_await verify_identity();
  if (!checked) co_return orvel_core::Err(std::move(checked).error());

  LabelStep step{{}, {}, "modify"};
  SourceResult<void> mapped;
  auto label = [&](std::string_view box, std::vector<std::string>& into) {
    auto id = label_id(box);
    if (!id) {
      mapped = orvel_core::Err(id.error());
      return;
    }
    into.emplace_back(*id);
  };
  std::visit(
      [&](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, Action::Read>) {
          (a.value ? step.remove : step.add).emplace_back("UNREAD");
        } else if constexpr (std::is_same_v<A, Action::Star>) {
          (a.value ? step.add : step.remove).emplace_back("STARRED");
        } else if constexpr (std::is_same_v<A, Action::AddLabel>) {
          label(a.value, step.add);
        } else if constexpr (std::is_same_v<A, Action::RemoveLabel>) {
          label(a.value, step.remove);
        } else if constexpr (std::is_same_v<A, Action::Move>) {
          label(a.to, step.add);
          label(a.from, step.remove);
        } else if constexpr (std::is_same_v<A, Action::Archive>) {
          step.remove.emplace_back("INBOX");
        } else if constexpr (std::is_same_v<A, Action::Restore>) {
          step.verb = "untrash";
        } else {
          step.verb = "trash";
        }
      },
      operation.action.v);
  if (!mapped) co_return orvel_core::Err(std::move(mapped).error());

  orvel_source::ApplyReport report;
  report.reserve(operation.targets.size());
  bool wrote = false;
  for (const auto& target : operation.targets) {
    orvel_source::TargetResult result{target.id, std::nullopt, Outcome::Applied};
    auto id = native(target.id);
    if (!id) {
      if (std::holds_alternative<SourceError::Gone>(id.error().v)) {
        result.outcome = Outcome::Gone;
        report.push_back(std::move(result));
        continue;
      }
      co_return orvel_core::Err(id.error());
    }
    if (auto w = api_->writable(); !w) co_return orvel_core::Err(std::move(w).error());
    std::string path = "messages/";
    path += *id;
    path += '/';
    path += step.verb;
    json::Value body =
        step.verb == "modify" ? modify_body(step.add, step.remove) : json::Value(json::Object{});
    http::Query q = query({{"fields", "id"}});
    auto done = co_await api_->call_m("POST", path, std::move(q), kWriteLimit, std::move(body), kModifyUnits);
    if (!done) {
      if (gone(done.error())) {
        result.outcome = Outcome::Gone;
      } else if (refused_for_good_w(done.error())) {
        result.outcome = Outcome::Rejected;
      } else {
        if (wrote) api_->forget_catalog();
        co_return orvel_core::Err(std::move(done).error());
      }
    } else {
      wrote = true;
      // Trash and untrash say nothing of the other labels: the target's
      // membership changes (taking it out of the inbox, putting it back)
      // are written after them.
      if (step.verb != "modify") {
        LabelStep rest;
        for (const auto& c : operation.changes) {
          if (c.entry != target.id || c.prior == c.desired) continue;
          label(c.box, c.desired ? rest.add : rest.remove);
        }
        if (!mapped) co_return orvel_core::Err(std::move(mapped).error());
        if (!rest.add.empty() || !rest.remove.empty()) {
          std::string modify = "messages/";
          modify += *id;
          modify += "/modify";
          http::Query mq = query({{"fields", "id"}});
          auto moved = co_await api_->call_m("POST", modify, std::move(mq), kWriteLimit,
                                             modify_body(rest.add, rest.remove), kModifyUnits);
          if (!moved) {
            api_->forget_catalog();
            co_return orvel_core::Err(std::move(moved).error());
          }
        }
      }
    }
    report.push_back(std::move(result));
  }
  if (wrote) api_->forget_catalog();
  co_return std::move(report);
}

}  // namespace source_gmail
