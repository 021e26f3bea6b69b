#!/usr/bin/env bash
# Inside the network namespace of dns.sh: a dnsmasq that answers 127.0.0.1
# for every NAME (and every name under it) while COMMAND runs, so that a
# program that knows only a provider's own host names reaches the test's
# servers on loopback. Exits 77 (skipped) outside such a namespace.
#   tests/servers/dns.sh tests/servers/names.sh NAME ... -- COMMAND [ARG ...]
set -euo pipefail
if [ -z "${ORVEL_DNS_NAMESPACE:-}" ]; then
  echo "names.sh: runs under tests/servers/dns.sh" >&2
  exit 77
fi
names=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
  names+=("$1")
  shift
done
if [ $# -lt 2 ] || [ ${#names[@]} -eq 0 ]; then
  echo "usage: names.sh NAME ... -- COMMAND [ARG ...]" >&2
  exit 2
fi
shift
conf=$(mktemp)
{
  printf 'port=53\nlisten-address=127.0.0.1\nbind-interfaces\nno-resolv\nno-hosts\nno-negcache\n'
  for name in "${names[@]}"; do printf 'address=/%s/127.0.0.1\n' "$name"; done
} > "$conf"
"${ORVEL_DNSMASQ:-/usr/sbin/dnsmasq}" --no-daemon --pid-file= --conf-file="$conf" 2>/dev/null &
dns=$!
trap 'kill "$dns" 2>/dev/null || true; wait "$dns" 2>/dev/null || true; rm -f "$conf"' EXIT
for _ in $(seq 1 200); do
  python3 -c 'import socket, sys; socket.getaddrinfo(sys.argv[1], 443)' "${names[0]}" 2>/dev/null && break
  sleep 0.05
done
"$@"
