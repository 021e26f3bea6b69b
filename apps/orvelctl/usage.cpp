// The usage text: printed by -h and --help, and the message of every argument error.
#include "orvelctl/usage.hpp"

namespace orvelctl {

const std::string_view kUsage =
    "usage: orvelctl [--profile PATH] [--fixture] COMMAND\n"
    "  view --preset column|runway|editorial|shelf [--scope inboxes|starred|BOX] [--rows] [--page-size N --pages N] [--stack ID | --open-bundle ID | --tab ID | --all | --more]\n"
    "  perf [--preset LAYOUT] [--samples N] [--sync ACCOUNT] (warm store latency and process RSS on POSIX)\n"
    "  read-timing NAME [--uncached [--pair]] [--during-backfill | --offline] [--diagnose-http] (counts, timings and optional redacted part structure)\n"
    "  preview-timing IMAP_ID [--cancel] | read-close-check GOOGLE_ID THREAD\n"
    "  directory | open ACCOUNT THREAD [--preset editorial] | reader ACCOUNT THREAD [--hydrate] | action ACCOUNT THREAD read|unread|star|unstar|archive|delete | action --stack ID archive | undo-local ID\n"
    "  watch --events projection,account [--poll-ms N] [--duration-ms N] [--stall-ms N]\n"
    "  account add|test|test-add|test-discard imap --name NAME --host HOST --port N --tls implicit|starttls --user USER --read-only [--address EMAIL --identity-name NAME] [--smtp HOST:PORT [--smtp-starttls]] [--fixture --test-ca CA --fixture-secret-file]\n"
    "  account add|test|cancel-check google --name NAME --oauth-config PATH [--api-base LOOPBACK_URL] --access read-only [--paste]\n"
    "  account list | account identity NAME [--address EMAIL --identity-name NAME] | account password NAME | account remove NAME --confirm | stack-preview STACK [--preset LAYOUT] [--scope SCOPE] [--limit N] | labels NAME --safe | capabilities NAME [--expect FIELD=VALUE]\n"
    "  provider-facts ACCOUNT (how an IMAP or Microsoft account's servers behave; read only, addresses redacted)\n"
    "  mail rights ACCOUNT | mail policy ACCOUNT [--archive ID] [--trash ID] | mail act ACCOUNT THREAD SCOPE read|unread|star|unstar|archive|trash|spam|not-spam|label-add|label-remove|move [BOX] [--offline]\n"
    "  people ACCOUNT|--all QUERY [--samples N] | account rename ACCOUNT DISPLAY_NAME\n"
    "  rich-body ACCOUNT THREAD MESSAGE [--hydrate] [--text] | watch --events outgoing\n"
    "  mail outgoing-list ACCOUNT | mail draft-show ID --parts | mail draft-undo-discard ID REV\n"
    "  mail send-check FROM_ACCOUNT TO_ACCOUNT [--reply] | mail smtp ACCOUNT --host HOST --port N --tls implicit|starttls --filing server|append [--sent BOX] [--user LOGIN --password-stdin]\n"
    "  mail identities ACCOUNT | mail compose ACCOUNT [new|reply ENTRY|reply-all ENTRY|forward ENTRY] [--from ADDRESS] | mail draft-save ID REV [--to ADDRESS] [--cc ADDRESS] [--bcc ADDRESS] [--subject SUBJECT] [--body-stdin]\n"
    "  mail draft-show ID | mail draft-list ACCOUNT | mail draft-discard ID REV --confirm | mail outgoing OP | mail undo-send OP | mail submit ID REV (fixture only) | mail retry-send OP (fixture only)\n"
    "  mail star-check GOOGLE_ACCOUNT MESSAGE_ID | mail receipt OP | mail undo OP [--offline] | account authorize NAME --access modify --paste | account read-only NAME\n"
    "  credentials file (Linux: allow owner-only password files when no Secret Service is available)\n"
    "  help [GROUP [--json]] | control NAME [JSON|-] | mcp [--client ID] (MCP over stdio for an agent) | tool NAME [JSON|-] (one of its tools, as the client orvelctl) | agents | agents allow|stop CLIENT send|manage (allow: typed at a terminal) | agents forget CLIENT --confirm\n"
    "  serve (run the Linux headless service)\n"
    "  service status|stop | service hosts [add|remove NAME] (the names a proxy serves it at, over https) | pair | remote [on|off] | password [--show] [--new] (the background service; a new password signs every device out)\n"
    "  sync NAME --once [--pages N] [--timing] | sync NAME --until-caught-up [--timing] | sync --all [--measure-view] | sync --once\n"
    "  list NAME --scope BOX [--offline] [--counts-only | --ids-only --limit N] | show THREAD --hydrate [--safe] [--limit N] [--diagnose-http] | probe THREAD --direct --expect unread=true|starred=true\n"
    "  demo init --seed N --at TIMESTAMP --scale N | stats [--expect accounts=N,conversations=N]\n"
    "  search TEXT --offline | list --scope BOX [--expect-contains ID] | act archive ID --offline | op show ID [--expect STATE] | undo ID --offline";

}  // namespace orvelctl
