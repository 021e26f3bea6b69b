#include "orvel_server/agents/mail_controls.hpp"

#include "orvel_api/answer/answer.hpp"
#include "orvel_api/command/command.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_server/agents/agents.hpp"
#include "orvel_server/agents/ask.hpp"
#include "orvel_server/agents/reading.hpp"
#include "orvel_server/agents/tiers.hpp"
#include "orvel_server/http/served.hpp"
#include "orvel_server/hub/hub.hpp"

namespace orvel_server::agents::mail_controls {

namespace json = orvel_core::json;

namespace {

json::Value arg(const json::Value& arguments, std::string_view name) {
  const json::Value* m = arguments.is_object() ? arguments.find(name) : nullptr;
  return m != nullptr ? *m : json::Value();
}

json::Value tagged(std::string_view name, json::Value payload) {
  return json::Value(json::Object{{std::string(name), std::move(payload)}});
}

// The conversation key of a row's account and conversation. The reading
// tools name a conversation by its list id ("thread:" with its account and
// id); such an id of the same account becomes the conversation's own id, and
// any other value is copied as it came.
json::Value key(const json::Value& arguments) {
  const json::Value account = arg(arguments, "account");
  json::Value conversation = arg(arguments, "conversation");
  if (account.is_string() && conversation.is_string())
    if (auto listed = reading::conversation_of(conversation.as_string()); listed && listed->account == account.as_string())
      conversation = json::Value(listed->id);
  return json::Value(json::Object{{"account", account}, {"id", std::move(conversation)}});
}

// A limit taken when it is a whole number of at least zero, else the default.
json::Value limit_or(const json::Value& arguments, std::uint64_t fallback) {
  const json::Value l = arg(arguments, "limit");
  if (l.is_unsigned()) return l;
  if (l.is_signed() && l.as_signed() >= 0) return l;
  return json::Value(fallback);
}

}  // namespace

std::optional<json::Value> command(std::string_view name, const json::Value& a) {
  auto fields = [](json::Object members) { return json::Value(std::move(members)); };
  if (name == "snooze_conversation")
    return tagged("Snooze", fields({{"key", key(a)}, {"until_ms", arg(a, "until_ms")}}));
  if (name == "list_snoozes") return tagged("Snoozes", arg(a, "account"));
  if (name == "unsnooze_conversation") return tagged("Unsnooze", key(a));
  if (name == "list_drafts")
    return tagged("DraftRows", fields({{"account", arg(a, "account")}, {"limit", limit_or(a, 100)}}));
  if (name == "read_draft") return tagged("GetDraft", arg(a, "draft"));
  if (name == "send_later")
    return tagged("SendLater",
                  fields({{"id", arg(a, "draft")}, {"revision", arg(a, "revision")}, {"at_ms", arg(a, "at_ms")}}));
  if (name == "reschedule_send") return tagged("Reschedule", fields({{"op", arg(a, "op")}, {"at_ms", arg(a, "at_ms")}}));
  if (name == "list_attachments")
    return tagged("Files", fields({{"text", json::Value("")},
                                   {"scope", json::Value("")},
                                   {"conversation", key(a)},
                                   {"after", arg(a, "cursor")},
                                   {"limit", limit_or(a, 100)}}));
  if (name == "remove_attachment")
    return tagged("RemoveAttachment", fields({{"draft", arg(a, "draft")}, {"id", arg(a, "file")}}));
  if (name == "unsubscribe") {
    const json::Value how = arg(a, "how");
    const bool mail = how.is_string() && how.as_string() == "mail";
    return tagged("Unsubscribe", fields({{"key", key(a)},
                                         {"message", arg(a, "message")},
                                         {"how", json::Value(mail ? "Mail" : "OneClick")}}));
  }
  if (name == "create_label")
    return tagged("CreateLabel", fields({{"account", arg(a, "account")}, {"name", arg(a, "name")}}));
  if (name == "rename_label")
    return tagged("RenameLabel",
                  fields({{"account", arg(a, "account")}, {"label", arg(a, "label")}, {"name", arg(a, "name")}}));
  if (name == "delete_label")
    return tagged("DeleteLabel", fields({{"account", arg(a, "account")}, {"label", arg(a, "label")}}));
  if (name == "label_impact")
    return tagged("LabelImpact", fields({{"account", arg(a, "account")}, {"label", arg(a, "label")}}));
  if (name == "undo_label") return tagged("UndoLabel", arg(a, "undo"));
  if (name == "list_quiet") return json::Value("Quiet");
  if (name == "mute_conversation") return tagged("Mute", fields({{"key", key(a)}, {"on", arg(a, "on")}}));
  if (name == "set_follow_up")
    return tagged("FollowUp",
                  fields({{"target", tagged("Conversation", key(a))}, {"until_ms", arg(a, "until_ms")}}));
  if (name == "cancel_follow_up") return tagged("Unfollow", tagged("Conversation", key(a)));
  if (name == "list_follow_ups") return tagged("FollowUps", arg(a, "account"));
  if (name == "set_screener") return tagged("Screener", fields({{"on", arg(a, "on")}}));
  if (name == "list_screened") return json::Value("ScreenedSenders");
  if (name == "choose_sender")
    return tagged("SenderChoice",
                  fields({{"account", arg(a, "account")}, {"sender", arg(a, "sender")}, {"choice", arg(a, "choice")}}));
  return std::nullopt;
}

}  // namespace orvel_server::agents::mail_controls
