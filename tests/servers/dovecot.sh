#!/usr/bin/env bash
# Starts and stops a Dovecot IMAP server on loopback for the tests, run as the
# current user from its own configuration; nothing outside DIR is touched.
#   tests/servers/dovecot.sh start DIR
#   tests/servers/dovecot.sh stop DIR
# After start, DIR/ports holds "imaps PORT" (implicit TLS) and "imap PORT"
# (plain, STARTTLS offered). The server certificate comes from ca.sh in
# DIR/tls; clients trust DIR/tls/ca.pem. Users (passwd-file DIR/users):
#   alice / secret, bob / hunter2
# XOAUTH2 and OAUTHBEARER accept the bearer token "token-<user>" (for example
# token-alice) for that user, also given as USER@localhost or
# USER@example.org (signed in as USER); a token is no password for LOGIN.
# With DOVECOT_CERT_NAME=NAME the certificate names NAME alone (a server
# with a certificate for another host); DOVECOT_NAMES (space-separated) adds
# names to the usual ones. DOVECOT_LISTEN (an IPv4 address, 127.0.0.1 unless
# set) is where it listens; the certificate names that address too.
# DOVECOT_IMAPS_PORT fixes the implicit TLS port. With DOVECOT_SSL=no it speaks plain
# IMAP only: no STARTTLS, no implicit TLS port, and DIR/ports holds only
# "imap PORT".
# Mail is maildir under DIR/mail/USER, with the special-use folders Drafts,
# Sent, Trash, Junk and Archive made on first sign-in.
# With DOVECOT_DELIVERY=1 it also serves a mail server: sign-in checks on the
# socket DIR/run/auth-client and LMTP delivery on DIR/run/lmtp, where
# USER@DOMAIN is delivered to USER; with DOVECOT_DETAIL_BOX=1 as well,
# USER+BOX@DOMAIN is delivered to USER's mailbox BOX.
set -euo pipefail
cmd=${1:?usage: dovecot.sh start|stop DIR}
dir=${2:?usage: dovecot.sh start|stop DIR}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/common.sh"
dovecot=${DOVECOT:-/usr/sbin/dovecot}
listen=${DOVECOT_LISTEN:-127.0.0.1}

stop() {
  local pidfile="$dir/run/master.pid"
  [ -f "$pidfile" ] || return 0
  local pid
  pid=$(cat "$pidfile")
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || { rm -f "$pidfile"; return 0; }
    sleep 0.05
  done
  kill -9 "$pid" 2>/dev/null || true
  rm -f "$pidfile"
}

start() {
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  stop
  mkdir -p "$dir/run" "$dir/state" "$dir/mail" "$dir/home"
  if [ -n "${DOVECOT_CERT_NAME:-}" ]; then
    CA_ONLY_NAMES=1 "$here/ca.sh" "$dir/tls" "$DOVECOT_CERT_NAME" >/dev/null
  else
    # shellcheck disable=SC2086
    "$here/ca.sh" "$dir/tls" ${DOVECOT_NAMES:-} ${DOVECOT_LISTEN:-} >/dev/null
  fi
  local ssl=yes
  [ "${DOVECOT_SSL:-}" = no ] && ssl=no
  local user group uid gid
  user=$(id -un)
  group=$(id -gn)
  uid=$(id -u)
  gid=$(id -g)
  # Dovecot refuses root for its login and mail processes: run as root, those
  # take the unprivileged user nobody, which needs to pass through DIR and own
  # the mail.
  login_user=$user
  mail_uid=$uid
  mail_gid=$gid
  if [ "$uid" -eq 0 ]; then
    login_user=nobody
    mail_uid=$(id -u nobody)
    mail_gid=$(id -g nobody)
    chmod go+x "$dir"
    chown "$mail_uid:$mail_gid" "$dir/mail" "$dir/home"
  fi
  # DOVECOT_RAWLOG=1 keeps every IMAP session's bytes, both ways, in DIR/rawlog/USER.
  local rawlog=
  if [ "${DOVECOT_RAWLOG:-}" = 1 ]; then
    mkdir -p "$dir/rawlog/alice" "$dir/rawlog/bob"
    chown -R "$mail_uid:$mail_gid" "$dir/rawlog"
    rawlog="rawlog_dir = $dir/rawlog/%u"
  fi
  # Ports free a moment ago may be taken by another server starting beside
  # this one: Dovecot then fails to listen, and the start is tried again on
  # other ports.
  local attempt
  for attempt in 1 2 3 4 5; do
  read -r imap imaps < <(free_ports 2 "$listen")
  imaps=${DOVECOT_IMAPS_PORT:-$imaps}

  umask 077
  local u
  : > "$dir/users"
  : > "$dir/tokens"
  for u in alice:secret bob:hunter2; do
    local name=${u%%:*} pass=${u#*:}
    printf '%s:{PLAIN}%s::::%s::\n' "$name" "$pass" "$dir/home/$name" >> "$dir/users"
    printf '%s:{PLAIN}token-%s::::%s::\n' "$name" "$name" "$dir/home/$name" >> "$dir/tokens"
    # The address form a Microsoft grant names (USER@localhost) takes the same
    # token and signs in as USER, whose mail and userdb entry it is.
    printf '%s@localhost:{PLAIN}token-%s::::%s::user=%s\n' "$name" "$name" "$dir/home/$name" "$name" >> "$dir/tokens"
    printf '%s@example.org:{PLAIN}token-%s::::%s::user=%s\n' "$name" "$name" "$dir/home/$name" "$name" >> "$dir/tokens"
  done

  cat > "$dir/dovecot.conf" <<CONF
base_dir = $dir/run
state_dir = $dir/state
instance_name = orvel-test-$imap
log_path = $dir/dovecot.log
info_log_path = $dir/dovecot.log
default_internal_user = $user
default_internal_group = $group
default_login_user = $login_user
first_valid_uid = 1
first_valid_gid = 1
protocols = imap${DOVECOT_DELIVERY:+ lmtp}
listen = $listen
ssl = $ssl
ssl_cert = <$dir/tls/server.pem
ssl_key = <$dir/tls/server.key
ssl_min_protocol = TLSv1.2
auth_mechanisms = plain login xoauth2 oauthbearer
# A refused sign-in answers at once; tests try wrong passwords on purpose.
auth_failure_delay = 0
mail_location = maildir:$dir/mail/%u
mail_uid = $mail_uid
mail_gid = $mail_gid
$rawlog
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u $dir/users
  mechanisms = plain login
}
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u $dir/tokens
  mechanisms = xoauth2 oauthbearer
}
userdb {
  driver = passwd-file
  args = username_format=%u $dir/users
}
namespace inbox {
  inbox = yes
  separator = /
  mailbox Drafts {
    special_use = \\Drafts
    auto = subscribe
  }
  mailbox Sent {
    special_use = \\Sent
    auto = subscribe
  }
  mailbox Trash {
    special_use = \\Trash
    auto = subscribe
  }
  mailbox Junk {
    special_use = \\Junk
    auto = subscribe
  }
  mailbox Archive {
    special_use = \\Archive
    auto = subscribe
  }
}
service imap-login {
  chroot =
  inet_listener imap {
    address = $listen
    port = $imap
  }
$(if [ "$ssl" = yes ]; then cat <<IMAPS
  inet_listener imaps {
    address = $listen
    port = $imaps
    ssl = yes
  }
IMAPS
fi)
}
# Chroot needs root; without it these run where they are.
service anvil {
  chroot =
}
service auth {
  unix_listener auth-userdb {
    mode = 0600
    user = $user
  }
}
$(if [ "${DOVECOT_DELIVERY:-}" = 1 ]; then cat <<DELIVERY
service auth {
  unix_listener auth-client {
    mode = 0666
  }
}
service lmtp {
  unix_listener lmtp {
    mode = 0666
  }
}
protocol lmtp {
  auth_username_format = %Ln
}
DELIVERY
fi)
$(if [ "${DOVECOT_DETAIL_BOX:-}" = 1 ]; then printf 'recipient_delimiter = +\nlmtp_save_to_detail_mailbox = yes\n'; fi)
service stats {
  unix_listener stats-reader {
    user = $user
  }
  unix_listener stats-writer {
    user = $user
  }
}
CONF

  rm -f "$dir/ports"
  if ! "$dovecot" -c "$dir/dovecot.conf" 2>"$dir/start.err"; then
    stop
    continue
  fi
  # Ready once the login process greets.
  if await_greeting "$imap" "* OK" "$listen"; then
    if [ "$ssl" = yes ]; then
      printf 'imaps %s\nimap %s\n' "$imaps" "$imap" > "$dir/ports.tmp"
    else
      printf 'imap %s\n' "$imap" > "$dir/ports.tmp"
    fi
    mv "$dir/ports.tmp" "$dir/ports"
    return 0
  fi
  break
  done
  [ -s "$dir/start.err" ] && cat "$dir/start.err" >&2
  echo "dovecot did not start; see $dir/dovecot.log" >&2
  stop
  return 1
}

case $cmd in
  start) start ;;
  stop) stop ;;
  *) echo "usage: dovecot.sh start|stop DIR" >&2; exit 2 ;;
esac
