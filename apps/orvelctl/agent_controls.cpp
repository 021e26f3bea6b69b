#include "orvelctl/agent_controls.hpp"

namespace orvel_server::agents {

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
     R"~(What the Dock badge counts: Important, All unread, or Off.)~"},
    {"General", "set_badge", M, false, R"~({"value":{"type":"string","enum":["important","all_unread","off"]}})~", "value",
     R"~(Sets the Dock badge to Important, All unread, or Off.)~"},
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
    {"Appearance", "install_theme", M, false, R"~({"id":{"type":"string","pattern":"^[a-z0-9][a-z0-9-]{0,47}$","description":"The theme's id, its file's name without .json: lowercase letters, digits and dashes, not a built-in's id."},"theme":{"type":"object","required":["name"],"additionalProperties":false,"properties":{"name":{"type":"string","minLength":1,"maxLength":40,"description":"The name Settings shows."},"extends":{"type":"string","examples":["morvane","slate"],"description":"The built-in it starts from; \"slate\" when left out."},"accent":{"type":"string","description":"The accent it comes with, such as \"blue\"; the built-in's when left out."},"light":{"type":"object","maxProperties":27,"description":"Tokens to set in light mode, each a colour: #rrggbb, #rrggbbaa or oklch(L C H).","additionalProperties":{"type":"string","minLength":1,"maxLength":64}},"dark":{"type":"object","maxProperties":27,"description":"Tokens to set in dark mode, each a colour: #rrggbb, #rrggbbaa or oklch(L C H).","additionalProperties":{"type":"string","minLength":1,"maxLength":64}}}},"replace":{"type":"boolean","default":false,"description":"Replace the theme already saved under this id."}})~", "id theme",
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
     R"~(Whether people's pictures from the Mac's Contacts show beside their names. Off unless turned on.)~"},
    {"Views", "set_contact_pictures", M, false, R"~({"value":{"type":"boolean"}})~", "value",
     R"~(Sets whether people's pictures from the Mac's Contacts show beside their names. Turning it on makes macOS ask the person once for access to Contacts.)~"},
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

}  // namespace

namespace preference_controls {
std::vector<catalog::Spec> commands() { return controls::rows(kPreferences); }
}  // namespace preference_controls
namespace setup_controls {
std::vector<catalog::Spec> commands() { return {}; }
}  // namespace setup_controls

namespace account_controls {
std::vector<catalog::Spec> commands() { return {}; }
}  // namespace account_controls

namespace mail_controls {
std::vector<catalog::Spec> commands() { return {}; }
}  // namespace mail_controls

namespace compose {
std::vector<catalog::Spec> commands() { return {}; }
}  // namespace compose

namespace messages {
std::vector<catalog::Spec> commands() { return {}; }
}  // namespace messages

}  // namespace orvel_server::agents
