#!/usr/bin/env bash
# The skin web server against nginx on loopback, both measured by ab in the same run: requests per
# second for one small skin file (keep-alive, CONCURRENCY clients). nginx runs one worker process
# and serves the file from disk; the skin web server (bench/skinwebserver_bench, processed on its
# main thread) serves the same bytes from a skin archive holding them stored.
#   bench/skinwebserver_bench.sh [build folder]
# Settings: REQUESTS (default 50000), CONCURRENCY (20), SMALL_BYTES (2048); SKIN_THREAD=1 runs the
# server on a thread of its own instead of the main thread.
set -euo pipefail

build=${1:-build}
requests=${REQUESTS:-50000}
concurrency=${CONCURRENCY:-20}
small_bytes=${SMALL_BYTES:-2048}

for tool in nginx ab python3 zip; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
cmake --build "$build" --target skinwebserver_bench >/dev/null

work=$(mktemp -d)
chmod 755 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -m 755 "$work/www"
python3 - "$work/www/small.txt" "$small_bytes" <<'PY'
import sys
with open(sys.argv[1], "wb") as out:
    out.write(bytes(ord('a') + i % 26 for i in range(int(sys.argv[2]))))
PY
chmod 644 "$work/www/small.txt"
(cd "$work/www" && zip -q -0 "$work/skin.zip" small.txt)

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

"$build/bench/skinwebserver_bench" --serve "$work/skin.zip" ${SKIN_THREAD:+--thread} > "$work/server.out" &
pids+=($!)
for _ in $(seq 100); do
  grep -q '^PORT ' "$work/server.out" 2>/dev/null && break
  sleep 0.1
done
server_port=$(awk '/^PORT /{print $2}' "$work/server.out")
[ -n "$server_port" ] || { echo "skinwebserver_bench did not start" >&2; exit 1; }
for _ in $(seq 100); do
  python3 -c "import socket; socket.create_connection(('127.0.0.1', $nginx_port), 1)" 2>/dev/null && break
  sleep 0.1
done

# ab's requests per second; failures must be 0.
measure() {
  local url=$1 out failed non2xx
  out=$(ab -k -q -n "$requests" -c "$concurrency" "$url" 2>&1)
  failed=$(awk '/^Failed requests:/{print $3}' <<<"$out")
  non2xx=$(awk '/^Non-2xx responses:/{print $3}' <<<"$out")
  if [ "${failed:-1}" != 0 ] || [ -n "$non2xx" ]; then
    echo "ab reported failures for $url:" >&2
    echo "$out" >&2
    exit 1
  fi
  awk 'index($0, "Requests per second:") == 1 {print $(NF-2)}' <<<"$out" | head -1
}

echo "small skin file ($small_bytes bytes), $requests requests, $concurrency keep-alive clients (ab -k):"
server_rps=$(measure "http://127.0.0.1:$server_port/small.txt")
nginx_rps=$(measure "http://127.0.0.1:$nginx_port/small.txt")
echo "  skin web server  $server_rps requests/s"
echo "  nginx            $nginx_rps requests/s"
echo "  ratio            $(python3 -c "print(f'{$server_rps / $nginx_rps:.2f}')")"
