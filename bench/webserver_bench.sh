#!/usr/bin/env bash
# The local web server against nginx on loopback, both measured by ab in the same run: requests per
# second for a small response (keep-alive, CONCURRENCY clients) and throughput for a 100 MB
# response. nginx runs one worker process, serving files with the same bytes from a temporary
# folder; the server runs bench/webserver_bench (its processing thread plus the socket threads).
#   bench/webserver_bench.sh [build folder]
# Settings: REQUESTS (default 50000), CONCURRENCY (50), LARGE_RUNS (5), SMALL_BYTES (13).
set -euo pipefail

build=${1:-build}
requests=${REQUESTS:-50000}
concurrency=${CONCURRENCY:-50}
large_runs=${LARGE_RUNS:-5}
small_bytes=${SMALL_BYTES:-13}
large_bytes=$((100 * 1024 * 1024))

for tool in nginx ab python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
cmake --build "$build" --target webserver_bench >/dev/null

work=$(mktemp -d)
chmod 755 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The same bytes for both servers: 'a'..'z' repeated.
mkdir -m 755 "$work/www"
python3 - "$work/www" "$small_bytes" "$large_bytes" <<'PY'
import sys
folder, small, large = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
pattern = bytes(ord('a') + i % 26 for i in range(1 << 20))
def write(name, size):
    with open(f"{folder}/{name}", "wb") as out:
        while size > 0:
            out.write(pattern[:min(size, len(pattern))])
            size -= min(size, len(pattern))
write("small", small)
write("large", large)
PY
chmod 644 "$work/www/small" "$work/www/large"

nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat > "$work/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 10000000;
  keepalive_timeout 60;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
  }
}
CONF
nginx -p "$work" -c "$work/nginx.conf" &
pids+=($!)

"$build/bench/webserver_bench" --serve --small "$small_bytes" --large "$large_bytes" > "$work/server.out" &
pids+=($!)
for _ in $(seq 100); do
  grep -q '^PORT ' "$work/server.out" 2>/dev/null && break
  sleep 0.1
done
server_port=$(awk '/^PORT /{print $2}' "$work/server.out")
[ -n "$server_port" ] || { echo "webserver_bench did not start" >&2; exit 1; }
for _ in $(seq 100); do
  python3 -c "import socket; socket.create_connection(('127.0.0.1', $nginx_port), 1)" 2>/dev/null && break
  sleep 0.1
done

# ab's figure for a run: requests per second, or the transfer rate in KB/s; failures must be 0.
measure() {
  local url=$1 count=$2 clients=$3 field=$4 out
  out=$(ab -k -q -n "$count" -c "$clients" "$url" 2>&1)
  local failed non2xx
  failed=$(awk '/^Failed requests:/{print $3}' <<<"$out")
  non2xx=$(awk '/^Non-2xx responses:/{print $3}' <<<"$out")
  if [ "${failed:-1}" != 0 ] || [ -n "$non2xx" ]; then
    echo "ab reported failures for $url:" >&2
    echo "$out" >&2
    exit 1
  fi
  awk -v field="$field" 'index($0, field) == 1 {print $(NF-2)}' <<<"$out" | head -1
}

echo "small response ($small_bytes bytes), $requests requests, $concurrency keep-alive clients (ab -k):"
server_rps=$(measure "http://127.0.0.1:$server_port/small" "$requests" "$concurrency" "Requests per second:")
nginx_rps=$(measure "http://127.0.0.1:$nginx_port/small" "$requests" "$concurrency" "Requests per second:")
echo "  web server  $server_rps requests/s"
echo "  nginx       $nginx_rps requests/s"
echo "  ratio       $(python3 -c "print(f'{$server_rps / $nginx_rps:.2f}')")"

echo "large response (100 MB), $large_runs requests, 1 client (ab -k):"
server_rate=$(measure "http://127.0.0.1:$server_port/large" "$large_runs" 1 "Transfer rate:")
nginx_rate=$(measure "http://127.0.0.1:$nginx_port/large" "$large_runs" 1 "Transfer rate:")
echo "  web server  $(python3 -c "print(f'{$server_rate / 1024:.0f}')") MB/s"
echo "  nginx       $(python3 -c "print(f'{$nginx_rate / 1024:.0f}')") MB/s"
echo "  ratio       $(python3 -c "print(f'{$server_rate / $nginx_rate:.2f}')")"
