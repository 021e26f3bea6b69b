#!/usr/bin/env bash
# Computers of a test mesh as network namespaces on one bridge.
#   tests/servers/mesh_net.sh run [-n N] [-p] COMMAND [ARG ...]
#       makes N computers (3 unless told), runs the command in the host's own
#       namespace and removes everything again, however the command ended;
#       exits with the command's status (77 when no namespace can be made);
#       with -p also the mail provider's machine (below)
#   tests/servers/mesh_net.sh in I COMMAND [ARG ...]   the command on computer I
#       (I "provider": on the provider's machine)
#   tests/servers/mesh_net.sh cut I J                  no packet between I and J
#   tests/servers/mesh_net.sh heal I J                 I and J talk again
# Computer I (from 1) is the namespace "$ORVEL_MESH_NET-I": loopback, and one
# link named tailscale0 holding 100.64.0.I/24, so the addresses are of the
# tailnet's range and the interface is one the mesh takes for the tailnet.
# The links meet on a bridge in a namespace of its own, which has no address
# and no other link: the computers reach each other and nothing else, and
# nothing reaches them. A cut is a table of nftables rules on each side that
# drops what comes from and goes to the other computer's address; healing
# deletes the two tables. The provider's machine is one more namespace on the
# bridge, "$ORVEL_MESH_NET-provider" with 100.64.0.254/24 on its link, where
# the tests run the mail servers every computer reaches; a cut between
# computers leaves it alone. Root only.
# The command sees ORVEL_MESH_NET (the namespaces' common prefix),
# ORVEL_MESH_COUNT (N), ORVEL_MESH_ADDRESSES (the computers' addresses, in
# order, space-separated) and ORVEL_MESH_SCRIPT (this script, for in, cut and
# heal).
set -euo pipefail
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")

usage() {
  echo "usage: mesh_net.sh run [-n N] COMMAND [ARG ...] | in I COMMAND [ARG ...] | cut I J | heal I J" >&2
  exit 2
}

address() { if [ "$1" = provider ]; then echo 100.64.0.254; else echo "100.64.0.$1"; fi; }

# The computer's namespace, known to exist.
computer() {
  local name="${ORVEL_MESH_NET:?not inside mesh_net.sh run}-$1"
  [ -e "/run/netns/$name" ] || { echo "mesh_net.sh: no computer $1" >&2; exit 2; }
  echo "$name"
}

teardown() {
  local prefix=$1 n=$2
  for i in $(seq 1 "$n") provider; do ip netns del "$prefix-$i" 2>/dev/null || true; done
  # The veth ends in the switch go with it.
  ip netns del "$prefix-switch" 2>/dev/null || true
}

run() {
  local n=3 provider=
  while [ $# -gt 0 ]; do
    case "$1" in
      -n) [ $# -ge 2 ] || usage; n=$2; shift 2 ;;
      -p) provider=provider; shift ;;
      *) break ;;
    esac
  done
  [ $# -gt 0 ] || usage
  if [ "$n" -lt 1 ] || [ "$n" -gt 250 ]; then usage; fi
  if [ "$(id -u)" -ne 0 ] || ! command -v nft >/dev/null; then
    echo "mesh_net.sh: needs root and nft" >&2
    exit 77
  fi
  # Short enough that the namespace names stay unique per run and the link
  # names fit the kernel's 15 bytes.
  local prefix="om$$"
  if ! ip netns add "$prefix-switch" 2>/dev/null; then
    echo "mesh_net.sh: cannot make a network namespace here" >&2
    exit 77
  fi
  # Expanded now: the names are gone from the environment by then.
  trap "teardown '$prefix' '$n'" EXIT
  local sw=(ip netns exec "$prefix-switch")
  "${sw[@]}" ip link set lo up
  "${sw[@]}" ip link add br0 type bridge
  "${sw[@]}" ip link set br0 up
  local addresses=()
  for i in $(seq 1 "$n") $provider; do
    local ns="$prefix-$i" a
    a=$(address "$i")
    ip netns add "$ns"
    # Both ends are made in the switch, then one moves to the computer.
    local end=$i
    [ "$i" = provider ] && end=m
    "${sw[@]}" ip link add "p$end" type veth peer name "c$end"
    "${sw[@]}" ip link set "c$end" netns "$ns"
    "${sw[@]}" ip link set "p$end" master br0 up
    ip netns exec "$ns" ip link set lo up
    ip netns exec "$ns" ip link set "c$end" name tailscale0
    ip netns exec "$ns" ip addr add "$a/24" dev tailscale0
    ip netns exec "$ns" ip link set tailscale0 up
    # Nothing but the loopback and the one link.
    if [ "$(ip netns exec "$ns" ip -o link show | awk -F': ' '{print $2}' | sed 's/@.*//' | sort | tr '\n' ' ')" != "lo tailscale0 " ]; then
      echo "mesh_net.sh: computer $i has links of its own" >&2
      exit 1
    fi
    [ "$i" = provider ] || addresses+=("$a")
  done
  # Each computer answers the first: a refused connection is an answer.
  for i in $(seq 2 "$n") $provider; do
    if ! ip netns exec "$prefix-1" python3 - "$(address "$i")" <<'PY'
import socket, sys
try:
    socket.create_connection((sys.argv[1], 9), 2).close()
except ConnectionRefusedError:
    pass
PY
    then
      echo "mesh_net.sh: computer $i cannot be reached" >&2
      exit 1
    fi
  done
  export ORVEL_MESH_NET="$prefix" ORVEL_MESH_COUNT="$n" ORVEL_MESH_ADDRESSES="${addresses[*]}"
  export ORVEL_MESH_SCRIPT="$self"
  [ -z "$provider" ] || export ORVEL_MESH_PROVIDER="$(address provider)"
  local status=0
  "$@" || status=$?
  exit "$status"
}

# The rules of a cut on computer I against J's address.
cut_one() {
  local ns table
  ns=$(computer "$1")
  table="cut_$2"
  ip netns exec "$ns" nft -f - <<EOF
table inet $table {
  chain input { type filter hook input priority 0; ip saddr $(address "$2") drop; }
  chain output { type filter hook output priority 0; ip daddr $(address "$2") drop; }
}
EOF
}

heal_one() {
  local ns
  ns=$(computer "$1")
  ip netns exec "$ns" nft delete table inet "cut_$2" 2>/dev/null || true
}

cmd=${1:-}
shift || true
case "$cmd" in
  run) run "$@" ;;
  in)
    [ $# -ge 2 ] || usage
    ns=$(computer "$1")
    shift
    exec ip netns exec "$ns" "$@"
    ;;
  cut)
    [ $# -eq 2 ] || usage
    cut_one "$1" "$2"
    cut_one "$2" "$1"
    ;;
  heal)
    [ $# -eq 2 ] || usage
    heal_one "$1" "$2"
    heal_one "$2" "$1"
    ;;
  *) usage ;;
esac
