#!/usr/bin/env bash
# Runs a command in a fresh network namespace of its own: loopback only, up,
# and /etc/resolv.conf replaced (for this namespace alone) by a file naming
# 127.0.0.1, where the command starts its own name server (dnsmasq, run with
# --no-daemon so that it keeps the namespace's root) with the records it
# wants. As root without a user namespace (so that servers which drop to
# their own users, such as Postfix, still can); otherwise unprivileged through
# a user namespace where the system allows it.
#   tests/servers/dns.sh COMMAND [ARG ...]
# The command sees ORVEL_DNS_NAMESPACE=1, ORVEL_RESOLV_CONF (the file now at
# /etc/resolv.conf, which it may rewrite) and ORVEL_DNSMASQ.
set -euo pipefail
if [ $# -eq 0 ]; then
  echo "usage: dns.sh COMMAND [ARG ...]" >&2
  exit 2
fi
if [ -z "${ORVEL_DNS_INSIDE:-}" ]; then
  export ORVEL_DNS_INSIDE=1
  if [ "$(id -u)" -eq 0 ] && unshare --net --mount true 2>/dev/null; then
    exec unshare --net --mount "$0" "$@"
  fi
  if unshare --user --map-root-user --net --mount true 2>/dev/null; then
    exec unshare --user --map-root-user --net --mount "$0" "$@"
  fi
  echo "dns.sh: cannot make a network namespace here" >&2
  exit 77
fi
ip link set lo up
scratch=$(mktemp -d)
trap 'umount /etc/resolv.conf 2>/dev/null || true; rm -rf "$scratch"' EXIT
printf 'nameserver 127.0.0.1\n' > "$scratch/resolv.conf"
mount --bind "$scratch/resolv.conf" /etc/resolv.conf
export ORVEL_DNS_NAMESPACE=1
export ORVEL_RESOLV_CONF="$scratch/resolv.conf"
export ORVEL_DNSMASQ="${ORVEL_DNSMASQ:-$(command -v dnsmasq || echo /usr/sbin/dnsmasq)}"
"$@"
