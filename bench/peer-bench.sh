# Shared by the scripts that measure one of our servers beside nginx with ab on loopback; sourced,
# never run. It provides a scratch folder removed on exit, nginx with one worker serving a folder,
# our server started and its port read from its "PORT <n>" line, ab's figures and their ratio.
# Callers run under `set -euo pipefail`.

# Stops with a hint when a tool is missing.
peer_require_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh installs it)" >&2; exit 1; }
  done
}

# $work: a scratch folder readable by nginx's workers; it and every started process go on exit.
peer_start_work() {
  work=$(mktemp -d)
  chmod 755 "$work"
  peer_pids=()
  trap peer_cleanup EXIT
}

peer_cleanup() {
  local pid
  for pid in "${peer_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}

peer_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# nginx serving folder $1 on 127.0.0.1:$nginx_port with one worker and keep-alive; further
# arguments are extra http-level directives. With $peer_access_log set, each response's body size
# goes there as one line (peer_logged_bytes sums them). Returns once it accepts connections.
peer_start_nginx() {
  local root=$1 directive
  shift
  nginx_port=$(peer_free_port)
  {
    echo "worker_processes 1;"
    echo "daemon off;"
    echo "pid $work/nginx.pid;"
    echo "error_log $work/error.log;"
    echo "events { worker_connections 4096; }"
    echo "http {"
    if [ -n "${peer_access_log:-}" ]; then
      echo "  log_format body_bytes '\$body_bytes_sent';"
      echo "  access_log $peer_access_log body_bytes;"
    else
      echo "  access_log off;"
    fi
    echo "  sendfile on;"
    for directive in "$@"; do echo "  $directive"; done
    echo "  keepalive_requests 10000000;"
    echo "  keepalive_timeout 60;"
    echo "  default_type application/octet-stream;"
    echo "  server {"
    echo "    listen 127.0.0.1:$nginx_port;"
    echo "    root $root;"
    echo "  }"
    echo "}"
  } > "$work/nginx.conf"
  nginx -p "$work" -c "$work/nginx.conf" &
  peer_pids+=($!)
  local attempt
  for attempt in $(seq 100); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1', $nginx_port), 1)" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nginx did not start" >&2
  exit 1
}

# The body bytes nginx sent since the access log was last emptied (peer_clear_log).
peer_logged_bytes() {
  awk '{ sum += $1 } END { printf "%d\n", sum }' "$peer_access_log"
}

peer_clear_log() {
  : > "$peer_access_log"
}

# Runs our server (the command given) in the background and sets $server_port from its output.
peer_start_server() {
  local out="$work/server.out" attempt
  "$@" > "$out" &
  peer_pids+=($!)
  for attempt in $(seq 100); do
    grep -q '^PORT ' "$out" 2>/dev/null && break
    sleep 0.1
  done
  server_port=$(awk '/^PORT /{print $2}' "$out")
  [ -n "$server_port" ] || { echo "$1 did not start" >&2; exit 1; }
}

# ab's figure for a run: the value of the line starting with field ("Requests per second:",
# "Transfer rate:"); failures must be 0.
peer_measure() {
  local url=$1 count=$2 clients=$3 field=$4 out failed non2xx
  out=$(ab -k -q -n "$count" -c "$clients" "$url" 2>&1)
  failed=$(awk '/^Failed requests:/{print $3}' <<<"$out")
  non2xx=$(awk '/^Non-2xx responses:/{print $3}' <<<"$out")
  if [ "${failed:-1}" != 0 ] || [ -n "$non2xx" ]; then
    echo "ab reported failures for $url:" >&2
    echo "$out" >&2
    exit 1
  fi
  awk -v field="$field" 'index($0, field) == 1 {print $(NF-2)}' <<<"$out" | head -1
}

# ours / peer with two decimals.
peer_ratio() {
  python3 -c "print(f'{$1 / $2:.2f}')"
}
