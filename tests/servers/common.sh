# Shell functions the test server scripts share; sourced, never run.

# N ports free on HOST (127.0.0.1 unless given) at this moment, on one line
# (the kernel hands out free ones for port 0).
free_ports() {
  python3 - "$1" "${2:-127.0.0.1}" <<'PY'
import socket, sys
socks = []
for _ in range(int(sys.argv[1])):
    s = socket.socket()
    s.bind((sys.argv[2], 0))
    socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks))
PY
}

# Waits up to 10 s for a server on HOST:PORT (HOST 127.0.0.1 unless given)
# to greet with a line that starts with PREFIX; fails when it never does.
await_greeting() {
  local port=$1 prefix=$2 host=${3:-127.0.0.1}
  for _ in $(seq 1 200); do
    if python3 - "$port" "$prefix" "$host" <<'PY' 2>/dev/null
import socket, sys
with socket.create_connection((sys.argv[3], int(sys.argv[1])), 1) as s:
    s.settimeout(1)
    sys.exit(0 if s.recv(64).startswith(sys.argv[2].encode()) else 1)
PY
    then
      return 0
    fi
    sleep 0.05
  done
  return 1
}
