# Sourced by scripts/run, tests/e2e.sh and bench/run: a static HTTP server on 127.0.0.1.

# A free loopback port.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Whether the server can listen on PORT of 127.0.0.1: nothing else does (connections of an
# earlier server still closing do not count, as the server reuses the address).
port_free() { # port
  [[ $1 =~ ^[0-9]+$ ]] && python3 -c '
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))' "$1" 2>/dev/null
}

# Serves FOLDER on PORT with Python's HTTP server (scripts/sample-server.py), its request log
# going to LOG, at most at RATE bytes a second ("20M"; unlimited without), and returns once it
# answers. Sets server_pid.
start_loopback_server() { # folder port log [rate]
  python3 "$(dirname "${BASH_SOURCE[0]}")/sample-server.py" "$1" "$2" "${4:-0}" >/dev/null 2>"$3" &
  server_pid=$!
  local _
  for _ in $(seq 100); do
    python3 -c "import urllib.request; urllib.request.urlopen('http://127.0.0.1:$2/')" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "the HTTP server on port $2 did not answer" >&2
  return 1
}
