#include "orvel_server/agents/controls.hpp"

namespace orvel_server::agents {

namespace json = orvel_core::json;

namespace {

using controls::Row;
constexpr Tier R = Tier::Read, M = Tier::Manage;

// A get_ and a set_ row per desktop preference; the theme rows stand after
// set_theme.
constexpr Row kPreferences[] = {
    {"General", "get_notify", R, false, "{}", "",
     R"~(Which new inbox mail posts a notification.)~"},
    {"General", "set_notify", M, false, R"~({"value":{"type":"string","enum":["All","People","Off"],"description":"\"All\" is everything that lands in an inbox except mail bundled as promotions or notifications; \"People\" is mail from people; \"Off\" posts none."}})~", "value",
     R"~(Sets which new inbox mail posts a notification.)~"},
    {"General", "get_badge", R, false, "{}", "",
     R"~(What the app icon's badge counts: Important, All unread, or Off.)~"},
    {"General", "set_badge", M, false, R"~({"value":{"type":"string","enum":["important","all_unread","off"]}})~", "value",
     R"~(Sets the app icon's badge to Important, All unread, or Off.)~"},
    {"General", "get_keep_running", R, false, "{}", "",
     R"~(Whether the service (the engine and syncing) goes on after the app quits.)~"},
    {"General", "set_keep_running", M, false, R"~({"value":{"type":"boolean"}})~", "value",
     R"~(Sets whether the service (the engine and syncing) goes on after the app quits.)~"},
    {"General", "get_spellcheck", R, false, "{}", "",
     R"~(Whether the composer marks misspelled words with the system's checker.)~"},
    {"General", "set_spellcheck", M, false, R"~({"value":{"type":"boolean"}})~", "value",
     R"~(Sets whether the composer marks misspelled words.)~"},
    {"Appearance", "get_appearance", R, false, "{}", "",
     R"~(Light, dark, or the system's setting.)~"},
    {"Appearance", "set_appearance", M, false, R"~({"value":{"type":"string","enum":["system","light","dark"],"description":"\"system\" follows the system's light or dark setting; \"light\" or \"dark\" keeps one."}})~", "value",
     R"~(Sets the appearance.)~"},
    {"Appearance", "get_theme", R, false, "{}", "",
     R"~(The app's colours: the id of a theme of surfaces, greys and an accent, in light and dark. A built-in ("slate" or "morvane") or one of the person's own themes; list_themes lists them.)~"},
    {"Appearance", "set_theme", M, false, R"~({"value":{"type":"string","pattern":"^[a-z0-9][a-z0-9-]{0,47}$","examples":["morvane","slate"],"description":"A theme's id from list_themes: \"slate\" (the default) or \"morvane\", built in, or a user theme's (its file's name without .json). Picking a theme also sets the accent it comes with; set_accent after it changes the accent alone."}})~", "value",
     R"~(Sets the app's colours. Picking a theme also sets the accent it comes with; set_accent after it changes the accent alone.)~"},
    {"Appearance", "list_themes", R, false, "{}", "",
     R"~(The themes to pick from: the built-ins, then the person's own theme files in the themes folder, with the one chosen and what's wrong with any file that isn't listed.)~"},
    {"Appearance", "install_theme", M, false, R"~({"id":{"type":"string","pattern":"^[a-z0-9][a-z0-9-]{0,47}$","description":"The theme's id, its file's name without .json: lowercase letters, digits and dashes, not a built-in's id."},"theme":{"type":"object","required":["name"],"additionalProperties":false,"properties":{"name":{"type":"string","minLength":1,"maxLength":40,"description":"The name Settings shows."},"extends":{"type":"string","examples":["morvane","slate"],"description":"The built-in it starts from; \"slate\" when left out."},"accent":{"type":"string","description":"The accent it comes with, such as \"blue\"; the built-in's when left out."}}},"replace":{"type":"boolean","default":false,"description":"Replace the theme already saved under this id."}})~", "id theme",
     R"~(Saves one of the person's own themes in the themes folder as <id>.json. It doesn't pick it: set_theme does. An existing theme is replaced only with replace true.)~"},
    {"Appearance", "get_accent", R, false, "{}", "",
     R"~(The colour that marks unread mail, keyboard focus and selected text.)~"},
    {"Appearance", "set_accent", M, false, R"~({"value":{"type":"string","enum":["indigo","blue","teal","green","amber","vermilion","rose","violet","ink"]}})~", "value",
     R"~(Sets the colour that marks unread mail, keyboard focus and selected text.)~"},
    {"Appearance", "get_text_size", R, false, "{}", "",
     R"~(How large everything is drawn: type, rows and controls together.)~"},
    {"Appearance", "set_text_size", M, false, R"~({"value":{"type":"string","enum":["smaller","default","larger","largest"],"description":"\"smaller\" is 90%, \"default\" 100%, \"larger\" 110%, \"largest\" 125%."}})~", "value",
     R"~(Sets how large everything is drawn.)~"},
    {"Inbox", "get_done_after_copy", R, false, "{}", "",
     R"~(Whether sign-in code mail is marked done once its code is copied.)~"},
    {"Inbox", "set_done_after_copy", M, false, R"~({"value":{"type":"boolean"}})~", "value",
     R"~(Sets whether sign-in code mail is marked done once its code is copied.)~"},
    {"Inbox", "get_morning_brief", R, false, "{}", "",
     R"~(Whether the morning brief's line ("Since last night: …") shows over the inbox in the morning. Off unless turned on.)~"},
    {"Inbox", "set_morning_brief", M, false, R"~({"value":{"type":"boolean"}})~", "value",
     R"~(Sets whether the morning brief's line shows over the inbox in the morning.)~"},
    {"Views", "get_reader", R, false, "{}", "",
     R"~(How a conversation between people reads: "turns" (each person's own words under their face and name, the default) or "classic" (every message with its header). Campaigns, newsletters and single messages read the same either way.)~"},
    {"Views", "set_reader", M, false, R"~({"value":{"type":"string","enum":["turns","classic"],"description":"\"turns\": each person's own words under their face and name; \"classic\": every message with its header."}})~", "value",
     R"~(Sets how a conversation between people reads.)~"},
    {"Views", "get_open_motion", R, false, "{}", "",
     R"~(How a conversation opens and closes: "instant" (the conversation takes the list's place in one frame, and the list takes it back the same way; the default) or "crossfade" (the list fades out as the conversation fades in; going back, the conversation fades away and the rows slot up into place). Reduce Motion makes it instant whatever is chosen.)~"},
    {"Views", "set_open_motion", M, false, R"~({"value":{"type":"string","enum":["instant","crossfade"],"description":"\"instant\": a cut, both ways; \"crossfade\": the list and the conversation fade into each other, and going back the rows slot up into place."}})~", "value",
     R"~(Sets how a conversation opens and closes (Settings › Appearance › Opening a conversation).)~"},
    {"Views", "get_contact_pictures", R, false, "{}", "",
     R"~(Whether people's pictures from this computer's contacts show beside their names. Off unless turned on.)~"},
    {"Views", "set_contact_pictures", M, false, R"~({"value":{"type":"boolean"}})~", "value",
     R"~(Sets whether people's pictures from this computer's contacts show beside their names.)~"},
    {"Views", "get_gravatar", R, false, "{}", "",
     R"~(Whether people's pictures are looked up on Gravatar (which tells Gravatar whose mail is read). Off unless turned on.)~"},
    {"Views", "set_gravatar", M, false, R"~({"value":{"type":"boolean"}})~", "value",
     R"~(Sets whether people's pictures are looked up on Gravatar, which tells Gravatar whose mail is read.)~"},
    {"Views", "get_density", R, false, "{}", "",
     R"~(How tightly the list's rows sit.)~"},
    {"Views", "set_density", M, false, R"~({"value":{"type":"string","enum":["compact","default","roomy"]}})~", "value",
     R"~(Sets how tightly the list's rows sit.)~"},
    {"Views", "get_bundles", R, false, "{}", "",
     R"~(Whether bundled mail collects into rows in the inbox.)~"},
    {"Views", "set_bundles", M, false, R"~({"value":{"type":"boolean"}})~", "value",
     R"~(Sets whether bundled mail collects into rows in the inbox.)~"},
    {"Views", "get_splits", R, false, "{}", "",
     R"~(The person's own splits: saved searches, each a tab with its name and search, in the order made.)~"},
    {"Views", "set_splits", M, true, R"~({"value":{"type":"array","maxItems":256,"description":"The person's own splits, in the order their tabs show.","items":{"type":"object","required":["id","name","query"],"additionalProperties":false,"properties":{"id":{"type":"string","maxLength":21,"pattern":"^s[1-9][0-9]{0,17}$","description":"Its tab's id, such as \"s1\"."},"name":{"type":"string","maxLength":256,"description":"The name on its tab."},"query":{"type":"string","minLength":1,"maxLength":8192,"description":"The search it saves."}}}}})~", "value",
     R"~(Replaces the person's own splits, in the order their tabs show.)~"},
    {"Views", "get_tab", R, false, "{}", "",
     R"~(The built-in inbox tab on screen, or none: "important", "feed" or "other".)~"},
    {"Views", "set_tab", M, false, R"~({"value":{"type":["string","null"],"enum":["important","feed","other",null],"description":"Null when no built-in tab is on screen."}})~", "value",
     R"~(Sets the built-in inbox tab on screen.)~"},
    {"Views", "get_nav_hidden", R, false, "{}", "",
     R"~(Whether the conversation details beside the list are hidden.)~"},
    {"Views", "set_nav_hidden", M, false, R"~({"value":{"type":"boolean"}})~", "value",
     R"~(Sets whether the conversation details beside the list are hidden.)~"},
    {"Addresses you send from", "get_signatures", R, false, "{}", "",
     R"~(The signature under each send-as address's words, keyed by the address lowercased.)~"},
    {"Addresses you send from", "set_signatures", M, true, R"~({"value":{"type":"object","maxProperties":256,"description":"A signature per send-as address, keyed by the address lowercased.","additionalProperties":{"type":"object","required":["text"],"additionalProperties":false,"properties":{"text":{"type":"string","maxLength":200000,"description":"The words under the conventional \"-- \" line."},"gmail_offered":{"type":"boolean","default":false,"description":"Gmail's own signature for the address was offered as its starting text."}}}}})~", "value",
     R"~(Replaces every address's signature; an address left out has none.)~"},
    {"Snippets", "get_snippets", R, false, "{}", "",
     R"~(The person's saved replies, in their order; ";" and a name put one in a message.)~"},
    {"Snippets", "set_snippets", M, true, R"~({"value":{"type":"array","maxItems":1000,"description":"The saved replies, in their order.","items":{"type":"object","required":["name","text"],"additionalProperties":false,"properties":{"name":{"type":"string","maxLength":256,"description":"The name typed after \";\"."},"text":{"type":"string","maxLength":200000,"description":"What the snippet says; {first name} and {name} are the person written to."}}}}})~", "value",
     R"~(Replaces the person's saved replies.)~"},
};


// The rule node a whole-rule control takes; its conditions and actions are
// tagged by "is" and "do".
#define ORVEL_RULE_ID R"({"type":"string","minLength":1,"maxLength":128,"pattern":"^[A-Za-z0-9][A-Za-z0-9_-]{0,127}$"})"
#define ORVEL_RULE                                                                                              \
  R"({"type":"object","additionalProperties":false,)"                                                          \
  R"("required":["id","said","when","then","account","on","revision","changed_ms"],"properties":{)"           \
  R"("id":)" ORVEL_RULE_ID R"(,"said":{"type":"string"},)"                                                     \
  R"("when":{"type":"array","items":{"oneOf":[)"                                                               \
  R"({"type":"object","properties":{"is":{"const":"from"},"value":{"type":"string"}},"required":["is","value"],"additionalProperties":false},)" \
  R"({"type":"object","properties":{"is":{"const":"to"},"value":{"type":"string"}},"required":["is","value"],"additionalProperties":false},)" \
  R"({"type":"object","properties":{"is":{"const":"subject"},"value":{"type":"string"}},"required":["is","value"],"additionalProperties":false},)" \
  R"({"type":"object","properties":{"is":{"const":"words"},"value":{"type":"string"}},"required":["is","value"],"additionalProperties":false},)" \
  R"({"type":"object","properties":{"is":{"const":"kind"},"value":{"enum":["person","receipt","delivery","newsletter","notification","promotion","social"]}},"required":["is","value"],"additionalProperties":false},)" \
  R"({"type":"object","properties":{"is":{"const":"list"}},"required":["is"],"additionalProperties":false},)" \
  R"({"type":"object","properties":{"is":{"const":"attachment"}},"required":["is"],"additionalProperties":false}]}},)" \
  R"("then":{"type":"array","items":{"oneOf":[)"                                                               \
  R"({"type":"object","properties":{"do":{"const":"label"},"value":{"type":"string"}},"required":["do","value"],"additionalProperties":false},)" \
  R"({"type":"object","properties":{"do":{"const":"done"}},"required":["do"],"additionalProperties":false},)" \
  R"({"type":"object","properties":{"do":{"const":"star"}},"required":["do"],"additionalProperties":false},)" \
  R"({"type":"object","properties":{"do":{"const":"read"}},"required":["do"],"additionalProperties":false},)" \
  R"({"type":"object","properties":{"do":{"const":"remind"},"value":{"type":"string"}},"required":["do","value"],"additionalProperties":false}]}},)" \
  R"("account":{"type":["string","null"],"maxLength":128,"pattern":"^[A-Za-z0-9][A-Za-z0-9_.:@-]{0,127}$","description":"Only this account's mail; null for every account."},)" \
  R"("on":{"type":"boolean"},"revision":{"type":"integer","minimum":0},)"                                      \
  R"("changed_ms":{"type":"integer","minimum":0,"description":"When the rule was last changed (UTC ms); the engine keeps the time itself."}}})"

constexpr Tier O = Tier::Organize;

// Rules, senders and images, Morvane, sending addresses, agents, the other
// computers and remote access.
constexpr Row kSetup[] = {
    {"Rules", "list_rules", R, false, "{}", "",
     "The autopilot rules kept here and what they did lately, oldest rule first and newest run first."},
    {"Rules", "dry_run_rule", R, false, R"({"rule":)" ORVEL_RULE "}", "rule",
     "What a rule's conditions match in the inboxes now, without doing anything: up to 50 conversation keys, the "
     "total matched, and how many were looked at."},
    {"Rules", "put_rule", M, false, R"({"rule":)" ORVEL_RULE "}", "rule",
     "Keeps a rule: made under its id when new, replaced when revision is not older than the kept one. A rule that "
     "is on must have readable conditions and actions, and problems are refused."},
    {"Rules", "delete_rule", M, true, R"({"rule":)" ORVEL_RULE_ID "}", "rule",
     "Forgets a rule. What it did stays undoable through undo_rule_run."},
    {"Rules", "run_rule", M, true, R"({"rule":)" ORVEL_RULE_ID "}", "rule",
     "Does a kept rule's actions now to the conversations its conditions match in the inboxes, as a dry run finds "
     "them: one run, logged and undoable as when new mail comes."},
    {"Rules", "undo_rule_run", M, false, R"({"seq":{"type":"integer","minimum":0}})", "seq",
     "Undoes one time a rule acted (a run's seq from list_rules), every conversation it touched. Refused once the "
     "run is too old or already undone."},
    {"Senders", "block_sender", M, false,
     R"({"address":{"type":"string","minLength":1,"maxLength":320,"pattern":"^[^\\s@]+@[^\\s@]+$","description":"The sender's address."},)"
     R"("name":{"type":"string","maxLength":200,"description":"The sender's name, as Settings shows it; empty when unknown."}})",
     "address",
     "Blocks a sender's address: their new mail goes to Trash, on every account. unblock_sender takes it back."},
    {"Senders", "unblock_sender", M, false,
     R"({"address":{"type":"string","minLength":1,"maxLength":320,"pattern":"^[^\\s@]+@[^\\s@]+$","description":"The blocked sender's address."}})", "address",
     "Stops blocking a sender's address: their new mail no longer goes to Trash."},
    {"Senders", "list_image_senders", R, false, "{}", "",
     "The senders whose images always show, newest first: an address or a whole domain."},
    {"Senders", "allow_images", M, false,
     R"({"sender":{"type":"string","minLength":1,"maxLength":320,"description":"An address, or a domain with or without a leading @."},)"
     R"("account":{"type":["string","null"],"maxLength":128,"pattern":"^[A-Za-z0-9][A-Za-z0-9_.:@-]{0,127}$","description":"The account where the choice was made."},)"
     R"("added_ms":{"type":["integer","null"],"minimum":0,"description":"The entry's old time, when restoring a removed one."}})",
     "sender",
     "Always show images from a sender: an address (\"Ann <ann@example.com>\" works) or a domain (\"@example.com\" "
     "or \"example.com\"). added_ms puts back a removed entry with its old time."},
    {"Senders", "forbid_images", M, false,
     R"({"sender":{"type":"string","minLength":1,"maxLength":320,"description":"The address or domain as list_image_senders gave it."}})", "sender",
     "Stop always showing a sender's images. Keep the removed entry to restore it with allow_images and its "
     "added_ms."},
    {"Morvane", "morvane_status", R, false, "{}", "",
     "How Morvane stands here: on or not, the model in use and those the server offers, its address, and why "
     "connecting was refused."},
    {"Morvane", "connect_morvane", M, false, "{}", "",
     "Connects to this computer's own Morvane, reading its registration again now. Never takes an address or a "
     "password; use morvane_status to see the models offered."},
    {"Morvane", "disconnect_morvane", M, true, "{}", "",
     "Stops sorting new mail with Morvane at once, and drops the verdicts kept here."},
    {"Morvane", "set_morvane_model", M, false,
     R"({"provider":{"type":"string","minLength":1,"maxLength":200},"id":{"type":"string","minLength":1,"maxLength":200}})",
     "provider id",
     "Sort new mail with one model the connected Morvane server offers: its provider and id, as morvane_status "
     "lists them."},
    {"Addresses", "set_default_from", M, false,
     R"({"account":{"type":"string","minLength":1,"maxLength":128,"pattern":"^[A-Za-z0-9][A-Za-z0-9_.:@-]{0,127}$"},)"
     R"("address":{"type":["string","null"],"maxLength":320,"description":"A verified send-as address, or null to go back to the provider's default."}})",
     "account",
     "The address new mail from this account starts from: one of its verified send-as addresses, or null for the "
     "provider's own default. Gmail's own setting is not changed."},
    {"Addresses", "refresh_identities", O, false, R"({"account":{"type":"string","minLength":1,"maxLength":128,"pattern":"^[A-Za-z0-9][A-Za-z0-9_.:@-]{0,127}$"}})", "account",
     "Reads Gmail's send-as list for an account now, as a sync does when it is 15 minutes old."},
    {"Agents", "list_agents", R, false, "{}", "",
     "The agents that have connected to this computer, when each was last used, and whether it may send or change "
     "the setup. It changes nothing: what each may do is the person's choice (\"orvelctl agents allow\")."},
    {"Servers", "list_macs", R, false, "{}", "",
     "This computer and the others of the person's mesh: each computer's id and state, the accounts and their copies, and "
     "the devices."},
    {"Servers", "get_mac_reach", R, false, "{}", "",
     "Where this computer listens for the others: its tailnet and local network choices, and where it is listening now."},
    {"Servers", "rename_mac", M, false, R"({"name":{"type":"string","minLength":1,"maxLength":64}})", "name",
     "What this computer is called on the others. At most 64 characters; control characters are dropped."},
    {"Servers", "set_mac_reach", M, false, R"({"tailnet":{"type":"boolean"},"lan":{"type":"boolean"}})", "tailnet lan",
     "Where this computer listens for the others: its tailnet, its local network, or both."},
    {"Servers", "remove_mac", M, true,
     R"({"server":{"type":"string","minLength":18,"maxLength":18,"pattern":"^s_[0-9a-f]{16}$","description":"A computer's id from list_macs, s_ and 16 hex."}})", "server",
     "Removes another computer, with the devices it connected and the computers its cascade takes. It keeps the mail it has "
     "and can join again only as another server."},
    {"Remote access", "get_remote_access", R, false, "{}", "",
     "Whether remote access is on, how it stands, its address when on, and why it is off or failed."},
    {"Remote access", "set_remote_access", M, true, R"({"enabled":{"type":"boolean"}})", "enabled",
     "Turns remote access to this computer on or off. Only a local client may expose this computer."},
    {"Remote access", "list_devices", R, false, "{}", "",
     "Every device paired or signed in to this computer, oldest first, as GET /api/devices lists them."},
    {"Remote access", "remove_device", M, true,
     R"({"device":{"type":"string","minLength":16,"maxLength":16,"pattern":"^[0-9a-f]{16}$","description":"A device's id from list_devices: 16 lowercase hex."}})", "device",
     "Forgets one device now, and its key on every computer, for good. A device may end its own session; this is the "
     "owner ending another's."},
};

// The rule schemas, read on their own by the rule tools' checks.
constexpr std::string_view kRuleSchema = ORVEL_RULE;
constexpr std::string_view kRuleIdSchema = ORVEL_RULE_ID;

#undef ORVEL_RULE
#undef ORVEL_RULE_ID

// An account's id; the described form names where it comes from.
#define ORVEL_ACCOUNT_ID R"({"type":"string","minLength":1,"maxLength":128,"pattern":"^[A-Za-z0-9][A-Za-z0-9_.:@-]{0,127}$")"
#define ORVEL_ACCOUNT ORVEL_ACCOUNT_ID "}"
#define ORVEL_ACCOUNT_NAMED ORVEL_ACCOUNT_ID R"(,"description":"An account's id from list_accounts."})"
#define ORVEL_FOLDER(description) \
  R"({"type":["string","null"],"minLength":1,"maxLength":1024,"description":")" description R"("})"
#define ORVEL_SERVER_TLS R"({"type":"string","enum":["Implicit","Starttls"]})"

// The accounts and the person's own Google OAuth clients.
constexpr Row kAccounts[] = {
    {"Accounts", "list_accounts", R, false, "{}", "",
     "The accounts on this computer: each one's id, name, address, kind, how its sync stands, what it may change on its "
     "server, and its folders with their roles. The account ids are what account_state and the other per-account "
     "tools take."},
    {"Accounts", "account_state", R, false, R"({"account":)" ORVEL_ACCOUNT_NAMED "}", "account",
     "One account in full: its sync state and trouble, what of its mail is still coming, its addresses and "
     "identities, the client it signs in with, what it may change on the server, and the folders it can file "
     "into."},
    {"Accounts", "set_account_role", M, false,
     R"({"account":)" ORVEL_ACCOUNT R"(,"role":{"type":"string","enum":["sent","drafts","archive","junk","trash"]},)"
     R"("mailbox":)" ORVEL_FOLDER("A folder's id from list_accounts, or null to clear the role.") "}",
     "account role",
     "Names the folder an IMAP account uses for a role its server doesn't: sent, drafts, archive, junk or trash. "
     "mailbox null clears it. The folder ids come from list_accounts."},
    {"Accounts", "rename_account", M, false,
     R"({"account":)" ORVEL_ACCOUNT
     R"(,"name":{"type":"string","minLength":1,"maxLength":256,"description":"The account's new name in Tovra."}})",
     "account name", "Changes an account's name in Tovra. Its id, addresses, mail and sign-in stay as they are."},
    {"Accounts", "remove_account", M, true, R"({"account":)" ORVEL_ACCOUNT_NAMED "}", "account",
     "Removes an account from Tovra, with its sign-in and the mail kept on this computer. The mail on its server is not "
     "changed."},
    {"Accounts", "sync_account", O, false, R"({"account":)" ORVEL_ACCOUNT_NAMED "}", "account",
     "Checks this account for new mail now, as Try now does, and answers when that round ends."},
    {"Accounts", "allow_account_writes", M, false,
     R"({"account":)" ORVEL_ACCOUNT R"(,"archive":)" ORVEL_FOLDER(
         "The folder Archive files into, when the server names none.") R"(,"trash":)"
         ORVEL_FOLDER("The folder trash goes to, when the server names none.") "}",
     "account",
     "Lets Tovra change mail on an IMAP or Microsoft account's server: mark, star, file and trash. archive and "
     "trash name the folders those actions use when the server names none; without them those two actions are "
     "refused. The folder ids come from list_accounts."},
    {"Accounts", "set_imap_password", M, false,
     R"({"account":)" ORVEL_ACCOUNT
     R"(,"password":{"type":"string","minLength":1,"maxLength":4096,"writeOnly":true,"description":"The account's new password; it goes only to Tovra's own credential store."}})",
     "account password",
     "Replaces an IMAP account's kept password: Tovra signs in with the new one and keeps it only if that works. A "
     "Google account is signed in again with add_account."},
    {"Accounts", "add_imap_account", M, false,
     R"({"name":{"type":"string","minLength":1,"maxLength":256,"description":"The account's name in Tovra."},)"
     R"("host":{"type":"string","minLength":1,"maxLength":255,"description":"The incoming IMAP server."},)"
     R"("port":{"type":"integer","minimum":1,"maximum":65535},"tls":)" ORVEL_SERVER_TLS
     R"(,"user":{"type":"string","minLength":1,"maxLength":320,"description":"The sign-in name."},)"
     R"("password":{"type":"string","minLength":1,"maxLength":4096,"writeOnly":true,"description":"The account's password; it goes only to Tovra's own credential store."},)"
     R"("receive_only":{"type":"boolean","description":"Read mail and never send."},)"
     R"("smtp":{"type":"object","description":"The outgoing server, when it isn't the one Tovra finds.",)"
     R"("properties":{"host":{"type":"string","minLength":1,"maxLength":255,"description":"The outgoing server."},)"
     R"("port":{"type":"integer","minimum":1,"maximum":65535},"tls":)" ORVEL_SERVER_TLS
     R"(},"required":["host","port","tls"],"additionalProperties":false},)"
     R"("identity":{"type":"object","description":"The From name and address new mail starts from, when they differ from the account's sign-in.",)"
     R"("properties":{"name":{"type":"string","minLength":1,"maxLength":200},)"
     R"("address":{"type":"string","minLength":3,"maxLength":320,"pattern":"^[^\\s@]+@[^\\s@]+$"}},)"
     R"("required":["name","address"],"additionalProperties":false}})",
     "name user password",
     "Adds an IMAP account after checking its sign-in. Omit server settings to discover them from the email address "
     "(including DNS SRV), or override individual incoming settings and the outgoing server. Gmail requires an app "
     "password; use add_account for Microsoft."},
    {"Google clients", "list_google_clients", R, false, "{}", "",
     "The Google OAuth clients the person added, with each one's id and name, its shortened client id, its Cloud "
     "project, and the accounts signed in with it."},
    {"Google clients", "add_google_client", M, false,
     R"({"name":{"type":"string","minLength":1,"maxLength":100,"description":"The client's name in Tovra."},)"
     R"("client_id":{"type":"string","minLength":1,"maxLength":512,"description":"The OAuth client ID from Google Cloud."},)"
     R"("secret":{"type":"string","minLength":1,"maxLength":512,"writeOnly":true,"description":"The OAuth client secret; it goes only to Tovra's own credential store."},)"
     R"("domain":{"type":["string","null"],"maxLength":255,"description":"An internal client's organisation, such as example.com."}})",
     "name client_id secret",
     "Adds a Google OAuth client from its client ID and secret, checking it with Google first and keeping the "
     "secret in Tovra's own credential store. domain is an internal client's organisation."},
    {"Google clients", "rename_google_client", M, false,
     R"({"client":{"type":"string","minLength":1,"maxLength":200,"description":"The client's id or name from list_google_clients."},)"
     R"("name":{"type":"string","minLength":1,"maxLength":100,"description":"The client's new name in Tovra."}})",
     "client name", "Renames a Google OAuth client. The id or name from list_google_clients names it."},
    {"Google clients", "remove_google_client", M, true,
     R"({"client":{"type":"string","minLength":1,"maxLength":200,"description":"The client's id or name from list_google_clients."}})",
     "client", "Removes a Google OAuth client and its kept secret. Refused while an account signs in with it."},
    {"Google clients", "adopt_google_clients", M, false, "{}", "",
     "Adopts every Google client a configuration file still names as a named client now, as Tovra does at start. "
     "Each account's client_adoption then says how it went."},
};

#undef ORVEL_ACCOUNT_ID
#undef ORVEL_ACCOUNT
#undef ORVEL_ACCOUNT_NAMED
#undef ORVEL_FOLDER
#undef ORVEL_SERVER_TLS

// A mail control's argument kinds; each property's description is its own.
#define ORVEL_MAIL_ACCOUNT(description)                                                                  \
  R"({"type":"string","minLength":1,"maxLength":128,"pattern":"^[A-Za-z0-9][A-Za-z0-9_.:@-]{0,127}$",)" \
  R"("description":")" description R"("})"
#define ORVEL_MAIL_TEXT(description) R"({"type":"string","minLength":1,"description":")" description R"("})"
#define ORVEL_MAIL_TIME(description) R"({"type":"integer","minimum":1,"description":")" description R"("})"
#define ORVEL_MAIL_SWITCH(description) R"({"type":"boolean","description":")" description R"("})"
#define ORVEL_CONVERSATION_ACCOUNT ORVEL_MAIL_ACCOUNT("The conversation's account id from list_accounts or list_mailboxes.")
#define ORVEL_GMAIL_ACCOUNT ORVEL_MAIL_ACCOUNT("The Gmail account's id from list_accounts or list_mailboxes.")
#define ORVEL_ANY_ACCOUNT ORVEL_MAIL_ACCOUNT("An account id from list_accounts; every account's when left out.")
#define ORVEL_CONVERSATION ORVEL_MAIL_TEXT("A conversation id from list_conversations or search_mail.")
#define ORVEL_LABEL ORVEL_MAIL_TEXT("The label's mailbox id from list_mailboxes.")

constexpr Tier S = Tier::Send;

// Snoozes, drafts, scheduled sends, files, unsubscribing, labels, muting,
// follow-ups, the screener and sender choices.
constexpr Row kMail[] = {
    {"Mail", "snooze_conversation", O, false,
     R"({"account":)" ORVEL_CONVERSATION_ACCOUNT R"(,"conversation":)" ORVEL_CONVERSATION R"(,"until_ms":)"
         ORVEL_MAIL_TIME("When it comes back, in Unix milliseconds (UTC); it must be ahead of now.") "}",
     "account conversation until_ms",
     "Reminds the person later: takes a conversation out of the inbox until a time, then brings it back unread at "
     "the top. It waits in Tovra's own Snoozed by Orvel label or folder."},
    {"Mail", "list_snoozes", R, false, R"({"account":)" ORVEL_ANY_ACCOUNT "}", "",
     "Conversations the person reminded themselves about: each with its account, conversation, when it is due back, "
     "where it waits, and whether it is away or returned."},
    {"Mail", "unsnooze_conversation", O, false,
     R"({"account":)" ORVEL_CONVERSATION_ACCOUNT R"(,"conversation":)" ORVEL_MAIL_TEXT(
         "The snoozed conversation's id from list_snoozes or list_conversations.") "}",
     "account conversation", "Brings a snoozed conversation back to the inbox now, as read as it was."},
    {"Mail", "list_drafts", R, false,
     R"({"account":)" ORVEL_ANY_ACCOUNT
     R"(,"limit":{"type":"integer","minimum":1,"maximum":100,"default":100,"description":"How many drafts; 1 to 100."}})",
     "",
     "The Drafts list: local drafts and drafts on an account's server, newest first, each with its id, revision, "
     "recipients, subject and date. Provider drafts are read-only and have revision 0."},
    {"Mail", "read_draft", R, false, R"({"draft":)" ORVEL_MAIL_TEXT("A draft id from write_draft or list_drafts.") "}",
     "draft",
     "One saved draft: its account, from, To, Cc, Bcc, subject, body, quote, revision and files. read_draft takes an "
     "id from write_draft or list_drafts."},
    {"Mail", "send_later", S, false,
     R"({"draft":)" ORVEL_MAIL_TEXT("The draft's id from write_draft or list_drafts.") R"(,"revision":)"
         ORVEL_MAIL_TIME("The draft's current revision.") R"(,"at_ms":)"
             ORVEL_MAIL_TIME("When it goes, in Unix milliseconds (UTC); at least ten seconds ahead.") "}",
     "draft revision at_ms",
     "Sends a draft later: it waits in the outbox and goes at a time at least ten seconds ahead (Unix milliseconds in "
     "UTC). undo_send takes it back to a draft until then."},
    {"Mail", "reschedule_send", S, false,
     R"({"op":{"type":"integer","description":"The operation send_draft or send_later answered."},"at_ms":)"
         ORVEL_MAIL_TIME("When it goes now, in Unix milliseconds (UTC); at least ten seconds ahead.") "}",
     "op at_ms",
     "Changes when a scheduled message goes, by the operation send_draft or send_later answered and a new time at "
     "least ten seconds ahead."},
    {"Mail", "list_attachments", R, false,
     R"({"account":)" ORVEL_CONVERSATION_ACCOUNT R"(,"conversation":)" ORVEL_CONVERSATION
     R"(,"limit":{"type":"integer","minimum":1,"maximum":200,"default":100,"description":"How many files; 1 to 200."},)"
     R"("cursor":)" ORVEL_MAIL_TEXT("The next cursor from a previous call, for the page after it.") "}",
     "account conversation",
     "One conversation's files, newest first: each with its message and part ids, name, type, size, sender and date. "
     "Inline pictures, signatures and encrypted messages' parts are left out."},
    {"Mail", "remove_attachment", O, true,
     R"({"draft":)" ORVEL_MAIL_TEXT("The draft's id from read_draft.") R"(,"file":)" ORVEL_MAIL_TEXT(
         "The file's id from read_draft's attachments.") "}",
     "draft file", "Takes a file off a draft by its id from read_draft, and answers the draft with its new revision."},
    {"Mail", "unsubscribe", S, false,
     R"({"account":)" ORVEL_MAIL_ACCOUNT("The message's account id from list_accounts or list_mailboxes.")
     R"(,"conversation":)" ORVEL_MAIL_TEXT("The conversation the message is in, from list_conversations or search_mail.")
     R"(,"message":)" ORVEL_MAIL_TEXT("A message id from read_conversation.")
     R"(,"how":{"type":"string","enum":["one_click","mail"],"description":"one_click posts the list's own confirmation; mail sends its unsubscribe message."}})",
     "account conversation message how",
     "Unsubscribes from a mailing list the message offers: one_click posts the list's RFC 8058 one-click "
     "confirmation, and mail sends the list's own unsubscribe message through the ten-second hold, which undo_send "
     "takes back. Both are the engine's; opening the list's page with Morvane is the app's own path, not this "
     "control."},
    {"Mail", "create_label", M, false,
     R"({"account":)" ORVEL_GMAIL_ACCOUNT
     R"(,"name":{"type":"string","minLength":1,"maxLength":225,"description":"The label's name; a slash nests it."}})",
     "account name",
     "Creates a label in a Gmail account. A name with a slash nests it: Projects/2026 is made under Projects."},
    {"Mail", "rename_label", M, false,
     R"({"account":)" ORVEL_GMAIL_ACCOUNT R"(,"label":)" ORVEL_LABEL
     R"(,"name":{"type":"string","minLength":1,"maxLength":225,"description":"The label's new name; a slash nests it."}})",
     "account label name", "Renames a Gmail label; labels nested under it move with it."},
    {"Mail", "delete_label", M, true, R"({"account":)" ORVEL_GMAIL_ACCOUNT R"(,"label":)" ORVEL_LABEL "}",
     "account label",
     "Deletes a Gmail label. Its conversations lose only that label and are not deleted; label_impact says how many "
     "would be in no mailbox but All Mail."},
    {"Mail", "label_impact", R, false, R"({"account":)" ORVEL_GMAIL_ACCOUNT R"(,"label":)" ORVEL_LABEL "}",
     "account label",
     "What deleting a label would do: its conversations, its messages, and how many conversations would then be in "
     "no mailbox but All Mail."},
    {"Mail", "undo_label", M, false,
     R"({"undo":{"type":"integer","description":"The undo number create_label, rename_label or delete_label answered."}})",
     "undo", "Takes back a label change (create, rename or delete) by the undo number it answered."},
    {"Mail", "list_quiet", R, false, "{}", "", "Muted conversations and blocked senders."},
    {"Mail", "mute_conversation", O, false,
     R"({"account":)" ORVEL_CONVERSATION_ACCOUNT R"(,"conversation":)" ORVEL_CONVERSATION R"(,"on":)"
         ORVEL_MAIL_SWITCH("true mutes it, false unmutes it.") "}",
     "account conversation on",
     "Mutes a conversation, or unmutes it: its later replies stay out of the inbox unless they are to the person "
     "alone. It is not moved by this; update_conversations done does that."},
    {"Mail", "set_follow_up", O, false,
     R"({"account":)" ORVEL_GMAIL_ACCOUNT R"(,"conversation":)" ORVEL_CONVERSATION R"(,"until_ms":)"
         ORVEL_MAIL_TIME("When it comes back, in Unix milliseconds (UTC); at least a minute ahead.") "}",
     "account conversation until_ms",
     "Reminds the person if no reply: the conversation comes back to the inbox, unread and at the top, at a time at "
     "least a minute ahead (Unix milliseconds in UTC) unless someone else writes in it first. Gmail accounts only."},
    {"Mail", "cancel_follow_up", O, false,
     R"({"account":)" ORVEL_CONVERSATION_ACCOUNT R"(,"conversation":)" ORVEL_MAIL_TEXT(
         "The conversation's id from list_follow_ups or list_conversations.") "}",
     "account conversation", "Forgets a follow-up on a conversation, waiting or returned."},
    {"Mail", "list_follow_ups", R, false, R"({"account":)" ORVEL_ANY_ACCOUNT "}", "",
     "Follow-ups waiting and returned, for one account or all."},
    {"Mail", "set_screener", M, false, R"({"on":)" ORVEL_MAIL_SWITCH("true turns it on, false turns it off.") "}", "on",
     "Turns the screener on or off. On, mail from a first-time sender to the Important split is held out of the inbox "
     "from then on until the person says yes or no; off, everything it holds goes back to the inbox."},
    {"Mail", "list_screened", R, false, "{}", "", "Whether the screener is on, and the senders it holds, newest first."},
    {"Mail", "choose_sender", M, false,
     R"({"account":)" ORVEL_MAIL_ACCOUNT("The sender's account id from list_accounts or list_mailboxes.")
     R"(,"sender":{"type":"string","minLength":3,"maxLength":320,"description":"The sender's address."},)"
     R"("choice":{"type":["string","null"],"enum":["keep","yes","no",null],"description":"keep leaves them out of Cleanup; yes lets the screener's held mail into the inbox; no keeps it out; null takes the choice back."}})",
     "account sender choice",
     "Chooses what to do with a sender: keep (Cleanup leaves them out), yes (the screener lets their mail into the "
     "inbox), no (it keeps them out), or null to take the choice back."},
};

#undef ORVEL_MAIL_ACCOUNT
#undef ORVEL_MAIL_TEXT
#undef ORVEL_MAIL_TIME
#undef ORVEL_MAIL_SWITCH
#undef ORVEL_CONVERSATION_ACCOUNT
#undef ORVEL_GMAIL_ACCOUNT
#undef ORVEL_ANY_ACCOUNT
#undef ORVEL_CONVERSATION
#undef ORVEL_LABEL

}  // namespace

namespace preference_controls {

json::Value theme_file_schema(std::string_view mode) {
  return controls::fixed(R"({"type":"object","maxProperties":27,"description":"Tokens to set in )" + std::string(mode) +
                         R"( mode, each a colour: #rrggbb, #rrggbbaa or oklch(L C H).",)"
                         R"("additionalProperties":{"type":"string","minLength":1,"maxLength":64}})");
}

std::vector<catalog::Spec> commands() {
  auto rows = controls::rows(kPreferences);
  // The theme's colour maps, one per mode, come from the one schema builder.
  for (auto& row : rows) {
    if (row.name != "install_theme") continue;
    const json::Value& properties = *row.schema.find("properties");
    json::Value theme = *properties.find("theme");
    json::Value colours = *theme.find("properties");
    for (std::string_view mode : {"light", "dark"}) colours = controls::with(colours, mode, theme_file_schema(mode));
    theme = controls::with(theme, "properties", std::move(colours));
    row.schema = controls::with(row.schema, "properties", controls::with(properties, "theme", std::move(theme)));
  }
  return rows;
}

}  // namespace preference_controls
namespace setup_controls {
std::vector<catalog::Spec> commands() { return controls::rows(kSetup); }
orvel_core::json::Value rule() { return controls::fixed(kRuleSchema); }
orvel_core::json::Value rule_id() { return controls::fixed(kRuleIdSchema); }
orvel_core::json::Value rule_args() {
  return catalog::object(orvel_core::json::Value(orvel_core::json::Object{{"rule", rule()}}), {"rule"});
}
}  // namespace setup_controls

namespace account_controls {
std::vector<catalog::Spec> commands() { return controls::rows(kAccounts); }
}  // namespace account_controls

namespace mail_controls {
std::vector<catalog::Spec> commands() { return controls::rows(kMail); }
}  // namespace mail_controls

}  // namespace orvel_server::agents
