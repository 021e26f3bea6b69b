#!/usr/bin/env bash
# On the session bus of a dbus-run-session: a gnome-keyring of its own, its
# home in a temporary folder, unlocked and holding its login collection, for
# as long as COMMAND runs; the Secret Service then answers on that bus.
#   dbus-run-session -- tests/servers/keyring.sh COMMAND [ARG ...]
set -euo pipefail
if [ $# -eq 0 ]; then
  echo "usage: keyring.sh COMMAND [ARG ...]" >&2
  exit 2
fi
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -m 700 "$home/data" "$home/run"
export HOME=$home XDG_DATA_HOME=$home/data XDG_RUNTIME_DIR=$home/run
printf 'e2e-keyring' | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null
# Asked before the daemon holds its name, the bus would start another keyring;
# its login collection is there a moment after the name, and is the default
# collection, which the program asks for, a moment after that.
owned=
for _ in $(seq 1 600); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; then
    owned=1
    break
  fi
  sleep 0.05
done
if [ -z "$owned" ]; then
  echo "keyring.sh: the keyring never took its name on the bus" >&2
  exit 1
fi
ready=
for _ in $(seq 1 400); do
  if dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets/aliases/default \
    org.freedesktop.DBus.Properties.Get string:org.freedesktop.Secret.Collection string:Items >/dev/null 2>&1; then
    ready=1
    break
  fi
  sleep 0.05
done
if [ -z "$ready" ]; then
  echo "keyring.sh: the keyring never came up" >&2
  exit 1
fi
"$@"
