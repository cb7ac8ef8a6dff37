# Sourced by scripts/run, tests/e2e.sh and bench/run: a static HTTP server on 127.0.0.1.

# A free loopback port.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Serves FOLDER on PORT with Python's HTTP server, its request log going to LOG, and returns once
# it answers. Sets server_pid.
start_loopback_server() { # folder port log
  python3 -m http.server --bind 127.0.0.1 --directory "$1" "$2" >/dev/null 2>"$3" &
  server_pid=$!
  local _
  for _ in $(seq 100); do
    python3 -c "import urllib.request; urllib.request.urlopen('http://127.0.0.1:$2/')" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "the HTTP server on port $2 did not answer" >&2
  return 1
}
