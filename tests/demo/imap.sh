#!/usr/bin/env bash
# The road of a real IMAP account, as a person runs it: a Dovecot on loopback
# (its own test certificate authority, trusted through SSL_CERT_FILE) holding
# a fixed mailbox of realistic mail in several folders, a keyring of its own
# under a private session bus, and a fresh profile, all in one temporary
# folder that is removed however the script ends.
#   tests/demo/imap.sh ORVELCTL [--messages N]
# Ports and times are masked in what it prints, so every machine prints the
# same.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
servers=$here/../servers

if [ "${1:-}" = --inside ]; then
  shift
  bin=$1 scratch=$2
  # A keyring daemon on this session bus, its login keyring unlocked with a
  # password of the demo's own.
  export HOME=$scratch/home XDG_DATA_HOME=$scratch/home/data XDG_RUNTIME_DIR=$scratch/home/run
  mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  printf 'demo-keyring' | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null
  # Asked before the daemon holds its name, the bus would start another
  # keyring of its own.
  for _ in $(seq 1 100); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true' && break
    sleep 0.05
  done
  # The object paths of the items in the login keyring, one a line.
  keyring_items() {
    dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets/collection/login \
      org.freedesktop.DBus.Properties.Get string:org.freedesktop.Secret.Collection string:Items |
      grep -o '"/org/[^"]*"' || true
  }
  profile=$scratch/profile
  port=$(awk '/^imaps/{print $2}' "$scratch/dovecot/ports")
  dovecot=$scratch/dovecot
  # Dovecot's UIDVALIDITY values are its clock's; durations and the
  # instants of syncs and checks are this run's. The state a reader's wait
  # prints is that of a re-read the engine's first notice starts, which
  # races the fetch: loading, or already loaded.
  mask() {
    sed -E "s/--port $port( |$)/--port PORT\1/g; s/(_ms=Some\(|_ms=|ms=|_per_s=)[0-9]+(\.[0-9]+)?/\1N/g; s/(:box:[A-Za-z0-9_-]+:)[0-9]+:/\1V:/g;
      s/^(message=[^ ]+ state=)(Loading|Loaded)$/\1Loading|Loaded/"
  }
  step() {
    echo "\$ orvelctl --profile PROFILE $*" | mask
    "$bin" --profile "$profile" "$@" 2>&1 | mask
    return "${PIPESTATUS[0]}"
  }
  # The password comes on standard input, never on the command line.
  secret_step() {
    echo "\$ orvelctl --profile PROFILE $* < password" | mask
    "$bin" --profile "$profile" "$@" < "$scratch/password" 2>&1 | mask
    return "${PIPESTATUS[0]}"
  }
  printf 'secret\n' > "$scratch/password"
  account=(--name work --host localhost --port "$port" --tls implicit --user alice --read-only)

  for _ in $(seq 1 100); do
    [ "$("$bin" --profile "$profile" credentials backend 2>/dev/null)" = keyring ] && break
    sleep 0.1
  done
  secret_step account test imap "${account[@]}"
  # The daemon answers before its login keyring is in place; an add that it
  # refused stored nothing and is tried again.
  for try in $(seq 1 50); do
    if added=$("$bin" --profile "$profile" account add imap "${account[@]}" < "$scratch/password" 2>&1); then
      break
    fi
    [ "$try" -lt 50 ] || { echo "$added" >&2; exit 1; }
    sleep 0.1
  done
  echo "\$ orvelctl --profile PROFILE account add imap ${account[*]} < password" | mask
  echo "$added"
  step directory
  step sync work --once
  step sync work --once --timing
  step stats
  step directory --boxes --names
  # The inbox views show the last 30 days by this computer's clock, and this
  # mail is older: the road looks at the Work folder, which has no window.
  folder=$("$bin" --profile "$profile" directory --boxes --names |
    awk '/^box account=work / && / name="Work" / { for (i = 1; i <= NF; i++) if (sub(/^scope=/, "", $i)) print $i }')
  viewed=$(step view --scope "$folder" --rows)
  echo "$viewed" | head -12
  echo "..."
  listed=$(step list --scope "$folder")
  echo "$listed" | head -6
  echo "..."
  thread=$(echo "$listed" | awk -F'\t' 'NR == 2 {print $1}')
  # The newest conversation of Work: an HTML-only message, and a reply with
  # a PDF attached.
  step reader work "$thread" --hydrate
  # The engine's search, then the same words in the local store alone.
  step search-mail Meridian --limit 5 --show
  found=$(step search Meridian --offline)
  echo "$found" | head -6
  echo "..."
  # Behind the program's back, through an independent client: one new
  # message, one flag and one expunge.
  echo "# on the server: a new message in INBOX, one message starred, one deleted"
  printf 'From: Ana Souza <ana@example.org>\r\nTo: alice@example.org\r\nSubject: Meridian offsite agenda\r\nMessage-ID: <demo-new@example.org>\r\nDate: Fri, 01 Mar 2024 10:00:00 +0000\r\n\r\nThe agenda is attached in spirit.\r\n' |
    python3 "$servers/imap_put.py" put_dated "$dovecot" alice INBOX "01-Mar-2024 10:00:00 +0000" >/dev/null
  flags=$(python3 "$servers/imap_put.py" flags "$dovecot" alice INBOX)
  unstarred=$(echo "$flags" | awk -F'\t' '$2 !~ /Flagged/ && n++ < 2 {print $1}')
  python3 "$servers/imap_put.py" flag "$dovecot" alice INBOX "$(echo "$unstarred" | sed -n 1p)" '\Flagged'
  python3 "$servers/imap_put.py" expunge "$dovecot" alice INBOX "$(echo "$unstarred" | sed -n 2p)"
  step sync work --once
  step stats
  boxes=$(step directory --boxes --names)
  echo "$boxes" | grep -E '^\$ |^unified scope=@(starred|live) '
  step search agenda --offline
  echo "# keyring items: $(keyring_items | wc -l)"
  step account remove work --confirm
  echo "# keyring items: $(keyring_items | wc -l)"
  exit 0
fi

bin=${1:?usage: tests/demo/imap.sh ORVELCTL [--messages N]}
messages=2000
[ "${2:-}" = --messages ] && messages=${3:?}
scratch=$(mktemp -d)
chmod 755 "$scratch"
cleanup() {
  "$servers/dovecot.sh" stop "$scratch/dovecot" || true
  rm -rf -- "$scratch"
}
trap cleanup EXIT
"$servers/dovecot.sh" start "$scratch/dovecot"
python3 "$servers/mail_corpus.py" "$scratch/dovecot/mail/alice" --messages "$messages" --seed 7 >/dev/null
export SSL_CERT_FILE=$scratch/dovecot/tls/ca.pem
# The session bus's own complaints (no higher file limit as root) are not
# the road's.
dbus-run-session -- "$0" --inside "$bin" "$scratch" 2> >(grep -v '^dbus-daemon\[' >&2)
