#!/usr/bin/env bash
# Starts and stops an HAProxy on loopback that reads a PROXY protocol header
# (version 1 or 2) in front of each connection and answers every HTTP request
# with what it read there, one line:
#   src=ADDRESS sport=PORT dst=ADDRESS dport=PORT authority=TEXT
# (authority is empty when the header carried none; a version 2 header of
# the LOCAL command leaves the connection's own addresses in place). Run as the current user
# from its own configuration; nothing outside DIR is touched.
#   tests/servers/haproxy.sh start DIR
#   tests/servers/haproxy.sh stop DIR
# After start, DIR/port holds the port it listens on at 127.0.0.1.
set -euo pipefail
cmd=${1:?usage: haproxy.sh start|stop DIR}
dir=${2:?usage: haproxy.sh start|stop DIR}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/common.sh"
haproxy=${HAPROXY:-/usr/sbin/haproxy}

stop() {
  local pidfile="$dir/haproxy.pid"
  [ -f "$pidfile" ] || return 0
  local pid
  pid=$(cat "$pidfile")
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  rm -f "$pidfile"
}

start() {
  mkdir -p "$dir"
  local port
  port=$(free_ports 1)
  cat > "$dir/haproxy.cfg" <<CFG
global
  pidfile $dir/haproxy.pid

defaults
  mode http
  timeout connect 5s
  timeout client 5s
  timeout server 5s

frontend proxied
  bind 127.0.0.1:$port accept-proxy
  http-request return status 200 content-type text/plain lf-string "src=%[src] sport=%[src_port] dst=%[dst] dport=%[dst_port] authority=%[fc_pp_authority]\n"
CFG
  "$haproxy" -c -q -f "$dir/haproxy.cfg" > "$dir/haproxy.log" 2>&1
  "$haproxy" -D -f "$dir/haproxy.cfg" >> "$dir/haproxy.log" 2>&1
  for _ in $(seq 1 200); do
    if python3 -c 'import socket,sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1).close()' \
      "$port" 2>/dev/null; then
      echo "$port" > "$dir/port"
      return 0
    fi
    sleep 0.05
  done
  echo "haproxy.sh: HAProxy did not listen on $port" >&2
  return 1
}

case "$cmd" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: haproxy.sh start|stop DIR" >&2; exit 2 ;;
esac
