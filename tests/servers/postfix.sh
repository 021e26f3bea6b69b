#!/usr/bin/env bash
# Starts and stops a Postfix submission server on loopback for the tests,
# from its own configuration, queue and data folders in DIR; no system file
# is touched. Needs root (Postfix drops to its postfix user).
#   tests/servers/postfix.sh start DIR
#   tests/servers/postfix.sh stop DIR
# Postfix signs users in through the Dovecot of DIR/dovecot (started here by
# dovecot.sh with its auth and LMTP listeners) and delivers every message for
# the domain example.org over LMTP into that Dovecot: alice@example.org and
# bob@example.org land in the INBOX of alice and bob (passwords as in
# dovecot.sh). After start, DIR/ports holds "submissions PORT" (implicit TLS)
# and "submission PORT" (STARTTLS required), and DIR/dovecot/ports the IMAP
# ports. Certificates come from DIR/dovecot/tls (ca.sh); clients trust
# DIR/dovecot/tls/ca.pem. POSTFIX_SUBMISSION_PORT fixes the STARTTLS port.
# With POSTFIX_FILES_SENT=1 it files a copy of every message alice@example.org
# sends in her Sent folder, as providers whose servers keep the sent copy do.
# POSTFIX_LISTEN (an IPv4 address, 127.0.0.1 unless set) is where both it and
# its Dovecot listen.
set -euo pipefail
cmd=${1:?usage: postfix.sh start|stop DIR}
dir=${2:?usage: postfix.sh start|stop DIR}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/common.sh"
listen=${POSTFIX_LISTEN:-127.0.0.1}
export DOVECOT_LISTEN=$listen

stop() {
  if [ -f "$dir/postfix/main.cf" ]; then
    postfix -c "$dir/postfix" stop >/dev/null 2>&1 || true
  fi
  if [ -d "$dir/dovecot" ]; then
    "$here/dovecot.sh" stop "$dir/dovecot" || true
  fi
}

start() {
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  stop
  DOVECOT_DELIVERY=1 DOVECOT_DETAIL_BOX=${POSTFIX_FILES_SENT:-} "$here/dovecot.sh" start "$dir/dovecot"
  local conf=$dir/postfix
  mkdir -p "$conf/queue" "$conf/data"
  chown postfix "$conf/data"
  chmod go+x "$dir" "$dir/dovecot" "$dir/dovecot/run"
  read -r submission submissions < <(free_ports 2 "$listen")
  submission=${POSTFIX_SUBMISSION_PORT:-$submission}
  local tls=$dir/dovecot/tls
  cat > "$conf/main.cf" <<CONF
compatibility_level = 3.6
queue_directory = $conf/queue
data_directory = $conf/data
mail_owner = postfix
setgid_group = postdrop
myhostname = smtp.localhost
mydomain = localhost
myorigin = localhost
mydestination =
inet_interfaces = $listen
inet_protocols = ipv4
mynetworks =
alias_maps =
alias_database =
maillog_file = $conf/postfix.log
maillog_file_prefixes = $conf
virtual_mailbox_domains = example.org
virtual_transport = lmtp:unix:$dir/dovecot/run/lmtp
smtpd_tls_cert_file = $tls/server.pem
smtpd_tls_key_file = $tls/server.key
smtpd_tls_protocols = >=TLSv1.2
smtpd_sasl_type = dovecot
smtpd_sasl_path = $dir/dovecot/run/auth-client
smtpd_relay_restrictions = permit_sasl_authenticated, reject_unauth_destination
smtpd_recipient_restrictions = permit_sasl_authenticated, reject
message_size_limit = 1048576
smtpd_error_sleep_time = 0
biff = no
CONF
  if [ "${POSTFIX_FILES_SENT:-}" = 1 ]; then
    # Delivered over LMTP to alice+Sent, which Dovecot files in her Sent.
    printf 'recipient_delimiter = +\nsender_bcc_maps = inline:{alice@example.org=alice+Sent@example.org}\n' \
      >> "$conf/main.cf"
  fi
  # The system's service table without its public port, plus the two
  # submission listeners; nothing runs chrooted (the queue is no chroot).
  {
    grep -v '^smtp[[:space:]]*inet' /etc/postfix/master.cf |
      awk '/^[a-z]/ && NF >= 8 { $5 = "n" } { print }'
    cat <<MASTER
$listen:$submission inet n - n - - smtpd
  -o smtpd_tls_security_level=encrypt
  -o smtpd_sasl_auth_enable=yes
  -o smtpd_tls_auth_only=yes
$listen:$submissions inet n - n - - smtpd
  -o smtpd_tls_wrappermode=yes
  -o smtpd_sasl_auth_enable=yes
MASTER
  } > "$conf/master.cf"
  rm -f "$dir/ports"
  # Postfix tells why it does not start only on a terminal or to syslog.
  script -qc "postfix -c $conf start" /dev/null >"$conf/start.log" 2>&1 || true
  if grep -q fatal "$conf/start.log"; then
    echo "postfix did not start; see $conf/start.log and $conf/postfix.log" >&2
    stop
    return 1
  fi
  if await_greeting "$submission" "220" "$listen"; then
    printf 'submissions %s\nsubmission %s\n' "$submissions" "$submission" > "$dir/ports.tmp"
    mv "$dir/ports.tmp" "$dir/ports"
    return 0
  fi
  echo "postfix did not answer; see $conf/postfix.log" >&2
  stop
  return 1
}

case $cmd in
  start) start ;;
  stop) stop ;;
  *) echo "usage: postfix.sh start|stop DIR" >&2; exit 2 ;;
esac
